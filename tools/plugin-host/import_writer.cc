/*
 * Turns pages of tracker items into JSON Lines, CSV or an aligned table on a file descriptor. Each
 * item first becomes a Fields, so the formats agree on what a value means and differ only in
 * layout. JSON Lines and CSV write every page as it comes, while the table keeps its rows until
 * the end. Callers therefore pass all pages to WritePage and then call Finish once; without it a
 * table is never written and an empty CSV lacks its header. The writers do not close the
 * descriptor.
 */
#include "tools/plugin-host/import_writer.h"

#include <errno.h>
#include <locale.h>
#include <unistd.h>
#include <wchar.h>

#include <algorithm>
#include <array>
#include <cwchar>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/time/time.h"
#include "pkg/errors/errors.h"
#include "pkg/posix/fd_io.h"
#include "tools/plugin-host/utc_text.h"

namespace corvane::tools::plugin_host {
namespace {

using corvane::plugin::v1::DezerOzazRemoteState;
namespace v1 = corvane::plugin::v1;

// One item as the columns every format shares.
struct Fields {
  std::string provider_item_key;
  std::string media_type;  // "movie", "episode" or "unknown"
  std::string title;
  std::string tmdb_id;
  // Tells whether the two numbers below mean anything; a season 0 of an episode is thus kept apart
  // from a movie that has no season.
  bool has_episode = false;
  int season_number = 0;
  int episode_number = 0;
  int play_count = 0;
  std::string last_watched_at;  // empty when the tracker has no date
};

std::string TMDBID(const google::protobuf::Map<std::string, std::string>& ids) {
  auto it = ids.find("tmdb");
  return it == ids.end() ? std::string() : it->second;
}

// Flattens an item into plain values. Absent parts become empty strings or zeros, which each
// writer then shows in its own way.
Fields FieldsOf(const DezerOzazRemoteState& item) {
  const v1::DezerOzazMedia& media = item.media();
  Fields f;
  f.provider_item_key = item.provider_item_key();
  f.title = media.title();
  switch (media.media_type()) {
    case v1::WATCH_SYNC_MEDIA_TYPE_MOVIE:
      f.media_type = "movie";
      f.tmdb_id = TMDBID(media.external_ids());
      break;
    case v1::WATCH_SYNC_MEDIA_TYPE_EPISODE:
      f.media_type = "episode";
      // For an episode this is the id of the series, not of the episode; together with the season
      // and episode numbers it says which one was watched.
      f.tmdb_id = TMDBID(media.series_external_ids());
      f.has_episode = true;
      f.season_number = media.season_number();
      f.episode_number = media.episode_number();
      break;
    default:
      f.media_type = "unknown";
      break;
  }
  f.play_count = item.watched().play_count();
  if (item.watched().has_last_watched_at()) {
    f.last_watched_at = UtcText(FromTimestamp(item.watched().last_watched_at()));
  }
  return f;
}

absl::Status WriteAll(int fd, absl::string_view text) {
  return errors::Wrap(posix::WriteAll(fd, text), "write output");
}

class JsonLinesWriter final : public ImportWriter {
 public:
  explicit JsonLinesWriter(int fd) : fd_(fd) {}

  absl::Status WritePage(const RemoteStates& items) override {
    std::string page;
    // The page is built in memory and handed over in one piece, which saves a write for every
    // item.
    for (const DezerOzazRemoteState& item : items) {
      const Fields f = FieldsOf(item);
      nlohmann::ordered_json line = {{"provider_item_key", f.provider_item_key},
                                     {"media_type", f.media_type},
                                     {"title", f.title},
                                     {"tmdb_id", f.tmdb_id}};
      // Movies leave these keys out altogether, whereas a missing watch date is written as null.
      // ordered_json keeps the keys in the order they are added.
      if (f.has_episode) {
        line["season_number"] = f.season_number;
        line["episode_number"] = f.episode_number;
      }
      line["play_count"] = f.play_count;
      line["last_watched_at"] = f.last_watched_at.empty()
                                    ? nlohmann::ordered_json()
                                    : nlohmann::ordered_json(f.last_watched_at);
      // Invalid UTF-8 becomes U+FFFD rather than an exception.
      absl::StrAppend(&page, line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                      "\n");
    }
    return WriteAll(fd_, page);
  }

