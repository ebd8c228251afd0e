// Test and benchmark support: what the host sends for a profile connected
// with a given configuration. Free of any test framework, so that
// benchmarks use it too.
#ifndef CORVANE_INTERNAL_PROVIDER_TESTING_PROFILE_H_
#define CORVANE_INTERNAL_PROVIDER_TESTING_PROFILE_H_

#include "absl/strings/str_cat.h"
#include "corvane/plugin/v1/watch_sync_provider.pb.h"
#include "internal/tavrin/config.h"

namespace corvane::provider::testing {

// The settings the host sends for a profile connected with `config`, and
// the profile with its stored credential, the password.
inline plugin::v1::DezerOzazProviderConfig SettingsFor(const tavrin::Config& config) {
  plugin::v1::DezerOzazProviderConfig settings;
  auto& values = *settings.mutable_values();
  values["tavrin.host"] = config.Host;
  values["tavrin.port"] = absl::StrCat(config.Port);
  values["tavrin.database"] = config.Database;
  values["tavrin.user"] = config.User;
  values["tavrin.sslmode"] = config.SSLMode;
  values["tavrin.user_id"] = absl::StrCat(config.UserID);
  return settings;
}

inline plugin::v1::DezerOzazAuthenticatedContext ProfileFor(const tavrin::Config& config) {
  plugin::v1::DezerOzazAuthenticatedContext profile;
  profile.set_capability_id("tavrin");
  *profile.mutable_provider_config() = SettingsFor(config);
  profile.mutable_credentials()->set_access_token(config.Password);
  return profile;
}

}  // namespace corvane::provider::testing

#endif  // CORVANE_INTERNAL_PROVIDER_TESTING_PROFILE_H_
