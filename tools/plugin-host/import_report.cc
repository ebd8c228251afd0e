/*
 * Counts a user's watch rows by the first requirement of the listing they fail, and gives each
 * count a standalone SELECT that reproduces it. CountLeftOut runs one grouped statement built from
 * the Kinds table, turns the groups into sorted lines, and has Describe write the wording and SQL
 * of each from that same table. The order of the steps in the table therefore decides the
 * counting, the check statements and the sorting alike. ReportText and WriteReport only format the
 * finished report, for reading and for machine use.
 */
#include "tools/plugin-host/import_report.h"

#include <libpq-fe.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <tuple>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"
#include "internal/tavrin/connector.h"
#include "internal/tavrin/pq_codec.h"
#include "internal/tavrin/pq_statement.h"
#include "internal/tavrin/store.h"
#include "pkg/errors/errors.h"
#include "pkg/posix/fd_io.h"
#include "tools/plugin-host/import_tally.h"
#include "tools/plugin-host/utc_text.h"

namespace corvane::tools::plugin_host {
namespace {

namespace pq = tavrin::pq;
using tavrin::PGresultPtr;

// One thing the listing requires of a row, in the order they are tried;
// a row that fails it is left out for `reason`. {user} and {cutoff} stand
// for the user id and the cutoff.
struct Step {
  // Goes into the SQL between quotes as it stands, so it must hold no quote. Describe and Rank
  // find the step by it, so it must be unique within its kind and differ from "all", "imported",
  // "item_gone" and "season_gone".
  const char* reason;
  // An SQL condition over the aliases of the kind's rows and over i, the joined item. A NULL
  // result counts as failed.
  const char* requirement;
  // The column whose value the rows that fail it are counted by; null: one
  // count for the reason.
  const char* column;
  // Used as it stands when there is no column; the %s is replaced only for a step that has one.
  const char* words;       // with %s for the value, when there is a column
  const char* null_words;  // the value NULL
};

// The watch rows of one kind and what the listing asks of them, as the
// plug-in's page statement puts it (internal/tavrin/store.cc).
struct Kind {
  const char* name;
  const char* rows;  // FROM these, WHERE `user`: the user's rows
  const char* user;
  const char* item;  // the row's reference to its app_item
  std::vector<Step> steps;
};

// The steps name the page statement's bound on a key's length as it stands.
static_assert(tavrin::kMaxItemKeyCharacters == 256);

// The table is built on first use and never freed, so references into it stay valid until the
// process ends.
const std::vector<Kind>& Kinds() {
  static const auto* kinds = new std::vector<Kind>{
      {"movie",
       "public.app_movie m",
       "m.user_id = {user}",
       "m.item_id",
       {{"source", "i.source = 'tmdb'", "i.source", "movie rows of items from source %s",
         "movie rows of items without a source"},
        {"media_type", "i.media_type = 'movie'", "i.media_type",
         "movie rows whose item is of media type %s", "movie rows whose item has no media type"},
        {"status", "m.status = 'Completed'", "m.status", "movie rows whose status is %s",
         "movie rows without a status"},
        {"no_key", "i.media_id IS NOT NULL", nullptr, "movie rows whose item has no tmdb id",
         nullptr},
        {"key_too_long", "length('movie:tmdb:' || i.media_id) <= 256", nullptr,
         "movie rows whose item key is longer than 256 characters", nullptr},
        {"after_cutoff", "m.created_at <= {cutoff}", nullptr,
         "movie rows created after the listing's cutoff", nullptr}}},
      {"episode",
       "public.app_episode e JOIN public.app_season s ON s.id = e.related_season_id",
       "s.user_id = {user}",
       "e.item_id",
       {{"source", "i.source = 'tmdb'", "i.source", "episode rows of items from source %s",
         "episode rows of items without a source"},
        {"media_type", "i.media_type = 'episode'", "i.media_type",
         "episode rows whose item is of media type %s",
         "episode rows whose item has no media type"},
        {"no_key",
         "i.media_id IS NOT NULL AND i.season_number IS NOT NULL AND i.episode_number IS NOT NULL",
         nullptr, "episode rows whose item lacks its tmdb id, season or episode number", nullptr},
        {"key_too_long",
         "length('episode:tmdb:' || i.media_id || ':' || i.season_number || ':' || "
         "i.episode_number) <= 256",
         nullptr, "episode rows whose item key is longer than 256 characters", nullptr},
        {"after_cutoff", "e.created_at <= {cutoff}", nullptr,
         "episode rows created after the listing's cutoff", nullptr}}},
  };
  return *kinds;
}

// Episode rows of no user: their season is gone.
constexpr char kSeasonGoneRows[] =
    "FROM public.app_episode e WHERE NOT EXISTS "
    "(SELECT 1 FROM public.app_season s WHERE s.id = e.related_season_id)";

// One template serves both uses: "m.user_id = {user}" becomes "m.user_id = $1" in the counting
// statement and "m.user_id = 7" in a check statement. Callers passing literals must have quoted
// them already.
std::string Fill(absl::string_view sql, absl::string_view user, absl::string_view cutoff) {
  return absl::StrReplaceAll(sql, {{"{user}", user}, {"{cutoff}", cutoff}});
}

// The caller's text ends up directly before JOIN, so a trailing " LEFT" makes it a left join and
// its absence an inner one. Only the left join keeps rows whose item is gone.
std::string ItemJoin(const Kind& kind, absl::string_view join) {
  return absl::StrCat(join, " JOIN public.app_item i ON i.id = ", kind.item);
}

// The statement that counts every row of the user by its first failed step
// ($1 user id, $2 cutoff), and the user-less episode rows besides.
std::string CountStatement() {
  std::vector<std::string> parts;
  for (const Kind& kind : Kinds()) {
    // A missing item has to be tested first. The left join gives such a row NULL in every column
    // of i, and it would otherwise be counted under the source step.
    std::string reason = "CASE WHEN i.id IS NULL THEN 'item_gone'";
    std::string value = "CASE WHEN i.id IS NULL THEN NULL";
    for (const Step& step : kind.steps) {
      // Both CASE expressions get the same conditions in the same order, so the value comes from
      // the very step that gave the reason. IS NOT TRUE also catches NULL: with i.source NULL,
      // "i.source = 'tmdb'" is NULL, and a plain NOT would let the row pass on to the next step.
      const std::string failed =
          absl::StrCat(" WHEN (", Fill(step.requirement, "$1", "$2"), ") IS NOT TRUE THEN ");
      absl::StrAppend(&reason, failed, "'", step.reason, "'");
      absl::StrAppend(&value, failed,
                      step.column != nullptr ? absl::StrCat(step.column, "::text") : "NULL");
    }
    parts.push_back(absl::StrCat(
        "  SELECT '", kind.name, "'::text AS kind, ", reason, " ELSE 'imported' END AS reason, ",
        value, " END AS value\n  FROM ", ItemJoin(kind, absl::StrCat(kind.rows, " LEFT")),
        "\n  WHERE ", Fill(kind.user, "$1", "$2")));
  }
  // This branch has no user filter, since only the season names the user. The inner join to
  // app_season in the episode branch drops these rows, so they are not counted twice.
  parts.push_back(absl::StrCat("  SELECT 'episode'::text, 'season_gone', NULL ", kSeasonGoneRows));
  // Grouping is by the shortened value, so long values with the same beginning share one group,
  // and bool_or tells whether any of them was longer than the limit. For a NULL value length is
  // NULL too, which coalesce turns into false. The LIMIT is one above the allowed number so that
  // the reader can tell a full result from one that is too large.
  return absl::StrCat("WITH watch_rows AS (\n", absl::StrJoin(parts, "\n  UNION ALL\n"),
                      "\n)\nSELECT kind, reason, left(value, ", kMaxValueCharacters,
                      "), coalesce(bool_or(length(value) > ", kMaxValueCharacters,
                      "), false), count(*)\nFROM watch_rows GROUP BY 1, 2, 3 LIMIT ",
                      kMaxReportLines + 1);
}

// A string literal that reads the same whatever standard_conforming_strings
// is, on one line: control characters are written as escapes.
std::string SqlText(absl::string_view text) {
  bool plain = true;
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters.
    // As unsigned they are copied unchanged, which keeps UTF-8 text intact.
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '\\' || u < 0x20 || u == 0x7f) plain = false;
  }
  // Without a backslash or control character an ordinary literal will do, with quotes doubled:
  // it's becomes 'it''s'. Anything else takes the E form, where a\b becomes E'a\\b'.
  if (plain) return absl::StrCat("'", absl::StrReplaceAll(text, {{"'", "''"}}), "'");
  std::string literal = "E'";
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '\\' || c == '\'') {
      literal += '\\';
      literal += c;
    } else if (u < 0x20 || u == 0x7f) {
      // Always two hex digits, because PostgreSQL reads up to two after \x: a newline followed by
      // the letter a must be \x0aa, not \xaa.
      absl::StrAppendFormat(&literal, "\\x%02x", u);
    } else {
      literal += c;
    }
  }
  return literal + "'";
}

