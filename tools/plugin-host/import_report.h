// What an import left out of a Tavrin user's history, and why: every watch
// row of the user (movie rows, and episode rows of the user's seasons)
// counted once, under the first reason the listing has to leave it out, or
// as imported; so that for each kind, imported plus left out is all of the
// user's rows. Episode rows whose season is gone name no user; they are
// counted across the whole database, apart from the user's rows.
//
// Every number comes with the one SELECT count(*) that gives it, with the
// user id and the cutoff written in, for a person to run as the plug-in's
// role. The tool itself counts them all in one parameterised statement that
// reads only the columns the role is granted (internal/tavrin/schema.h), in
// a read-only session, within the caller's deadline.
//
// Values; functions are thread-safe.
#ifndef CORVANE_TOOLS_PLUGIN_HOST_IMPORT_REPORT_H_
#define CORVANE_TOOLS_PLUGIN_HOST_IMPORT_REPORT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "internal/tavrin/call_context.h"
#include "internal/tavrin/config.h"
#include "tools/plugin-host/import_writer.h"

namespace corvane::tools::plugin_host {

// The distinct (kind, reason, value) groups one report may hold; a database
// with more (thousands of different statuses) gets an error, not a report.
inline constexpr int kMaxReportLines = 200;
// Values (statuses, sources, media types) are told apart by their first
// this many characters.
inline constexpr int kMaxValueCharacters = 100;

struct ReportLine {
  std::string kind;  // "movie" or "episode"
  // "all", "imported", "item_gone", "source", "media_type", "status",
  // "no_key", "key_too_long", "after_cutoff", or "season_gone" (not the
  // user's rows).
  std::string reason;
  // The source, media type or status of the rows of the reasons that have
  // one; nullopt for NULL and for the other reasons. Cut to
  // kMaxValueCharacters, `value_cut` then tells.
  std::optional<std::string> value;
  bool value_cut = false;
  int64_t rows = 0;
  std::string words;      // "movie rows whose status is \"Planning\""
  std::string check_sql;  // the SELECT count(*) that gives `rows`
};

struct ImportReport {
  int64_t user_id = 0;
  std::string role, database;  // where the statements are to be run
  absl::Time cutoff;           // the listing's, as the plug-in compared with it
  // Per kind, "all" then "imported", then the reasons in the order they
  // are tried, most rows first within one; "season_gone" last.
  std::vector<ReportLine> lines;

  // All of the user's rows, and those imported, over both kinds.
  int64_t Rows(absl::string_view reason) const;
};

// Counts the rows of `db.UserID` as a listing with `cutoff` sees them.
// Errors are the connection's or the statement's, in context.
absl::StatusOr<ImportReport> CountLeftOut(const tavrin::CallContext& ctx, const tavrin::Config& db,
                                          absl::Time cutoff);

// The report for people, for standard error after the import's summary.
// `plays`: the plays the import brought in; a count of imported rows that
// differs from it is pointed out (the tracker changed meanwhile).
std::string ReportText(const ImportReport& report, int64_t plays);

// The report as a file of its own: JSON Lines, or CSV with a header row;
// one line per ReportLine.
absl::Status WriteReport(const ImportReport& report, ImportFormat format, int fd);

}  // namespace corvane::tools::plugin_host

#endif  // CORVANE_TOOLS_PLUGIN_HOST_IMPORT_REPORT_H_
