// The writers of an import on their own: the table's alignment in terminal
// columns and the CSV neutralisation of cells that spreadsheets would run.
#include "tools/plugin-host/import_writer.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "absl/strings/str_split.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace corvane::tools::plugin_host {
namespace {

namespace v1 = corvane::plugin::v1;

RemoteStates Movies(const std::vector<std::string>& titles) {
  RemoteStates items;
  int id = 0;
  for (const std::string& title : titles) {
    v1::DezerOzazRemoteState* item = items.Add();
    item->set_provider_item_key("movie:tmdb:" + std::to_string(++id));
    item->mutable_media()->set_media_type(v1::WATCH_SYNC_MEDIA_TYPE_MOVIE);
    item->mutable_media()->set_title(title);
    item->mutable_watched()->set_play_count(id);
  }
  return items;
}

std::string Written(ImportFormat format, const RemoteStates& items) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::unique_ptr<ImportWriter> writer = ImportWriter::New(format, fds[1]);
  EXPECT_TRUE(writer->WritePage(items).ok());
  EXPECT_TRUE(writer->Finish().ok());
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof(buffer))) > 0;) text.append(buffer, n);
  ::close(fds[0]);
  return text;
}

// Terminal columns of the test's titles: CJK ideographs take two, the
// combining acute accent none, everything else here one.
size_t Columns(absl::string_view line) {
  size_t columns = 0;
  for (size_t i = 0; i < line.size();) {
    const unsigned char c = line[i];
    if (c < 0x80) {
      ++columns, ++i;
    } else if ((c & 0xE0) == 0xC0) {
      const bool combining =
          c == 0xCC || (c == 0xCD && static_cast<unsigned char>(line[i + 1]) < 0xB0);
      columns += combining ? 0 : 1;
      i += 2;
    } else {
      columns += 2;  // the three-byte characters here are CJK ideographs
      i += 3;
    }
  }
  return columns;
}

TEST(TableWriterTest, AlignsColumnsByTerminalWidth) {
  const std::string text = Written(ImportFormat::kTable,
                                   Movies({"Tokyo Story", "東京物語", "Ame\xcc\x81lie", "Amélie"}));
  std::vector<absl::string_view> lines = absl::StrSplit(text, '\n', absl::SkipEmpty());
  ASSERT_EQ(lines.size(), 5u) << text;
  // Every row's key starts where the header's KEY does.
  const size_t key = Columns(lines[0].substr(0, lines[0].find("KEY")));
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_EQ(Columns(lines[i].substr(0, lines[i].find("movie:tmdb:"))), key) << text;
  }
}

TEST(CsvWriterTest, NeutralisesCellsThatSpreadsheetsWouldRun) {
  const std::string text =
      Written(ImportFormat::kCsv, Movies({"=HYPERLINK(\"http://x\",\"y\")", "+1", "-2", "@SUM(A1)",
                                          "\tTab", "\rReturn", "Plain = fine", "'quoted"}));
  EXPECT_THAT(text, ::testing::HasSubstr(",\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\","));
  for (const char* cell : {",'+1,", ",'-2,", ",'@SUM(A1),", ",'\tTab,", ",\"'\rReturn\",",
                           ",Plain = fine,", ",'quoted,"}) {
    EXPECT_THAT(text, ::testing::HasSubstr(cell));
  }
  // JSON Lines keeps the title exact.
  EXPECT_THAT(Written(ImportFormat::kJsonLines, Movies({"=1+1"})),
              ::testing::HasSubstr("\"title\":\"=1+1\""));
}

}  // namespace
}  // namespace corvane::tools::plugin_host