// The cutoff as the plug-in's statement compares with it: whole
// microseconds, rounded down (pq::TimestamptzParam).
absl::Time ToMicroseconds(absl::Time t) {
  // Floor rounds towards the past on both sides of the epoch, where plain truncation would move
  // times before 1970 forward. A cutoff 1.0000019 s after the epoch becomes 1.000001 s.
  return absl::UnixEpoch() + absl::Floor(t - absl::UnixEpoch(), absl::Microseconds(1));
}

std::string CutoffLiteral(absl::Time cutoff) {
  // Six fractional digits carry the whole microseconds, and the explicit +00 makes the literal
  // independent of the session's time zone.
  return absl::StrCat("timestamptz ", SqlText(absl::FormatTime("%Y-%m-%d %H:%M:%E6S+00", cutoff,
                                                               absl::UTCTimeZone())));
}

// What the rows of `line` must meet, as conditions of one WHERE clause of
// a statement reading `kind` rows joined to their item.
std::string FailedCondition(const Step& step, const ReportLine& line, absl::string_view user,
                            absl::string_view cutoff) {
  // Without a column the line stands for all rows that fail the step, so the negated requirement
  // is the condition. With a column the line stands for one value only, and comparing with that
  // value is enough, since it is known to fail.
  if (step.column == nullptr) {
    return absl::StrCat("(", Fill(step.requirement, user, cutoff), ") IS NOT TRUE");
  }
  if (!line.value) return absl::StrCat(step.column, " IS NULL");
  // The group was formed on the shortened text, so the check must shorten the column as well;
  // comparing the whole column would miss the longer values.
  if (line.value_cut) {
    return absl::StrCat("left(", step.column, ", ", kMaxValueCharacters,
                        ") = ", SqlText(*line.value));
  }
  return absl::StrCat(step.column, " = ", SqlText(*line.value));
}

