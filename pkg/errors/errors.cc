#include "pkg/errors/errors.h"

#include <cstring>
#include <string>

#include "absl/strings/cord.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"

namespace corvane::errors {

absl::Status New(absl::string_view message, absl::StatusCode code) {
  if (code == absl::StatusCode::kOk) code = absl::StatusCode::kUnknown;
  return absl::Status(code, message);
}

absl::Status Wrap(const absl::Status& cause, absl::string_view context) {
  if (cause.ok()) return cause;
  absl::Status wrapped(cause.code(), absl::StrCat(context, ": ", cause.message()));
  cause.ForEachPayload([&wrapped](absl::string_view url, const absl::Cord& value) {
    wrapped.SetPayload(url, value);
  });
  return wrapped;
}

absl::Status FromErrno(int err, absl::string_view context) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(err, buf, sizeof(buf));
  std::string message = context.empty() ? std::string(text)
                                        : absl::StrCat(context, ": ", text);
  return WithCause(absl::Status(absl::StatusCode::kUnknown, message), kErrnoCause,
                   absl::StrCat(err));
}

absl::Status WithCause(absl::Status status, absl::string_view type_url,
                       absl::string_view value) {
  if (!status.ok()) status.SetPayload(type_url, absl::Cord(value));
  return status;
}

std::optional<std::string> FindCause(const absl::Status& status,
                                     absl::string_view type_url) {
  absl::optional<absl::Cord> payload = status.GetPayload(type_url);
  if (!payload) return std::nullopt;
  return std::string(*payload);
}

namespace {

// Length of the valid UTF-8 sequence at s, or 0 when the bytes there are not
// one; sets *cp to the code point.
size_t DecodeUtf8(absl::string_view s, char32_t* cp) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  unsigned char c = b(0);
  size_t n;
  char32_t v, min;
  if (c < 0x80) { *cp = c; return 1; }
  if ((c & 0xE0) == 0xC0) { n = 2; v = c & 0x1F; min = 0x80; }
  else if ((c & 0xF0) == 0xE0) { n = 3; v = c & 0x0F; min = 0x800; }
  else if ((c & 0xF8) == 0xF0) { n = 4; v = c & 0x07; min = 0x10000; }
  else return 0;
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i) & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return n;
}

}  // namespace

std::string Quote(absl::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    char32_t cp = 0;
    size_t n = DecodeUtf8(text, &cp);
    if (n == 0) {
      absl::StrAppendFormat(&out, "\\x%02x", static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    switch (cp) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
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
