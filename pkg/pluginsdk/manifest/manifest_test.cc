/*
 * Runs LoadWithChecksum against a small real file in a temporary directory, and ExecutablePath
 * against the test's own binary. The fixture writes the file, and its helper hands that file's
 * path to the loader in place of the running executable, so the expected digest is known
 * beforehand. Many tests compare whole error texts, so rewording a message or reordering the
 * loader's steps shows up here.
 */
#include "pkg/pluginsdk/manifest/manifest.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace corvane::pluginsdk::manifest {
namespace {

using corvane::plugin::v1::PluginManifest;

// What loading adds or checks does not depend on the manifest's content
// (Validate has its own tests), so the document carries identity alone.
constexpr char kDocument[] = R"json({
  "plugin_id": "community.example",
  "version": "9.9.9",
  "checksum": "from the document"
})json";

// SHA-256 of the three bytes "abc".
constexpr char kABCDigest[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

class LoadWithChecksumTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/manifest_testXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    file_ = dir_ + "/plugin";
    std::ofstream(file_) << "abc";
  }
  void TearDown() override {
    // rmdir removes an empty directory only, so the file goes first. A test that adds another file
    // to dir_ must remove it itself.
    std::remove(file_.c_str());
    rmdir(dir_.c_str());
  }

  // The lambda reads file_ when the loader calls it, which happens before LoadWithChecksum
  // returns, so capturing this is enough.
  absl::StatusOr<PluginManifest> Load(absl::string_view document, absl::string_view version) {
    return LoadWithChecksum(document, version, [this] { return file_; });
  }

  std::string dir_, file_;
};

TEST_F(LoadWithChecksumTest, StampsVersionAndChecksum) {
  absl::StatusOr<PluginManifest> m = Load(kDocument, "0.2.0");
  ASSERT_TRUE(m.ok()) << m.status();
  EXPECT_EQ(m->version(), "0.2.0");
  // The document carries a checksum text of its own; loading must overwrite it with the digest of
  // the file.
  EXPECT_EQ(m->checksum(), kABCDigest);
  EXPECT_EQ(m->plugin_id(), "community.example");

  m = Load(kDocument, "");
  ASSERT_TRUE(m.ok()) << m.status();
  EXPECT_EQ(m->version(), "9.9.9");
}

TEST_F(LoadWithChecksumTest, ChecksumFollowsTheFile) {
  // Opening the stream truncates "abc", and the temporary closes at the end of the statement, so
  // the new bytes are on file before Load reads them.
  std::ofstream(file_) << "abd";
  absl::StatusOr<PluginManifest> m = Load(kDocument, "");
  ASSERT_TRUE(m.ok()) << m.status();
  EXPECT_NE(m->checksum(), kABCDigest);
  EXPECT_THAT(m->checksum(), testing::MatchesRegex("[0-9a-f]{64}"));
}

TEST_F(LoadWithChecksumTest, VersionFromArgumentWhenDocumentHasNone) {
  // The member is cut out together with its comma, which leaves valid JSON.
  std::string without_version = absl::StrReplaceAll(kDocument, {{R"("version": "9.9.9",)", ""}});
  EXPECT_TRUE(Load(without_version, "1.0").ok());
  // The argument is stamped before validation, so the version is missing only when both sources
  // are empty.
  EXPECT_EQ(Load(without_version, "").status().message(),
            "load embedded manifest: plugin manifest version is required");
}

TEST_F(LoadWithChecksumTest, ReportsEachStepsFailure) {
  // A capability without its descriptor decodes but fails validation.
  constexpr char kNoDescriptor[] = R"({"plugin_id":"a","version":"1","capabilities":[)"
                                   R"({"type":"watch_sync_provider.v1","id":"tavrin"}]})";
  EXPECT_EQ(Load(kNoDescriptor, "").status().message(),
            "load embedded manifest: plugin capability \"tavrin\": watch_sync_provider "
            "descriptor is required");

  // The same field is given under both of its spellings. Just the prefix is compared, as the rest
  // is the decoder's wording.
  EXPECT_THAT(std::string(Load(R"({"plugin_id":"a","pluginId":"a"})", "").status().message()),
              testing::StartsWith("load embedded manifest: decode plugin manifest: "));

  absl::StatusOr<PluginManifest> m = LoadWithChecksum(
      kDocument, "", [] { return absl::StatusOr<std::string>(absl::NotFoundError("gone")); });
  // Errors from finding the path arrive without the "load embedded manifest" context.
  EXPECT_EQ(m.status().message(), "gone");

  const std::string missing = dir_ + "/missing";
  m = LoadWithChecksum(kDocument, "", [&] { return missing; });
  EXPECT_EQ(m.status().message(),
            absl::StrCat("read executable \"", missing, "\": No such file or directory"));

  m = LoadWithChecksum(kDocument, "", [this] { return dir_; });
  EXPECT_EQ(m.status().message(), absl::StrCat("read executable \"", dir_, "\": Is a directory"));
}

// Several megabytes: hashed in steps, by the starting thread and then by the
// hashing thread, read rather than mapped (it is not the running file).
TEST_F(LoadWithChecksumTest, ChecksumOfALargeFileIsItsSHA256) {
  // 3 MiB is twelve steps of the loader's 256 KiB.
  std::string bytes(3 << 20, '\0');
  // The i / 4096 term shifts the pattern by one per block: byte 0 is 0 and byte 4096 is 1.
  // Neighbouring blocks differ, so hashing one twice or in the wrong order changes the digest.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
  std::ofstream(file_, std::ios::binary) << bytes;
  FILE* sum = popen(("/usr/bin/sha256sum " + file_).c_str(), "r");
  ASSERT_NE(sum, nullptr);
  // sha256sum prints the 64 hex digits first; the 65th byte stays zero and ends the string.
  char expected[65] = {};
  ASSERT_EQ(fread(expected, 1, 64, sum), 64u);
  pclose(sum);
  absl::StatusOr<PluginManifest> m = Load(kDocument, "");
  ASSERT_TRUE(m.ok()) << m.status();
  EXPECT_EQ(m->checksum(), expected);
}

// The file is opened, and hashing begun, before the document is decoded;
// a document that does not load is still the error reported.
TEST_F(LoadWithChecksumTest, DocumentErrorsComeBeforeFileErrors) {
  const std::string missing = dir_ + "/missing";
  absl::StatusOr<PluginManifest> m =
      LoadWithChecksum(R"({"plugin_id":"a"})", "", [&] { return missing; });
  EXPECT_EQ(m.status().message(), "load embedded manifest: plugin manifest version is required");
  // Here the file does open, so the early return also destroys a load whose hashing may be under
  // way, and its destructor has to join the thread.
  m = LoadWithChecksum(R"({"plugin_id":"a"})", "", [&] { return file_; });
  EXPECT_EQ(m.status().message(), "load embedded manifest: plugin manifest version is required");
}

TEST(ExecutablePathTest, NamesThisTestBinary) {
  absl::StatusOr<std::string> path = ExecutablePath();
  ASSERT_TRUE(path.ok()) << path.status();
  // Tied to the name of the built test binary: renaming the target means changing this suffix.
  EXPECT_THAT(*path, testing::EndsWith("/manifest_load_test"));
  EXPECT_EQ(access(path->c_str(), R_OK), 0);
}

}  // namespace
}  // namespace corvane::pluginsdk::manifest