// The one SELECT count(*) that gives the rows of `line`, and its words.
void Describe(const Kind& kind, const ImportReport& report, ReportLine& line) {
  const std::string user = absl::StrCat(report.user_id);
  const std::string cutoff = CutoffLiteral(report.cutoff);
  const std::string from = absl::StrCat("SELECT count(*) FROM ", kind.rows);
  const std::string where = absl::StrCat(" WHERE ", Fill(kind.user, user, cutoff));
  // The total is taken before any join to the item, so that rows whose item is gone are included.
  if (line.reason == "all") {
    line.words = absl::StrCat(kind.name, " rows of the user");
    line.check_sql = absl::StrCat(from, where);
    return;
  }
  // These rows cannot be found through the inner join used further down, which would drop them.
  if (line.reason == "item_gone") {
    line.words = absl::StrCat(kind.name, " rows whose item is gone");
    line.check_sql = absl::StrCat(from, where,
                                  " AND NOT EXISTS (SELECT 1 FROM public.app_item i "
                                  "WHERE i.id = ",
                                  kind.item, ")");
    return;
  }
  std::string sql = absl::StrCat(ItemJoin(kind, from), where);
  // Rebuilds "first failed step" as one WHERE clause: requirements of the earlier steps are added
  // as met, then the failure of the line's own step. For movie rows with status 'Paused' that
  // gives the user's rows with source 'tmdb', media type 'movie' and m.status = 'Paused'. Leaving
  // out an earlier step would count rows that already belong to another line.
  for (const Step& step : kind.steps) {
    if (line.reason == step.reason) {
      absl::StrAppend(&sql, " AND ", FailedCondition(step, line, user, cutoff));
      if (step.column == nullptr) {
        line.words = step.words;
      } else if (!line.value) {
        line.words = step.null_words;
      } else {
        std::string shown = errors::Quote(*line.value);
        if (line.value_cut) {
          absl::StrAppend(&shown, " (its first ", kMaxValueCharacters, " characters)");
        }
        line.words = absl::StrReplaceAll(step.words, {{"%s", shown}});
      }
      line.check_sql = std::move(sql);
      return;
    }
    absl::StrAppend(&sql, " AND ", Fill(step.requirement, user, cutoff));
  }
  // No step matched, so the line is "imported" and the clause now holds every requirement of the
  // kind.
  line.words = absl::StrCat(kind.name, " rows imported");
  line.check_sql = std::move(sql);
}

