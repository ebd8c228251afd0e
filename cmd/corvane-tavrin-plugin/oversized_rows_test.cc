// The plug-in executable, launched as the host launches it, against servers
// that answer every statement with a row of two 64 MiB fields, as a tracker
// whose media_id column holds a huge text would: each call ends with the
// temporary fault in a well-formed answer after a small part of the row has
// arrived, alone or eight at once, and the plug-in goes on serving.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "cmd/corvane-tavrin-plugin/testing/system_testing.h"
#include "gtest/gtest.h"
#include "internal/tavrin/testing/fake_server.h"
#include "internal/tavrin/testing/oversized_row_server.h"

namespace corvane::systemtest {
namespace {

using tavrin::testing::FakeServerConfig;
using tavrin::testing::OversizedRowServer;

constexpr size_t kFieldBytes = size_t{64} << 20;

// What the plug-in may take of a row before it hangs up: far less than the
// row, the socket buffers of both sides included.
void ExpectHungUpEarly(const OversizedRowServer& server) {
  EXPECT_EQ(server.rows_sent(), 0);
  EXPECT_LT(server.most_row_bytes_taken(), static_cast<int64_t>(server.row_bytes() / 4))
      << "of " << server.row_bytes();
}

TEST(OversizedRowsTest, EachCallEndsWithTheTemporaryFault) {
  absl::StatusOr<std::unique_ptr<OversizedRowServer>> server =
      OversizedRowServer::Start(kFieldBytes);
  ASSERT_TRUE(server.ok()) << server.status();
  const pb::DezerOzazAuthenticatedContext profile = ProfileFor(FakeServerConfig((*server)->port()));
  std::unique_ptr<Plugin> plugin = Plugin::Start();
  ASSERT_NE(plugin, nullptr);

  {
    SCOPED_TRACE("a page");
    pb::DezerOzazListRemoteStateResponse response;
    const grpc::Status status = List(plugin->provider(), ListRequest(profile), &response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    ExpectOnlyFault(response, pb::WATCH_SYNC_FAULT_CODE_TEMPORARY, kTemporaryMessage);
  }
  {
    SCOPED_TRACE("the schema check of a profile being connected");
    grpc::ClientContext context;
    context.set_deadline(absl::ToChronoTime(absl::Now() + absl::Seconds(60)));
    pb::DezerOzazExchangeAPIKeyRequest request;
    request.set_capability_id("tavrin");
    *request.mutable_provider_config() = profile.provider_config();
    request.set_api_key(profile.credentials().access_token());
    pb::DezerOzazCredentialResponse response;
    const grpc::Status status = plugin->provider().ExchangeAPIKey(&context, request, &response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    ExpectOnlyFault(response, pb::WATCH_SYNC_FAULT_CODE_TEMPORARY, kTemporaryMessage);
  }
  ExpectHungUpEarly(**server);
  plugin->ExpectCleanShutdown();
}

// Eight listings at once, each against a server of its own, so that every
// row arrives at the same time.
TEST(OversizedRowsTest, ConcurrentListingsEachEndAlone) {
  constexpr int kListings = 8;
  std::vector<std::unique_ptr<OversizedRowServer>> servers;
  for (int i = 0; i < kListings; ++i) {
    absl::StatusOr<std::unique_ptr<OversizedRowServer>> server =
        OversizedRowServer::Start(kFieldBytes);
    ASSERT_TRUE(server.ok()) << server.status();
    servers.push_back(*std::move(server));
  }
  std::unique_ptr<Plugin> plugin = Plugin::Start();
  ASSERT_NE(plugin, nullptr);

  std::vector<grpc::Status> statuses(kListings);
  std::vector<pb::DezerOzazListRemoteStateResponse> responses(kListings);
  {
    std::vector<std::thread> calls;
    for (int i = 0; i < kListings; ++i) {
      calls.emplace_back([&, i] {
        statuses[i] =
            List(plugin->provider(), ListRequest(ProfileFor(FakeServerConfig(servers[i]->port()))),
                 &responses[i]);
      });
    }
    for (std::thread& call : calls) call.join();
  }
  for (int i = 0; i < kListings; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(statuses[i].ok()) << statuses[i].error_message();
    ExpectOnlyFault(responses[i], pb::WATCH_SYNC_FAULT_CODE_TEMPORARY, kTemporaryMessage);
    ExpectHungUpEarly(*servers[i]);
  }
  plugin->ExpectCleanShutdown();
}

}  // namespace
}  // namespace corvane::systemtest
