/*
 * Builds absl::Status errors whose code and payloads survive added context, and quotes text for
 * their messages. FromErrno attaches its errno through WithCause, Wrap copies payloads outwards,
 * and FindCause reads them back by type URL. OK statuses pass through Wrap and WithCause
 * unchanged.
 */
#include "pkg/errors/errors.h"

#include <cstring>
#include <string>

#include "absl/strings/cord.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "pkg/unicode/unicode.h"

namespace corvane::errors {

absl::Status New(absl::string_view message, absl::StatusCode code) {
  // An OK absl::Status carries no message, so an error asked for with kOk becomes kUnknown instead
  // of turning into success.
  if (code == absl::StatusCode::kOk) code = absl::StatusCode::kUnknown;
  return absl::Status(code, message);
}

absl::Status Wrap(const absl::Status& cause, absl::string_view context) {
  if (cause.ok()) return cause;
  absl::Status wrapped(cause.code(), absl::StrCat(context, ": ", cause.message()));
  // The new status starts without payloads; without this copy FindCause would lose typed causes at
  // the first Wrap.
  cause.ForEachPayload([&wrapped](absl::string_view url, const absl::Cord& value) {
    wrapped.SetPayload(url, value);
  });
  return wrapped;
}

absl::Status FromErrno(int err, absl::string_view context) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(err, buf, sizeof(buf));
  std::string message = context.empty() ? std::string(text) : absl::StrCat(context, ": ", text);
  // An err of 0 maps to kOk, so the result is then OK and has neither text nor payload.
  return WithCause(absl::Status(absl::ErrnoToStatusCode(err), message), kErrnoCause,
                   absl::StrCat(err));
}

absl::Status WithCause(absl::Status status, absl::string_view type_url, absl::string_view value) {
  if (!status.ok()) status.SetPayload(type_url, absl::Cord(value));
  return status;
}

std::optional<std::string> FindCause(const absl::Status& status, absl::string_view type_url) {
  absl::optional<absl::Cord> payload = status.GetPayload(type_url);
  if (!payload) return std::nullopt;
  return std::string(*payload);
}

std::string Quote(absl::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const auto [cp, n] = unicode::DecodeFirst(text);
    // Only one byte is consumed here, so decoding resumes at the very next one: e2 82 followed by
    // "!" becomes \xe2\x82!.
    if (cp == unicode::kInvalidByte) {
      absl::StrAppendFormat(&out, "\\x%02x", static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    switch (cp) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          absl::StrAppendFormat(&out, "\\x%02x", static_cast<unsigned>(cp));
        } else if (cp >= 0x80 && cp <= 0x9F) {
          absl::StrAppendFormat(&out, "\\u%04x", static_cast<unsigned>(cp));
        } else {
          out.append(text.data(), n);
        }
    }
    text.remove_prefix(n);
  }
  out += "\"";
  return out;
}

}  // namespace corvane::errors