// Where a reason comes in the report: the order the listing tries them.
int Rank(const Kind& kind, absl::string_view reason) {
  if (reason == "all") return 0;
  if (reason == "imported") return 1;
  if (reason == "item_gone") return 2;
  // Steps start at 3, after the three fixed reasons: for movies source is 3, media_type 4 and
  // after_cutoff 8.
  for (size_t i = 0; i < kind.steps.size(); ++i) {
    if (reason == kind.steps[i].reason) return static_cast<int>(i) + 3;
  }
  return 100;  // season_gone
}

}  // namespace

// Adds up over both kinds and over the separate values of a reason; a reason without lines gives
// 0. Rows whose season is gone are not part of "all".
int64_t ImportReport::Rows(absl::string_view reason) const {
  int64_t rows = 0;
  for (const ReportLine& line : lines) {
    if (line.reason == reason) rows += line.rows;
  }
  return rows;
}

absl::StatusOr<ImportReport> CountLeftOut(const tavrin::CallContext& ctx, const tavrin::Config& db,
                                          absl::Time cutoff) {
  ImportReport report;
  report.user_id = db.UserID;
  report.role = db.User;
  report.database = db.Database;
  // Rounded like the bound parameter, so the literal in the check statements selects the same rows
  // as the count.
  report.cutoff = ToMicroseconds(cutoff);
  // Read-only by the session too, whatever the role's defaults say.
  const std::string dsn = absl::StrCat(db.DSN(), " options='-c default_transaction_read_only=on'");
  if (absl::Status s = tavrin::CheckConnectionString(dsn, db); !s.ok()) {
    return errors::Wrap(s, "open PostgreSQL");
  }
  absl::StatusOr<tavrin::Connector::Connection> connection =
      tavrin::Connector::Default().Connect(ctx, db, dsn);
  if (!connection.ok()) return errors::Wrap(connection.status(), "connect to PostgreSQL");

  // Built once per process: the text depends only on the table, while user and cutoff are bound
  // for each call.
  static const std::string* const kStatementText = new std::string(CountStatement());
  // (kind, reason, value, cut) -> rows
  std::map<std::tuple<std::string, std::string, std::optional<std::string>, bool>, int64_t> counts;
  {
    pq::Statement statement(connection->conn, ctx);
    if (absl::Status s = statement.Send(kStatementText->c_str(),
                                        {pq::Int8Param(db.UserID), pq::TimestamptzParam(cutoff)});
        !s.ok()) {
      return errors::Wrap(s, "count the user's watch rows");
    }
    for (;;) {
      absl::StatusOr<PGresultPtr> result = statement.Next();
      if (!result.ok()) return errors::Wrap(result.status(), "count the user's watch rows");
      if (*result == nullptr) break;
      // Exactly kMaxReportLines groups are accepted; the extra row let through by the LIMIT ends
      // the call with an error instead of a report with groups missing.
      if (statement.rows_read() > kMaxReportLines) {
        return errors::New(
            absl::StrFormat(
                "count the user's watch rows: more than %d different reasons and values",
                kMaxReportLines),
            absl::StatusCode::kResourceExhausted);
      }
      const PGresult* r = result->get();
      const pq::Row row(r, 0);
      absl::StatusOr<std::string> kind = row.Text(0), reason = row.Text(1);
      std::optional<std::string> value;
      // Holds the first failure among the columns, so none of the values is dereferenced until all
      // have been read successfully.
      absl::Status read = kind.ok() ? reason.status() : kind.status();
      // NULL stays an empty optional, apart from the empty string, because the two get different
      // words and different check conditions.
      if (read.ok() && !PQgetisnull(r, 0, 2)) {
        absl::StatusOr<std::string> v = row.Text(2);
        if (v.ok())
          value = *std::move(v);
        else
          read = v.status();
      }
      absl::StatusOr<bool> cut = row.Bool(3);
      absl::StatusOr<int64_t> rows = row.Int(4);
      if (read.ok()) read = cut.ok() ? rows.status() : cut.status();
      if (!read.ok()) return errors::Wrap(read, "read the count of the user's watch rows");
      counts[{*kind, *reason, value, *cut}] += *rows;
    }
  }

  for (const Kind& kind : Kinds()) {
    std::vector<ReportLine> lines;
    ReportLine all{.kind = kind.name, .reason = "all"};
    // Every reason that has no value is shown, also with no rows.
    std::vector<absl::string_view> fixed = {"imported", "item_gone"};
    // Reasons with a column are left out here, as their lines depend on the values found in the
    // data.
    for (const Step& step : kind.steps) {
      if (step.column == nullptr) fixed.push_back(step.reason);
    }
    for (absl::string_view reason : fixed) {
      lines.push_back({.kind = kind.name, .reason = std::string(reason)});
    }
    for (const auto& [key, rows] : counts) {
      ReportLine counted{.kind = std::get<0>(key),
                         .reason = std::get<1>(key),
                         .value = std::get<2>(key),
                         .value_cut = std::get<3>(key),
                         .rows = rows};
      // Rows without a season carry the kind "episode" but no user, so they must be skipped before
      // the user's total is added up.
      if (counted.kind != kind.name || counted.reason == "season_gone") continue;
      all.rows += rows;
      // A prepared line has no value and is not cut, so it picks up the count of its own reason. A
      // value of a column step, NULL included, finds no prepared line and gets a new one.
      auto same = [&counted](const ReportLine& l) {
        return l.reason == counted.reason && l.value == counted.value &&
               l.value_cut == counted.value_cut;
      };
      auto it = std::find_if(lines.begin(), lines.end(), same);
      if (it == lines.end()) {
        lines.push_back(std::move(counted));
      } else {
        it->rows += rows;
      }
    }
    lines.push_back(std::move(all));
    // Within one reason the larger counts come first, hence the negated row numbers. The stable
    // sort leaves equal counts in the order of the map, which keeps the report the same from run
    // to run.
    std::stable_sort(lines.begin(), lines.end(), [&](const ReportLine& a, const ReportLine& b) {
      return std::make_tuple(Rank(kind, a.reason), -a.rows) <
             std::make_tuple(Rank(kind, b.reason), -b.rows);
    });
    // Needs the user id and cutoff already set in the report, as both are written into the check
    // statements.
    for (ReportLine& line : lines) Describe(kind, report, line);
    std::move(lines.begin(), lines.end(), std::back_inserter(report.lines));
  }
  // Added last and outside the totals of both kinds, so it does not enter the number of rows left
  // out.
  ReportLine gone{.kind = "episode", .reason = "season_gone"};
  for (const auto& [key, rows] : counts) {
    if (std::get<1>(key) == "season_gone") gone.rows += rows;
  }
  gone.words = "episode rows whose season is gone (in the whole database: they name no user)";
  gone.check_sql = absl::StrCat("SELECT count(*) ", kSeasonGoneRows);
  report.lines.push_back(std::move(gone));
  return report;
}