  absl::Status Finish() override { return absl::OkStatus(); }

 private:
  const int fd_;
};

// The order must match that of the values in CsvWriter::WritePage; nothing else ties a value to
// its column.
constexpr std::array<absl::string_view, 8> kCsvHeader = {
    "provider_item_key", "media_type",     "title",      "tmdb_id",
    "season_number",     "episode_number", "play_count", "last_watched_at"};

class CsvWriter final : public ImportWriter {
 public:
  explicit CsvWriter(int fd) : fd_(fd) {}

  absl::Status WritePage(const RemoteStates& items) override {
    std::string page;
    // The header travels with the first page, and header_written_ is set only once that write has
    // succeeded.
    if (!header_written_) Append(&page, {kCsvHeader.begin(), kCsvHeader.end()});
    for (const DezerOzazRemoteState& item : items) {
      const Fields f = FieldsOf(item);
      Append(&page, {f.provider_item_key, f.media_type, f.title, f.tmdb_id,
                     f.has_episode ? absl::StrCat(f.season_number) : "",
                     f.has_episode ? absl::StrCat(f.episode_number) : "",
                     absl::StrCat(f.play_count), f.last_watched_at});
    }
    absl::Status written = WriteAll(fd_, page);
    if (written.ok()) header_written_ = true;
    return written;
  }

  // A listing without items is still a CSV document with its header.
  absl::Status Finish() override {
    // If no page was written, an empty page puts out the header alone.
    return header_written_ ? absl::OkStatus() : WritePage(RemoteStates());
  }

 private:
  static void Append(std::string* out, const std::vector<std::string>& fields) {
    absl::StrAppend(
        out,
        absl::StrJoin(fields, ",",
                      [](std::string* o, const std::string& f) { o->append(CsvField(f)); }),
        "\r\n");
  }

  const int fd_;
  bool header_written_ = false;
};

// Columns are aligned by the terminal columns each cell takes (wcwidth: wide
// East Asian characters take two, combining marks none); a control
// character (a line break in a title) would break the layout and becomes a
// blank.
std::string TableCell(absl::string_view value) {
  std::string cell(value);
  for (char& c : cell) {
    // The cast matters where char is signed: the bytes of a UTF-8 sequence are 0x80 and above,
    // would compare as negative, and would be blanked too.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return cell;
}

// wcwidth reads the thread's LC_CTYPE; titles are UTF-8 whatever the
// process's locale, so the width is taken under C.UTF-8.
size_t Width(absl::string_view text) {
  // Created once and kept for the life of the process. If the system lacks C.UTF-8, the thread's
  // current locale is used instead.
  static const locale_t kUtf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  const locale_t previous = kUtf8 != static_cast<locale_t>(0) ? ::uselocale(kUtf8) : nullptr;
  size_t width = 0;
  std::mbstate_t state{};
  for (size_t i = 0; i < text.size();) {
    wchar_t c;
    size_t n = std::mbrtowc(&c, text.data() + i, text.size() - i, &state);
    // mbrtowc reports invalid and cut-off input as the largest size_t values, which always exceed
    // the bytes left. The state is reset because it is not usable after an error, and moving on by
    // one byte keeps the loop going.
    if (n == 0 || n > text.size() - i) {  // NUL, or invalid or cut-off UTF-8: one column a byte
      state = {};
      n = 1;
      width += 1;
    } else {
      // wcwidth gives -1 for characters that cannot be printed; they count as 0 so that the
      // unsigned sum does not wrap around.
      width += static_cast<size_t>(std::max(::wcwidth(c), 0));
    }
    i += n;
  }
  // uselocale changes the calling thread, so its former locale has to be put back before
  // returning.
  if (previous != nullptr) ::uselocale(previous);
  return width;
}

// Column widths depend on every row, so WritePage only collects and Finish does the writing.
// Memory use grows with the number of items.
class TableWriter final : public ImportWriter {
 public:
  explicit TableWriter(int fd) : fd_(fd) {
    rows_.push_back({"TYPE", "TITLE", "SEASON", "EPISODE", "PLAYS", "LAST WATCHED", "KEY"});
  }

  absl::Status WritePage(const RemoteStates& items) override {
    for (const DezerOzazRemoteState& item : items) {
      const Fields f = FieldsOf(item);
      // Only the title and the key go through TableCell, since the other cells are made here from
      // numbers, dates and fixed words.
      rows_.push_back(
          {f.media_type, TableCell(f.title), f.has_episode ? absl::StrCat(f.season_number) : "",
           f.has_episode ? absl::StrCat(f.episode_number) : "", absl::StrCat(f.play_count),
           f.last_watched_at, TableCell(f.provider_item_key)});
    }
    return absl::OkStatus();
  }

  absl::Status Finish() override {
    std::vector<size_t> widths(rows_.front().size(), 0);
    for (const auto& row : rows_) {
      for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], Width(row[i]));
    }
    std::string text;
    for (const auto& row : rows_) {
      std::string line;
      for (size_t i = 0; i < row.size(); ++i) {
        // Never negative, as the width of the column is the largest among its cells. A play count
        // of 7 under "PLAYS" gets four blanks in front.
        const size_t pad = widths[i] - Width(row[i]);
        if (i > 0) line += "  ";
        // Counts read better aligned to the right.
        if (IsNumeric(i)) line.append(pad, ' ');
        line += row[i];
        // The last column is not padded, so lines do not end in blanks.
        if (!IsNumeric(i) && i + 1 < row.size()) line.append(pad, ' ');
      }
      absl::StrAppend(&text, line, "\n");
    }
    return WriteAll(fd_, text);
  }

