#include "cmd/corvane-tavrin-plugin/builtin_manifest.h"

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "gtest/gtest.h"
#include "internal/provider/config.h"
#include "internal/provider/provider.h"
#include "pkg/pluginsdk/manifest/json.h"
#include "pkg/pluginsdk/manifest/validate.h"

namespace corvane::tavrinplugin {
namespace {

namespace v1 = corvane::plugin::v1;

// The document is edited by hand; these are the ties to the code that it
// must keep, not a second copy of it.
class BuiltinManifestTest : public testing::Test {
 protected:
  void SetUp() override {
    absl::StatusOr<v1::PluginManifest> decoded =
        pluginsdk::manifest::decode(BuiltinManifestDocument());
    ASSERT_TRUE(decoded.ok()) << decoded.status();
    manifest_ = *std::move(decoded);
  }

  v1::PluginManifest manifest_;
};

TEST_F(BuiltinManifestTest, EmbedsTheSourceFileByteForByte) {
  std::ifstream file(CORVANE_MANIFEST_JSON, std::ios::binary);
  ASSERT_TRUE(file) << CORVANE_MANIFEST_JSON;
  std::stringstream bytes;
  bytes << file.rdbuf();
  EXPECT_EQ(BuiltinManifestDocument(), bytes.str());
}

TEST_F(BuiltinManifestTest, PassesValidation) {
  absl::Status status = pluginsdk::manifest::Validate(&manifest_);
  EXPECT_TRUE(status.ok()) << status;
}

// One watch-sync capability under the id the provider serves, offering the
// import of watched state and nothing the provider refuses.
TEST_F(BuiltinManifestTest, DeclaresTheProvidersCapability) {
  ASSERT_EQ(manifest_.capabilities_size(), 1);
  const v1::CapabilityDescriptor& capability = manifest_.capabilities(0);
  EXPECT_EQ(capability.type(), "watch_sync_provider.v1");
  EXPECT_EQ(capability.id(), provider::kCapabilityID);
  const v1::DezerOzazProviderDescriptor& d = capability.watch_sync_provider();
  EXPECT_TRUE(d.import_watched());
  EXPECT_FALSE(d.export_watched() || d.export_unwatched() || d.export_favorites() ||
               d.remove_favorites() || d.export_watchlist() || d.remove_watchlist() ||
               d.scrobble_playback());
}

// The settings form declares exactly the keys the provider reads, all
// required, and its defaults are what the provider uses for an empty value.
TEST_F(BuiltinManifestTest, SettingsAreTheProvidersKeysWithItsDefaults) {
  std::map<std::string, nlohmann::json> defaults;
  std::set<std::string> required;
  for (const v1::ConfigSchema& group : manifest_.global_config_schema()) {
    nlohmann::json schema = nlohmann::json::parse(group.json_schema());
    for (const auto& [name, property] : schema.at("properties").items()) {
      defaults[group.key() + "." + name] = property.value("default", nlohmann::json());
    }
    for (const std::string& name : schema.value("required", std::set<std::string>())) {
      required.insert(group.key() + "." + name);
    }
  }
  const std::set<std::string> keys = {
      std::string(provider::kHostKey),     std::string(provider::kPortKey),
      std::string(provider::kDatabaseKey), std::string(provider::kUserKey),
      std::string(provider::kSSLModeKey),  std::string(provider::kUserIDKey)};
  std::set<std::string> declared;
  for (const auto& [key, value] : defaults) declared.insert(key);
  EXPECT_EQ(declared, keys);
  EXPECT_EQ(required, keys);

  absl::StatusOr<tavrin::Config> config =
      provider::databaseConfig(v1::DezerOzazProviderConfig(), "password");
  ASSERT_TRUE(config.ok()) << config.status();
  const std::map<std::string, nlohmann::json> used = {
      {std::string(provider::kHostKey), config->Host},
      {std::string(provider::kPortKey), config->Port},
      {std::string(provider::kDatabaseKey), config->Database},
      {std::string(provider::kUserKey), config->User},
      {std::string(provider::kSSLModeKey), config->SSLMode},
      {std::string(provider::kUserIDKey), config->UserID},
  };
  EXPECT_EQ(defaults, used);
}

}  // namespace
}  // namespace corvane::tavrinplugin
