/*
 * Calls the runtime service's handlers directly in process, with no channel or listening server
 * between. Each test gets a new server holding a small manifest, so what GetManifest answers can
 * be compared before and after another call. The broker id is different: it is read back from a
 * record of the whole process, which outlives the fixture and carries over from one case to the
 * next.
 */
#include "cmd/corvane-tavrin-plugin/runtime_server.h"

#include <memory>

#include <google/protobuf/util/message_differencer.h>

#include "gtest/gtest.h"
#include "pkg/pluginsdk/runtime/plugin_host_state.h"

namespace corvane::tavrinplugin {
namespace {

namespace v1 = corvane::plugin::v1;
using google::protobuf::util::MessageDifferencer;

class RuntimeServerTest : public testing::Test {
 protected:
  RuntimeServerTest() {
    v1::PluginManifest manifest;
    manifest.set_plugin_id("community.tavrin.dezerozaz");
    manifest.set_checksum(std::string(64, 'a'));
    manifest.add_supported_platforms()->set_os("linux");
    // As start-up does: the manifest is set once it is loaded.
    server_ = std::make_unique<runtimeServer>();
    server_->SetManifest(std::make_shared<const v1::PluginManifest>(std::move(manifest)));
  }

  v1::GetManifestResponse GetManifest() {
    grpc::ServerContext context;
    v1::GetManifestRequest request;
    v1::GetManifestResponse response;
    // A helper that returns a value cannot use ASSERT, so a failed call is recorded here and the
    // test goes on with the response as it stands.
    EXPECT_TRUE(server_->GetManifest(&context, &request, &response).ok());
    return response;
  }

  std::unique_ptr<runtimeServer> server_;
};

TEST_F(RuntimeServerTest, ConfigureChangesNothingThatGetManifestShows) {
  const v1::GetManifestResponse before = GetManifest();
  EXPECT_EQ(before.manifest().plugin_id(), "community.tavrin.dezerozaz");

  v1::ConfigureRequest many;
  for (int i = 0; i < 50; ++i) {
    v1::ConfigEntry* entry = many.add_config();
    // The 25 odd values of i all repeat one key, so the request also covers duplicates.
    entry->set_key(i % 2 ? "tavrin.host" : "");
    auto& fields = *entry->mutable_value()->mutable_fields();
    fields["plugin_id"].set_string_value("replaced?");
    fields["list"].mutable_list_value()->add_values()->set_null_value({});
  }
  for (const v1::ConfigureRequest& request : {v1::ConfigureRequest(), many}) {
    grpc::ServerContext context;
    v1::ConfigureResponse response;
    ASSERT_TRUE(server_->Configure(&context, &request, &response).ok());
    EXPECT_EQ(response.ByteSizeLong(), 0u);
  }
  EXPECT_TRUE(MessageDifferencer::Equals(GetManifest(), before));
}

// What the record does with the id is PluginHostState's test; here only that
// the id of the request, or 0 without one, reaches the process's record.
TEST_F(RuntimeServerTest, BindHostBrokerHandsTheIdToTheProcessRecord) {
  v1::BindHostBrokerRequest max;
  max.set_broker_id(UINT32_MAX);
  const struct {
    const v1::BindHostBrokerRequest* request;
    uint32_t want;
  } cases[] = {{&max, UINT32_MAX}, {nullptr, 0}};
  // The order matters: the record holds UINT32_MAX when the null request arrives, so reading 0
  // afterwards proves that the call overwrote it and not that it was never set.
  for (const auto& c : cases) {
    grpc::ServerContext context;
    v1::BindHostBrokerResponse response;
    ASSERT_TRUE(server_->BindHostBroker(&context, c.request, &response).ok());
    EXPECT_EQ(response.ByteSizeLong(), 0u);
    EXPECT_EQ(pluginsdk::runtime::pluginHostState().broker_id(), c.want);
  }
}

}  // namespace
}  // namespace corvane::tavrinplugin
