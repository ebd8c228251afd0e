#include "internal/provider/page_token.h"

#include <charconv>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "nlohmann/json.hpp"
#include "pkg/errors/errors.h"
#include "pkg/unicode/unicode.h"

namespace corvane::provider {
namespace {

constexpr absl::string_view kTokenInvalid = "page token is invalid";
constexpr absl::string_view kCutoffInvalid = "page token cutoff is invalid";

absl::Status TokenInvalid() {
  return errors::New(kTokenInvalid, absl::StatusCode::kInvalidArgument);
}

absl::Time TruncateToNanoseconds(absl::Time t) {
  return absl::UnixEpoch() + absl::Floor(t - absl::UnixEpoch(), absl::Nanoseconds(1));
}

// absl's reader skips blanks and '=' padding; the token admits neither.
bool IsUnpaddedBase64Url(absl::string_view text) {
  if (text.size() % 4 == 1) return false;
  for (char c : text) {
    if (!absl::ascii_isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') {
      return false;
    }
  }
  return true;
}

// Whether `text` has the shape 2006-01-02T15:04:05[.frac](Z|+hh:mm|-hh:mm).
// absl::ParseTime alone would also take blanks around it, one-digit fields,
// longer years and offsets without a colon; it checks the ranges.
bool HasRfc3339Shape(absl::string_view text) {
  constexpr absl::string_view kDateTime = "dddd-dd-ddTdd:dd:dd";
  if (text.size() < kDateTime.size()) return false;
  auto matches = [](absl::string_view pattern, absl::string_view part) {
    for (size_t i = 0; i < pattern.size(); ++i) {
      char c = part[i];
      bool ok = pattern[i] == 'd'   ? absl::ascii_isdigit(static_cast<unsigned char>(c))
                : pattern[i] == 'T' ? (c == 'T' || c == 't')
                                    : c == pattern[i];
      if (!ok) return false;
    }
    return true;
  };
  if (!matches(kDateTime, text)) return false;
  text.remove_prefix(kDateTime.size());
  if (!text.empty() && text.front() == '.') {
    text.remove_prefix(1);
    size_t digits = 0;
    while (digits < text.size() && absl::ascii_isdigit(static_cast<unsigned char>(text[digits]))) {
      ++digits;
    }
    if (digits == 0) return false;
    text.remove_prefix(digits);
  }
  if (text == "Z" || text == "z") return true;
  return text.size() == 6 && (text[0] == '+' || text[0] == '-') && matches("dd:dd", text.substr(1));
}

std::optional<Instant> ParseInstant(absl::string_view text) {
  if (!HasRfc3339Shape(text)) return std::nullopt;
  absl::Time time;
  std::string error;
  if (!absl::ParseTime(absl::RFC3339_full, text, &time, &error)) return std::nullopt;
  Instant instant{TruncateToNanoseconds(time), 0};
  char last = text.back();
  if (last != 'Z' && last != 'z') {
    // The shape is checked: a sign, two digits, ':', two digits.
    absl::string_view offset = text.substr(text.size() - 6);
    int hours = 0, minutes = 0;
    std::from_chars(offset.data() + 1, offset.data() + 3, hours);
    std::from_chars(offset.data() + 4, offset.data() + 6, minutes);
    const int seconds = hours * 3600 + minutes * 60;
    instant.utc_offset_seconds = offset[0] == '-' ? -seconds : seconds;
  }
  return instant;
}

// The year of the instant on the calendar of its own offset.
absl::civil_year_t LocalYear(const Instant& instant) {
  return absl::ToCivilYear(instant.time, absl::FixedTimeZone(instant.utc_offset_seconds)).year();
}

// 0001-01-01T00:00:00Z: what a token without a cutoff leaves.
absl::Time ZeroInstant() {
  return absl::FromCivil(absl::CivilSecond(1, 1, 1, 0, 0, 0), absl::UTCTimeZone());
}

// The deepest nesting a token is read to. A token the provider writes is one
// object of two strings; members it ignores may hold a little structure.
constexpr int kMaxDepth = 16;

// What a member of the token's object held last (a repeated member counts
// as written last, as in a parsed document).
struct Member {
  enum class Kind { kAbsent, kNull, kString, kOther } kind = Kind::kAbsent;
  std::string text;  // for kString
};

// Reads the two members of a token's object as the parser meets them,
// building no document: memory stays within the token's length, and a
// nesting deeper than kMaxDepth ends the read at once. Only strict JSON
// gets through (the parser's own checks: UTF-8 in strings, nothing after
// the object).
class TokenReader {
 public:
  using Json = nlohmann::json;

  Member cutoff, after;