std::string ReportText(const ImportReport& report, int64_t plays) {
  // Each row has exactly one reason, so the difference is the number left out: 120 rows with 100
  // imported leave 20.
  const int64_t all = report.Rows("all"), imported = report.Rows("imported");
  std::string text = absl::StrCat(
      "watch rows of Tavrin user ", report.user_id, ": ", CountText(all), ", imported ",
      CountText(imported), ", left out ", CountText(all - imported),
      ";\neach counted once, for the first reason that applies, with the statement that gives\n"
      "the number (as role ",
      errors::Quote(report.role), " in database ", errors::Quote(report.database), "):\n");
  size_t width = 0;
  for (const ReportLine& line : report.lines) width = std::max(width, CountText(line.rows).size());
  for (const ReportLine& line : report.lines) {
    // Empty reasons are dropped from the text only; WriteReport keeps their lines.
    if (line.rows == 0 && line.reason != "all" && line.reason != "imported") continue;
    const std::string n = CountText(line.rows);
    // The statement is indented to start under the words: with a width of 5 both have nine
    // characters before them.
    absl::StrAppend(&text, "  ", std::string(width - n.size(), ' '), n, "  ", line.words, "\n  ",
                    std::string(width + 2, ' '), line.check_sql, ";\n");
  }
  // The plays come from the import and the imported rows from this later count, so the two can
  // differ without either being miscounted.
  if (imported != plays) {
    absl::StrAppend(&text, "NOTE: the import brought ", CountText(plays), " plays but counts ",
                    CountText(imported),
                    " imported rows now: the tracker's rows changed during the import\n");
  }
  return text;
}

