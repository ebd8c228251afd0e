#include "cmd/corvane-tavrin-plugin/builtin_manifest.h"

#include <fstream>
#include <sstream>
#include <string>

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>

#include "gtest/gtest.h"
#include "pkg/pluginsdk/manifest/json.h"
#include "pkg/pluginsdk/manifest/validate.h"

namespace corvane::tavrinplugin {
namespace {

namespace v1 = corvane::plugin::v1;

// The manifest the document must decode to, field for field.
constexpr char kExpected[] = R"pb(
  plugin_id: "community.tavrin.dezerozaz"
  version: "0.2.0"
  corvane_api_version: "v1"
  capabilities {
    type: "watch_sync_provider.v1"
    id: "tavrin"
    display_name: "Tavrin"
    description: "Read-only watched-state import from Tavrin PostgreSQL."
    watch_sync_provider {
      auth_methods: WATCH_SYNC_AUTH_METHOD_API_KEY
      import_watched: true
      supported_media_types: [ WATCH_SYNC_MEDIA_TYPE_MOVIE, WATCH_SYNC_MEDIA_TYPE_EPISODE ]
      external_id_namespaces: "tmdb"
      max_batch_size: 100
    }
  }
  global_config_schema {
    key: "tavrin"
    title: "Tavrin PostgreSQL"
    description: "Connection settings for the read-only corvane_sync role. The password is entered later when connecting a Corvane profile."
    json_schema: '{"type":"object","additionalProperties":false,"properties":{'
                 '"host":{"type":"string","title":"Host","default":"tavrin-db"},'
                 '"port":{"type":"integer","title":"Port","minimum":1,"maximum":65535,"default":5432},'
                 '"database":{"type":"string","title":"Database","default":"tavrin"},'
                 '"user":{"type":"string","title":"Read-only database user","default":"corvane_sync"},'
                 '"sslmode":{"type":"string","title":"SSL mode","enum":["disable","require","verify-ca","verify-full"],"default":"disable"},'
                 '"user_id":{"type":"integer","title":"Tavrin user ID","minimum":1,"default":1}},'
                 '"required":["host","port","database","user","sslmode","user_id"]}'
    required: true
  }
  presentation {
    display_name: "Tavrin Watch Sync"
    summary: "Imports watched movies, episodes, play counts, and watch dates from Tavrin."
    description_markdown: "A read-only Tavrin watch-sync provider for Corvane. Tavrin remains authoritative and the plugin never writes to its database."
    setup_markdown: "Connect the Corvane container to Tavrin\'s Docker network, configure the database address and Tavrin user ID, then connect the provider using the read-only PostgreSQL role password."
  }
)pb";

TEST(BuiltinManifestTest, EmbedsTheSourceFileByteForByte) {
  std::ifstream file(CORVANE_MANIFEST_JSON, std::ios::binary);
  ASSERT_TRUE(file) << CORVANE_MANIFEST_JSON;
  std::stringstream bytes;
  bytes << file.rdbuf();
  EXPECT_EQ(BuiltinManifestDocument(), bytes.str());
}

TEST(BuiltinManifestTest, DecodesToTheSpecifiedManifestAndPassesValidation) {
  absl::StatusOr<v1::PluginManifest> decoded =
      pluginsdk::manifest::decode(BuiltinManifestDocument());
  ASSERT_TRUE(decoded.ok()) << decoded.status();
  v1::PluginManifest expected;
  ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(kExpected, &expected));
  std::string diff;
  google::protobuf::util::MessageDifferencer differ;
  differ.ReportDifferencesToString(&diff);
  EXPECT_TRUE(differ.Compare(expected, *decoded)) << diff;
  EXPECT_TRUE(pluginsdk::manifest::Validate(&*decoded).ok());
}

}  // namespace
}  // namespace corvane::tavrinplugin