  bool null() { return Value(Member::Kind::kNull); }
  bool boolean(bool) { return Value(Member::Kind::kOther); }
  bool number_integer(Json::number_integer_t) { return Value(Member::Kind::kOther); }
  bool number_unsigned(Json::number_unsigned_t) { return Value(Member::Kind::kOther); }
  bool number_float(Json::number_float_t, const std::string&) {
    return Value(Member::Kind::kOther);
  }
  bool binary(Json::binary_t&) { return false; }  // no such thing in JSON text
  bool string(std::string& value) {
    if (Member* m = Top(); m != nullptr) {
      m->kind = Member::Kind::kString;
      m->text = std::move(value);
    }
    return depth_ > 0;  // a bare string is no token
  }
  bool start_object(std::size_t) { return Open(); }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) {
    // An array is never the token itself.
    return depth_ > 0 && Open();
  }
  bool end_array() { return Close(); }
  bool key(std::string& name) {
    if (depth_ == 1) {
      member_ = name == "cutoff" ? &cutoff : name == "after" ? &after : nullptr;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  // The member whose value the parser is at, when it is one of the two.
  Member* Top() const { return depth_ == 1 ? member_ : nullptr; }
  bool Value(Member::Kind kind) {
    if (Member* m = Top(); m != nullptr) m->kind = kind;
    return depth_ > 0;  // a bare value is no token
  }
  // An object or array: as a member's value, neither a string nor null.
  bool Open() {
    if (Member* m = Top(); m != nullptr) m->kind = Member::Kind::kOther;
    return ++depth_ <= kMaxDepth;
  }
  bool Close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  Member* member_ = nullptr;  // set by each key at the top level
};

// The member's text, nullopt when it is absent or null, or an error when it
// holds anything but a string.
absl::StatusOr<std::optional<std::string>> StringMember(Member& member) {
  switch (member.kind) {
    case Member::Kind::kAbsent:
    case Member::Kind::kNull:
      return std::nullopt;
    case Member::Kind::kString:
      return std::move(member.text);
    case Member::Kind::kOther:
      break;
  }
  return TokenInvalid();
}

}  // namespace

std::string FormatInstant(const Instant& instant) {
  absl::TimeZone zone = absl::FixedTimeZone(instant.utc_offset_seconds);
  absl::Time time = TruncateToNanoseconds(instant.time);
  return absl::StrCat(absl::StrFormat("%04d", LocalYear(instant)),
                      absl::FormatTime("-%m-%dT%H:%M:%E*S", time, zone),
                      instant.utc_offset_seconds == 0 ? "Z" : absl::FormatTime("%Ez", time, zone));
}

absl::StatusOr<std::string> encodePageToken(const Instant& cutoff, absl::string_view after) {
  absl::civil_year_t year = LocalYear(cutoff);
  if (year < 0 || year > 9999) {
    return errors::New(absl::StrFormat("cutoff year %d cannot be written", year),
                       absl::StatusCode::kInvalidArgument);
  }
  nlohmann::ordered_json object;
  object["cutoff"] = FormatInstant(cutoff);
  object["after"] = std::string(after);
  std::string json;
  try {
    json = object.dump();
  } catch (const nlohmann::json::exception&) {
    return errors::New("page key is not valid UTF-8", absl::StatusCode::kInvalidArgument);
  }
  std::string token = absl::WebSafeBase64Escape(json);
  if (token.size() > kMaxPageTokenBytes) {
    return errors::New("page key is too long for a page token", absl::StatusCode::kInvalidArgument);
  }
  return token;
}

absl::StatusOr<pageToken> decodePageToken(absl::string_view text, absl::Time now) {
  text = unicode::TrimWhiteSpace(text);
  // Judged by its length before anything is decoded: a token the provider
  // writes is far shorter, and nothing longer is worth reading.
  if (text.size() > kMaxPageTokenBytes) return TokenInvalid();
  std::string json;
  if (!IsUnpaddedBase64Url(text) || !absl::WebSafeBase64Unescape(text, &json)) {
    return TokenInvalid();
  }
  TokenReader reader;
  if (!nlohmann::json::sax_parse(json, &reader)) return TokenInvalid();

  absl::StatusOr<std::optional<std::string>> cutoff_text = StringMember(reader.cutoff);
  if (!cutoff_text.ok()) return cutoff_text.status();
  absl::StatusOr<std::optional<std::string>> after = StringMember(reader.after);
  if (!after.ok()) return after.status();

  pageToken token{Instant{ZeroInstant(), 0}, after->value_or("")};
  if (cutoff_text->has_value()) {
    std::optional<Instant> cutoff = ParseInstant(**cutoff_text);
    if (!cutoff) return TokenInvalid();
    token.Cutoff = *cutoff;
  }
  // A NUL would end the key where the database reads it as a parameter, so
  // the listing would resume after a shorter key than the token names.
  if (token.Cutoff.time == ZeroInstant() || unicode::TrimWhiteSpace(token.After).empty() ||
      absl::StrContains(token.After, '\0')) {
    return TokenInvalid();
  }
  if (token.Cutoff.time > now + kMaxCutoffAhead) {
    return errors::New(kCutoffInvalid, absl::StatusCode::kInvalidArgument);
  }
  return token;
}

}  // namespace corvane::provider