 private:
  // SEASON, EPISODE and PLAYS; the numbers have to follow the header row set in the constructor.
  static bool IsNumeric(size_t column) { return column >= 2 && column <= 4; }

  const int fd_;
  std::vector<std::vector<std::string>> rows_;  // the header first
};

}  // namespace

// Titles come from a public, community-edited
// catalogue: a field that a spreadsheet would take for a formula (beginning
// with = + - @, a tab or a carriage return) gets a leading apostrophe, which
// spreadsheets show as text and do not display.
std::string CsvField(absl::string_view value) {
  std::string text(value);
  // The apostrophe goes in before quoting is considered, so a field that needs both ends up with
  // it inside the quotes: =A,B becomes "'=A,B".
  if (!text.empty() && absl::string_view("=+-@\t\r").find(text[0]) != absl::string_view::npos) {
    text.insert(0, 1, '\'');
  }
  // Fields without a comma, quote or line break stay bare. In the others each quote is doubled, so
  // that a "b" becomes "a ""b""".
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

// True if the write failed because the other end of the pipe was closed. The cause holds the errno
// as decimal text, hence the comparison with a string.
bool ReaderGone(const absl::Status& written) {
  return errors::FindCause(written, errors::kErrnoCause) == absl::StrCat(EPIPE);
}

// Names must match exactly, in lower case; "CSV" gives nullopt, and the caller has to handle it.
std::optional<ImportFormat> ParseImportFormat(absl::string_view name) {
  if (name == "jsonl") return ImportFormat::kJsonLines;
  if (name == "csv") return ImportFormat::kCsv;
  if (name == "table") return ImportFormat::kTable;
  return std::nullopt;
}

std::unique_ptr<ImportWriter> ImportWriter::New(ImportFormat format, int fd) {
  // There is no default case, so a compiler that warns about unhandled enumerators can point here
  // when a format is added. The table is made after the switch, which leaves no path without a
  // writer.
  switch (format) {
    case ImportFormat::kJsonLines:
      return std::make_unique<JsonLinesWriter>(fd);
    case ImportFormat::kCsv:
      return std::make_unique<CsvWriter>(fd);
    case ImportFormat::kTable:
      break;
  }
  return std::make_unique<TableWriter>(fd);
}

}  // namespace corvane::tools::plugin_host