absl::Status WriteReport(const ImportReport& report, ImportFormat format, int fd) {
  const std::string cutoff = UtcText(report.cutoff);
  std::string text;
  if (format == ImportFormat::kCsv) {
    text = "user_id,cutoff,kind,reason,value,value_cut,rows,description,sql\r\n";
  }
  for (const ReportLine& line : report.lines) {
    // Kind and reason are fixed words without commas or quotes, so they go in unescaped, while
    // values, descriptions and SQL pass through CsvField. NULL becomes an empty field here, the
    // same as an empty string.
    if (format == ImportFormat::kCsv) {
      absl::StrAppend(
          &text,
          absl::StrJoin(
              {absl::StrCat(report.user_id), cutoff, line.kind, line.reason,
               CsvField(line.value.value_or("")), std::string(line.value_cut ? "true" : "false"),
               absl::StrCat(line.rows), CsvField(line.words), CsvField(line.check_sql)},
              ","),
          "\r\n");
      continue;
    }
    // One object per line, with the keys in the order written here. Unlike the CSV form, a NULL
    // value stays null and can be told from an empty string.
    nlohmann::ordered_json j = {
        {"user_id", report.user_id},
        {"cutoff", cutoff},
        {"kind", line.kind},
        {"reason", line.reason},
        {"value", line.value ? nlohmann::ordered_json(*line.value) : nlohmann::ordered_json()},
        {"value_cut", line.value_cut},
        {"rows", line.rows},
        {"description", line.words},
        {"sql", line.check_sql}};
    // Bytes that are not valid UTF-8 are replaced by U+FFFD; the default handler would throw on
    // them.
    absl::StrAppend(&text, j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "\n");
  }
  return errors::Wrap(posix::WriteAll(fd, text), "write the report");
}

}  // namespace corvane::tools::plugin_host
