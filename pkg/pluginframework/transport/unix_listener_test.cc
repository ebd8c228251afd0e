/*
 * Checks on real files that Open gives the socket the mode its settings call for and leaves no
 * staging directory behind, and that LookupGroup refuses numbers outside the range of group ids.
 * The first test changes the umask of the whole process for the length of each Open call.
 */
#include "pkg/pluginframework/transport/unix_listener.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace corvane::pluginframework {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::vector<std::string> Entries(const std::string& directory) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return names;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

// Without a group only the owner may connect, with one its members too,
// whatever umask the process inherited; nothing but the socket is left in
// the directory, and closing removes it.
TEST(UnixListenerTest, ModeHoldsWhateverTheUmask) {
  std::string directory = "/tmp/unix-listener-test-XXXXXX";
  ASSERT_NE(::mkdtemp(directory.data()), nullptr);
  // The process's own group serves as the second case because an owner may give a file to it
  // without privileges.
  struct Case {
    std::string group;
    mode_t want;
  } cases[] = {{"", 0600}, {absl::StrCat(::getgid()), 0660}};
  // With no explicit chmod, Linux would create the socket as 0777 under umask 0 and as 0700 under
  // 077, so neither wanted mode can come about by accident.
  for (mode_t umask : {mode_t{0}, mode_t{077}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(absl::StrCat("umask ", umask, " group \"", c.group, "\""));
      const mode_t previous = ::umask(umask);
      absl::StatusOr<std::unique_ptr<UnixListener>> listener =
          UnixListener::Open({.directory = directory, .group = c.group});
      ::umask(previous);
      ASSERT_TRUE(listener.ok()) << listener.status();
      struct stat info {};
      ASSERT_EQ(::stat((*listener)->Address().c_str(), &info), 0);
      EXPECT_TRUE(S_ISSOCK(info.st_mode));
      EXPECT_EQ(info.st_mode & 07777, c.want);
      EXPECT_EQ(info.st_gid, ::getgid());
      // Exactly one entry may match, so a leftover ".plugin-" staging directory would fail here.
      EXPECT_THAT(Entries(directory), ElementsAre(StartsWith("plugin")));
      (*listener)->Close();
      EXPECT_THAT(Entries(directory), ::testing::IsEmpty());
    }
  }
  ::rmdir(directory.c_str());
}

TEST(LookupGroupTest, RefusesIdsThatAreNoGid) {
  // The first id is (gid_t)-1 and the second needs 33 bits; the third still fits a uint64_t, while
  // the last two overflow it and take the from_chars error path.
  for (const char* id : {"4294967295", "4294967296", "18446744073709551615",
                         "18446744073709551616", "99999999999999999999999999"}) {
    absl::StatusOr<gid_t> gid = internal::LookupGroup(id);
    EXPECT_FALSE(gid.ok()) << id;
    EXPECT_THAT(gid.status().message(), HasSubstr("group id out of range")) << id;
  }
  EXPECT_EQ(internal::LookupGroup("0").value_or(1), 0u);
  EXPECT_EQ(internal::LookupGroup("4294967294").value_or(1), 4294967294u);
}

}  // namespace
}  // namespace corvane::pluginframework
