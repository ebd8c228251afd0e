/*
 * Reads a request's string map into a tavrin::Config, looking up and trimming one key at a time.
 * The number and text readers share one lookup, which makes a missing key, an empty value and a
 * blank one look alike, so all three take the fallback. SettingsConfig reads the two numbers
 * before the texts, since a bad number ends the work. databaseConfig runs it before looking at the
 * password, so a bad port is reported even when the password is missing too.
 */
#include "internal/provider/config.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "absl/status/status.h"
#include "absl/strings/str_format.h"
#include "internal/provider/faults.h"
#include "pkg/errors/errors.h"
#include "pkg/unicode/unicode.h"

namespace corvane::provider {
namespace {

// An optional sign and one or more ASCII digits, nothing else; nullopt when
// the text is not of that form or the number leaves the 64-bit range.
std::optional<int64_t> ParseDecimal(absl::string_view text) {
  // from_chars takes a '-' but no '+', and nothing but digits after a sign.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // With the plus gone, from_chars would take a minus, and "+-5" would read as -5. A lone "+"
    // leaves nothing to parse.
    if (text.empty() || text.front() == '-') return std::nullopt;
  }
  int64_t value;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  // Digits followed by something else parse without an error: "5432.0" yields 5432 but stops at
  // the dot, short of the end. On an error value is unset, so it must not be read before this
  // check.
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// The result points into the map's own string, so it holds only while the map lives unchanged.
absl::string_view SettingsValue(const SettingsValues& values, absl::string_view key) {
  auto it = values.find(std::string(key));
  if (it == values.end()) return {};
  return unicode::TrimWhiteSpace(it->second);
}

std::string TextSetting(const SettingsValues& values, absl::string_view key,
                        absl::string_view fallback) {
  absl::string_view value = SettingsValue(values, key);
  return std::string(value.empty() ? fallback : value);
}

}  // namespace

absl::StatusOr<int> configInt(const SettingsValues& values, absl::string_view key, int fallback) {
  absl::string_view value = SettingsValue(values, key);
  if (value.empty()) return fallback;
  std::optional<int64_t> number = ParseDecimal(value);
  // The range is checked in 64 bits, before the cast: 4294967297 narrowed to int first could pass
  // as 1. The fallback above skips this check.
  if (!number || *number < 1 || *number > 65535) {
    return errors::New(absl::StrFormat("%s must be an integer between 1 and 65535", key),
                       absl::StatusCode::kInvalidArgument);
  }
  return static_cast<int>(*number);
}

absl::StatusOr<int64_t> configInt64(const SettingsValues& values, absl::string_view key,
                                    int64_t fallback) {
  absl::string_view value = SettingsValue(values, key);
  if (value.empty()) return fallback;
  std::optional<int64_t> number = ParseDecimal(value);
  if (!number || *number < 1) {
    return errors::New(absl::StrFormat("%s must be a positive integer", key),
                       absl::StatusCode::kInvalidArgument);
  }
  return *number;
}

absl::StatusOr<tavrin::Config> SettingsConfig(
    const corvane::plugin::v1::DezerOzazProviderConfig& config) {
  const SettingsValues& values = config.values();
  tavrin::Config out;
  absl::StatusOr<int> port = configInt(values, kPortKey, 5432);
  if (!port.ok()) return port.status();
  out.Port = *port;
  absl::StatusOr<int64_t> user_id = configInt64(values, kUserIDKey, 1);
  if (!user_id.ok()) return user_id.status();
  out.UserID = *user_id;
  out.Host = TextSetting(values, kHostKey, "tavrin-db");
  out.Database = TextSetting(values, kDatabaseKey, "tavrin");
  out.User = TextSetting(values, kUserKey, "corvane_sync");
  out.SSLMode = TextSetting(values, kSSLModeKey, "disable");
  return out;
}

absl::StatusOr<tavrin::Config> databaseConfig(
    const corvane::plugin::v1::DezerOzazProviderConfig& config, absl::string_view password) {
  absl::StatusOr<tavrin::Config> out = SettingsConfig(config);
  if (!out.ok()) return out;
  absl::string_view trimmed_password = unicode::TrimWhiteSpace(password);
  if (trimmed_password.empty()) {
    return errors::New(kNoPasswordFault, absl::StatusCode::kInvalidArgument);
  }
  // Measured after trimming, so surrounding white space cannot push a password over the limit.
  if (trimmed_password.size() > kMaxPasswordBytes) {
    return errors::New(absl::StrFormat("read-only PostgreSQL password must be at most %d bytes",
                                       kMaxPasswordBytes),
                       absl::StatusCode::kInvalidArgument);
  }
  out->Password = std::string(trimmed_password);
  return out;
}

}  // namespace corvane::provider
