// The project's one error idiom: absl::Status values that wrap their causes.
//
// A layer that adds context returns Wrap(cause, "open PostgreSQL"), whose
// message reads "open PostgreSQL: <cause message>". The cause's code and every
// payload it carries travel along, so a typed cause attached deep down (for
// example the SQLSTATE of a PostgreSQL error response) can be found from the
// outermost error with FindCause. Errors never cross a boundary as exceptions.
//
// Everything here is a pure function and thread-safe.
#ifndef CORVANE_PKG_ERRORS_ERRORS_H_
#define CORVANE_PKG_ERRORS_ERRORS_H_

#include <optional>
#include <string>
#include "absl/strings/string_view.h"

#include "absl/status/status.h"

namespace corvane::errors {

// A new error with the given message (code UNKNOWN unless given).
absl::Status New(absl::string_view message, absl::StatusCode code = absl::StatusCode::kUnknown);

// "context: cause", keeping the cause's code and payloads. OK stays OK.
absl::Status Wrap(const absl::Status& cause, absl::string_view context);

// The error for an errno value: "context: strerror(err)", or just the system
// text when context is empty, with the code absl gives that errno value
// (ENOENT: kNotFound, EAGAIN: kUnavailable, ...). The errno value is kept as
// the typed cause kErrnoCause.
absl::Status FromErrno(int err, absl::string_view context = {});

// Typed causes are payloads keyed by a type URL. Attach one to an error; the
// value is found again through any number of Wrap calls.
absl::Status WithCause(absl::Status status, absl::string_view type_url, absl::string_view value);
std::optional<std::string> FindCause(const absl::Status& status, absl::string_view type_url);

inline constexpr absl::string_view kErrnoCause = "type.corvane/errno";

// Text in double quotes with backslash escapes, as error messages quote
// names and values: printable UTF-8 stays, other bytes are escaped.
std::string Quote(absl::string_view text);

}  // namespace corvane::errors

#endif  // CORVANE_PKG_ERRORS_ERRORS_H_
