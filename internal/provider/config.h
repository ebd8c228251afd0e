// The provider's settings: the administrator's values sent with every
// request, and the read-only role's password, read into a tavrin::Config.
//
// Every value is trimmed of Unicode white space before use; integers follow a
// strict decimal grammar. Errors carry a message fit to show to a user (it
// names the settings key, never the value). Pure functions, thread-safe.
#ifndef CORVANE_INTERNAL_PROVIDER_CONFIG_H_
#define CORVANE_INTERNAL_PROVIDER_CONFIG_H_

#include <cstddef>
#include <cstdint>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "corvane/plugin/v1/watch_sync_provider.pb.h"
#include "google/protobuf/map.h"
#include "internal/tavrin/config.h"

namespace corvane::provider {

using SettingsValues = google::protobuf::Map<std::string, std::string>;

inline constexpr absl::string_view kHostKey = "tavrin.host";
inline constexpr absl::string_view kPortKey = "tavrin.port";
inline constexpr absl::string_view kDatabaseKey = "tavrin.database";
inline constexpr absl::string_view kUserKey = "tavrin.user";
inline constexpr absl::string_view kSSLModeKey = "tavrin.sslmode";
inline constexpr absl::string_view kUserIDKey = "tavrin.user_id";

// The longest password taken, in bytes of UTF-8 after trimming. The login
// hashes the password once per SCRAM iteration (4,096 by default), and a
// password longer than the hash's 64-byte block is hashed whole each time:
// a megabyte takes about ten seconds of a core. 1,024 bytes is many times
// what a password manager generates and costs a few milliseconds at most.
inline constexpr size_t kMaxPasswordBytes = 1024;

// The settings of one request and the password in a Config. Checks, in this
// order, the port, the user id and the password (present, at most
// kMaxPasswordBytes), and fails with the first broken rule
// (InvalidArgument, message fit for a fault). The password is
// trimmed; empty host, database, user and sslmode take their defaults. An
// absent provider config reads as the default (empty) message.
absl::StatusOr<tavrin::Config> databaseConfig(
    const corvane::plugin::v1::DezerOzazProviderConfig& config, absl::string_view password);

// databaseConfig without the password (left empty): the port and the user id
// checked, the rest trimmed and defaulted. For those who show or use the
// settings before there is a password, so that they read them as the
// provider does.
absl::StatusOr<tavrin::Config> SettingsConfig(
    const corvane::plugin::v1::DezerOzazProviderConfig& config);

// The trimmed value of `key` as an integer from 1 to 65535, or `fallback`
// when it is empty. Fails with "<key> must be an integer between 1 and 65535".
absl::StatusOr<int> configInt(const SettingsValues& values, absl::string_view key, int fallback);

// The trimmed value of `key` as a 64-bit integer of at least 1, or
// `fallback` when it is empty. Fails with "<key> must be a positive integer".
absl::StatusOr<int64_t> configInt64(const SettingsValues& values, absl::string_view key,
                                    int64_t fallback);

}  // namespace corvane::provider

#endif  // CORVANE_INTERNAL_PROVIDER_CONFIG_H_
