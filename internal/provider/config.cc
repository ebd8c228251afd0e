#include "internal/provider/config.h"

#include <limits>
#include <optional>
#include <string>

#include "absl/status/status.h"
#include "absl/strings/str_format.h"
#include "pkg/unicode/unicode.h"

namespace corvane::provider {
namespace {

// An optional sign and one or more ASCII digits, nothing else; nullopt when
// the text is not of that form or the number leaves the 64-bit range.
std::optional<int64_t> parseDecimal(absl::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate towards the negative end, which holds one more value.
  int64_t value = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == kMin) return std::nullopt;
    value = -value;
  }
  return value;
}

absl::string_view settingsValue(const SettingsValues& values,
                                absl::string_view key) {
  auto it = values.find(std::string(key));
  if (it == values.end()) return {};
  return trimSpace(it->second);
}

std::string textSetting(const SettingsValues& values, absl::string_view key,
                        absl::string_view fallback) {
  absl::string_view value = settingsValue(values, key);
  return std::string(value.empty() ? fallback : value);
}

}  // namespace

absl::string_view trimSpace(absl::string_view text) {
  return unicode::TrimWhiteSpace(text);
}

absl::StatusOr<int> configInt(const SettingsValues& values, absl::string_view key,
                              int fallback) {
  absl::string_view value = settingsValue(values, key);
  if (value.empty()) return fallback;
  std::optional<int64_t> number = parseDecimal(value);
  if (!number || *number < 1 || *number > 65535) {
    return absl::InvalidArgumentError(
        absl::StrFormat("%s must be an integer between 1 and 65535", key));
  }
  return static_cast<int>(*number);
}

absl::StatusOr<int64_t> configInt64(const SettingsValues& values,
                                    absl::string_view key, int64_t fallback) {
  absl::string_view value = settingsValue(values, key);
  if (value.empty()) return fallback;
  std::optional<int64_t> number = parseDecimal(value);
  if (!number || *number < 1) {
    return absl::InvalidArgumentError(
        absl::StrFormat("%s must be a positive integer", key));
  }
  return *number;
}

absl::StatusOr<tavrin::Config> databaseConfig(
    const corvane::plugin::v1::DezerOzazProviderConfig& config,
    absl::string_view password) {
  const SettingsValues& values = config.values();
  tavrin::Config out;
  absl::StatusOr<int> port = configInt(values, kPortKey, 5432);
  if (!port.ok()) return port.status();
  out.Port = *port;
  absl::StatusOr<int64_t> user_id = configInt64(values, kUserIDKey, 1);
  if (!user_id.ok()) return user_id.status();
  out.UserID = *user_id;
  absl::string_view trimmed_password = trimSpace(password);
  if (trimmed_password.empty()) {
    return absl::InvalidArgumentError("read-only PostgreSQL password is required");
  }
  if (trimmed_password.size() > kMaxPasswordBytes) {
    return absl::InvalidArgumentError(absl::StrFormat(
        "read-only PostgreSQL password must be at most %d bytes", kMaxPasswordBytes));
  }
  out.Password = std::string(trimmed_password);
  out.Host = textSetting(values, kHostKey, "tavrin-db");
  out.Database = textSetting(values, kDatabaseKey, "tavrin");
  out.User = textSetting(values, kUserKey, "corvane_sync");
  out.SSLMode = textSetting(values, kSSLModeKey, "disable");
  return out;
}

}  // namespace corvane::provider
