/*
 * Converts libpq failures to Status values in two ways. A statement's result offers its error as
 * separate fields, so ResultError reads the code directly. A connection offers only text, so
 * ConnectionError has to parse the code out of it. Both flatten the message to one line and attach
 * the code as the cause that SqlState() looks up.
 */
#include "internal/tavrin/pg_error.h"

#include <optional>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "pkg/errors/errors.h"

namespace corvane::tavrin {
namespace {

// Checks the shape only, five digits or capitals such as 28P01, not whether the code exists.
bool IsSqlState(absl::string_view code) {
  if (code.size() != 5) return false;
  for (char c : code) {
    if (!absl::ascii_isdigit(c) && !absl::ascii_isupper(c)) return false;
  }
  return true;
}

// libpq's multi-line messages as one line: blank lines and the source
// locations of verbose messages go, the rest is joined with "; ".
std::string OneLine(absl::string_view text) {
  std::vector<absl::string_view> lines;
  for (absl::string_view line : absl::StrSplit(text, '\n')) {
    line = absl::StripAsciiWhitespace(line);
    if (line.empty() || absl::StartsWith(line, "LOCATION:")) continue;
    lines.push_back(line);
  }
  return absl::StrJoin(lines, "; ");
}

// In verbose mode libpq writes a server error as "<severity>:  <SQLSTATE>:
// <message>" (severity possibly translated). Takes the code of the last such
// error out of the text, leaving the usual "<severity>:  <message>".
std::optional<std::string> ExtractSqlState(std::string* text) {
  // "FATAL:  28P01: login failed" becomes "FATAL:  login failed" and yields 28P01. Text without a
  // code passes through unchanged and yields nullopt.
  std::optional<std::string> found;
  std::string out;
  // A view into *text, which is why the new text is built in `out` and stored only after the loop.
  absl::string_view rest = *text;
  constexpr absl::string_view kSeparator = ":  ";
  for (size_t pos; (pos = rest.find(kSeparator)) != absl::string_view::npos;) {
    absl::string_view after = rest.substr(pos + kSeparator.size());
    out.append(rest.data(), pos + kSeparator.size());
    rest = after;
    // Seven characters are the code plus ": ". A separator followed by anything else, as in
    // "DETAIL:  Key", is kept as ordinary text.
    if (after.size() >= 7 && IsSqlState(after.substr(0, 5)) && after.substr(5, 2) == ": ") {
      found = std::string(after.substr(0, 5));
      rest.remove_prefix(7);
    }
  }
  out.append(rest.data(), rest.size());
  *text = std::move(out);
  return found;
}

}  // namespace

std::optional<std::string> SqlState(const absl::Status& error) {
  return errors::FindCause(error, kSqlStateCause);
}

absl::Status ResultError(const PGresult* result) {
  if (result == nullptr) return errors::New("no result from the server");
  const char* sqlstate = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  // Errors raised by libpq itself lack these fields.
  if (sqlstate == nullptr || primary == nullptr) {
    std::string text = OneLine(PQresultErrorMessage(result));
    // Some results carry no message, so the status name keeps the error from being blank.
    if (text.empty()) text = PQresStatus(PQresultStatus(result));
    return errors::New(text);
  }
  const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY);
  const char* detail = PQresultErrorField(result, PG_DIAG_MESSAGE_DETAIL);
  std::string message = absl::StrCat(severity ? severity : "ERROR", ": ", primary);
  if (detail != nullptr) absl::StrAppend(&message, "; DETAIL: ", detail);
  absl::StrAppend(&message, " (SQLSTATE ", sqlstate, ")");
  // Flattened last because the server's message and detail may themselves span lines. The code
  // stands in the text for readers and in the cause for callers.
  return errors::WithCause(errors::New(OneLine(message)), kSqlStateCause, sqlstate);
}

absl::Status ConnectionError(const PGconn* conn, absl::string_view secret) {
  // libpq returns a null connection only when it cannot allocate one.
  std::string text = conn == nullptr ? "out of memory" : PQerrorMessage(conn);
  std::optional<std::string> sqlstate = ExtractSqlState(&text);
  text = OneLine(text);
  if (!secret.empty()) text = absl::StrReplaceAll(text, {{secret, "[redacted]"}});
  if (text.empty()) text = "connection failed";
  if (!sqlstate) return errors::New(text);
  return errors::WithCause(errors::New(absl::StrCat(text, " (SQLSTATE ", *sqlstate, ")")),
                           kSqlStateCause, *sqlstate);
}

}  // namespace corvane::tavrin
