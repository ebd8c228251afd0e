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

// libpq (14 and later) begins the error of each connection attempt with
// 'connection to server at "<host>" (<address>), port <port> failed: ' or
// 'connection to server on socket "<path>" failed: '.
constexpr absl::string_view kAttemptPrefix = "connection to server ";
constexpr absl::string_view kAttemptPrefixEnd = " failed: ";

// In verbose mode libpq writes a server error as "<severity>:  <SQLSTATE>:
// <message>" and its further fields as "<label>:  <text>" lines. The
// severity comes translated in the server's language, so it is recognised
// by its shape; the labels are libpq's own, in the plug-in's C locale.
bool IsSeverity(absl::string_view word) {
  if (word.empty()) return false;
  for (char c : word) {
    if (c == ':' || absl::ascii_isspace(static_cast<unsigned char>(c))) return false;
  }
  return word != "DETAIL" && word != "HINT" && word != "QUERY" && word != "CONTEXT" &&
         word != "LOCATION";
}

// How much a code says about the login, for a message that holds several
// (one per attempt: TLS and then without under sslmode=prefer, each address
// of the host in turn). A refused password or a missing privilege is what
// the user must mend, whatever another attempt met; a refusal by
// pg_hba.conf (28000), typically of the attempt without TLS to a server
// that takes the role only over TLS, says less, and any other code less
// still.
int Weight(absl::string_view code) {
  if (code == "28P01") return 3;
  if (code == "42501") return 2;
  if (code == "28000") return 1;
  return 0;
}

// The SQLSTATE of every server error in a connection's error message, in
// order, each taken out of the text (leaving the usual "<severity>:
// <message>"). A code counts only where an error begins: at the start of a
// line, after libpq's attempt prefix, if any. Names that the server echoes
// (database, user, host) are the client's own text and may hold anything;
// a line break inside one of them does not start a line.
std::vector<std::string> ExtractSqlStates(std::string* text,
                                          const std::vector<absl::string_view>& echoed) {
  std::string scan = *text;
  for (absl::string_view name : echoed) {
    if (name.find('\n') == absl::string_view::npos) continue;
    const std::string blanked = absl::StrReplaceAll(name, {{"\n", " "}});
    for (size_t at = 0; (at = scan.find(name.data(), at, name.size())) != std::string::npos;
         at += name.size()) {
      scan.replace(at, name.size(), blanked);
    }
  }

  std::vector<std::string> codes;
  std::vector<size_t> cut;  // where "<SQLSTATE>: " begins in the text
  constexpr absl::string_view kSeparator = ":  ";
  for (size_t begin = 0; begin < scan.size();) {
    size_t end = scan.find('\n', begin);
    if (end == std::string::npos) end = scan.size();
    absl::string_view line(scan.data() + begin, end - begin);
    size_t offset = begin;
    begin = end + 1;
    if (absl::StartsWith(line, kAttemptPrefix)) {
      size_t after = line.find(kAttemptPrefixEnd);
      if (after == absl::string_view::npos) continue;
      after += kAttemptPrefixEnd.size();
      line.remove_prefix(after);
      offset += after;
    }
    size_t sep = line.find(kSeparator);
    if (sep == absl::string_view::npos || !IsSeverity(line.substr(0, sep))) continue;
    absl::string_view rest = line.substr(sep + kSeparator.size());
    if (rest.size() < 7 || !IsSqlState(rest.substr(0, 5)) || rest.substr(5, 2) != ": ") continue;
    codes.emplace_back(rest.substr(0, 5));
    cut.push_back(offset + sep + kSeparator.size());
  }
  for (size_t i = cut.size(); i-- > 0;) text->erase(cut[i], 7);
  return codes;
}

}  // namespace

std::optional<std::string> SqlState(const absl::Status& error) {
  return errors::FindCause(error, kSqlStateCause);
}

absl::Status ResultError(const PGresult* result) {
  if (result == nullptr) {
    return errors::New("no result from the server", absl::StatusCode::kUnavailable);
  }
  const char* sqlstate = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  if (sqlstate == nullptr || primary == nullptr) {
    std::string text = OneLine(PQresultErrorMessage(result));
    if (text.empty()) text = PQresStatus(PQresultStatus(result));
    return errors::New(text, absl::StatusCode::kUnavailable);
  }
  const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY);
  const char* detail = PQresultErrorField(result, PG_DIAG_MESSAGE_DETAIL);
  std::string message = absl::StrCat(severity ? severity : "ERROR", ": ", primary);
  if (detail != nullptr) absl::StrAppend(&message, "; DETAIL: ", detail);
  absl::StrAppend(&message, " (SQLSTATE ", sqlstate, ")");
  return errors::WithCause(errors::New(OneLine(message)), kSqlStateCause, sqlstate);
}

absl::Status ConnectionError(const PGconn* conn, absl::string_view secret) {
  std::string text = conn == nullptr ? "out of memory" : PQerrorMessage(conn);
  std::vector<absl::string_view> echoed;
  if (conn != nullptr) {
    for (const char* name : {PQdb(conn), PQuser(conn), PQhost(conn)}) {
      if (name != nullptr) echoed.emplace_back(name);
    }
  }
  const std::vector<std::string> sqlstates = ExtractSqlStates(&text, echoed);
  text = OneLine(text);
  if (!secret.empty()) text = absl::StrReplaceAll(text, {{secret, "[redacted]"}});
  if (text.empty()) text = "connection failed";
  if (sqlstates.empty()) return errors::New(text, absl::StatusCode::kUnavailable);
  // The last of the weightiest, so one attempt reads as before.
  const std::string* decisive = &sqlstates.front();
  for (const std::string& code : sqlstates) {
    if (Weight(code) >= Weight(*decisive)) decisive = &code;
  }
  return errors::WithCause(
      errors::New(absl::StrCat(text, " (SQLSTATE ", absl::StrJoin(sqlstates, ", "), ")")),
      kSqlStateCause, *decisive);
}

absl::Status PasswordNotCheckedError() {
  return errors::WithCause(
      errors::New("the server accepted the login without asking for the password",
                  absl::StatusCode::kPermissionDenied),
      kPasswordNotCheckedCause, "1");
}

bool IsPasswordNotChecked(const absl::Status& error) {
  return errors::FindCause(error, kPasswordNotCheckedCause).has_value();
}

}  // namespace corvane::tavrin
