// broker.h names ::plugin types as plugin::, which only resolves before
// the corvane::plugin namespace is declared.
#include "pkg/pluginframework/broker/broker.h"
// (The header under test follows.)
#include "pkg/pluginsdk/runtime/grpc_plugin.h"

#include <memory>

#include <grpcpp/create_channel.h>
#include <grpcpp/server.h>

#include "gtest/gtest.h"
#include "pkg/pluginsdk/runtime/plugin_host_state.h"

namespace corvane::pluginsdk::runtime {
namespace {

using corvane::plugin::v1::DezerOzazProvider;
using corvane::plugin::v1::Runtime;
using pluginframework::GRPCBroker;

// Answers with a fixed plugin_id, so a reply of "fake" proves that the call reached this object.
class FakeRuntime : public Runtime::Service {
  grpc::Status GetManifest(grpc::ServerContext*, const plugin::v1::GetManifestRequest*,
                           plugin::v1::GetManifestResponse* response) override {
    response->mutable_manifest()->set_plugin_id("fake");
    return grpc::Status::OK;
  }
};

// Overrides one method with a recognisable token. The generated base class answers UNIMPLEMENTED
// by default, so without the override a registered provider would look like an empty slot.
class FakeProvider : public DezerOzazProvider::Service {
  grpc::Status ListRemoteState(grpc::ServerContext*,
                               const plugin::v1::DezerOzazListRemoteStateRequest*,
                               plugin::v1::DezerOzazListRemoteStateResponse* response) override {
    response->set_next_page_token("from the fake");
    return grpc::Status::OK;
  }
};

TEST(GRPCPluginTest, RecordsTheBrokerEvenWithoutRuntime) {
  GRPCBroker broker({});
  // A non-zero id is stored first, so the 0 expected below shows that recording the broker resets
  // it.
  pluginHostState().setBrokerID(5);
  GRPCPlugin plugin(CapabilityServers{});
  grpc::ServerBuilder builder;
  EXPECT_EQ(plugin.GRPCServer(broker, builder).message(), "runtime server is required");
  EXPECT_EQ(pluginHostState().broker(), &broker);
  EXPECT_EQ(pluginHostState().broker_id(), 0u);
  // The broker is a local variable and the host state outlives the test, so the pointer is removed
  // before it dangles.
  pluginHostState().setBroker(nullptr);
}

TEST(GRPCPluginTest, RegistersRuntimeAndEverySetSlot) {
  FakeRuntime runtime;
  FakeProvider provider;
  // The second pass leaves the provider slot empty, which shows that an empty slot is skipped
  // while Runtime still serves.
  for (bool with_provider : {true, false}) {
    SCOPED_TRACE(with_provider ? "provider set" : "provider slot empty");
    GRPCBroker broker({});
    GRPCPlugin plugin(
        {.Runtime = &runtime, .DezerOzazProvider = with_provider ? &provider : nullptr});
    grpc::ServerBuilder builder;
    ASSERT_TRUE(plugin.GRPCServer(broker, builder).ok());
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    ASSERT_NE(server, nullptr);
    // Calls go through an in-process channel, so the builder needs no listening port.
    std::shared_ptr<grpc::Channel> channel = server->InProcessChannel({});

    grpc::ClientContext manifest_call;
    plugin::v1::GetManifestResponse manifest;
    ASSERT_TRUE(Runtime::NewStub(channel)->GetManifest(&manifest_call, {}, &manifest).ok());
    EXPECT_EQ(manifest.manifest().plugin_id(), "fake");

    grpc::ClientContext list_call;
    plugin::v1::DezerOzazListRemoteStateResponse list;
    grpc::Status status =
        DezerOzazProvider::NewStub(channel)->ListRemoteState(&list_call, {}, &list);
    if (with_provider) {
      EXPECT_TRUE(status.ok()) << status.error_message();
      EXPECT_EQ(list.next_page_token(), "from the fake");
    } else {
      // gRPC gives this code for a service that was never registered.
      EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    }
    server->Shutdown();
    // The broker ends with this iteration, so the shared state must let go of it first.
    pluginHostState().setBroker(nullptr);
  }
}

// Uses its own PluginHostState, so nothing needs restoring afterwards.
TEST(PluginHostStateTest, BrokerResetsTheIdAndTheLastIdWins) {
  GRPCBroker first({}), second({});
  PluginHostState state;
  EXPECT_EQ(state.broker(), nullptr);
  EXPECT_EQ(state.broker_id(), 0u);

  state.setBroker(&first);
  state.setBrokerID(7);
  state.setBrokerID(9);
  EXPECT_EQ(state.broker(), &first);
  EXPECT_EQ(state.broker_id(), 9u);
  // Zero is stored like any other id and does not leave the earlier 9 in place.
  state.setBrokerID(0);
  EXPECT_EQ(state.broker_id(), 0u);

  // An id belongs to the broker it was set for: replacing the broker drops the 3.
  state.setBrokerID(3);
  state.setBroker(&second);
  EXPECT_EQ(state.broker(), &second);
  EXPECT_EQ(state.broker_id(), 0u);
}

}  // namespace
}  // namespace corvane::pluginsdk::runtime
