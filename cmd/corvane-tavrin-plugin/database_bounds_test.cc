// The plug-in executable, launched as the host launches it, against
// database settings and servers that would hold a call without end: a
// login that demands two billion SCRAM iterations, a megabyte password, and
// more concurrent listings than the plug-in lets itself connect. Runs under
// scripts/with-postgres.
#include <algorithm>
#include <atomic>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "cmd/corvane-tavrin-plugin/testing/system_testing.h"
#include "gtest/gtest.h"
#include "internal/tavrin/connector.h"
#include "internal/tavrin/testing/testdb.h"

namespace corvane::systemtest {
namespace {

using tavrin::testing::HostileLoginServer;
using tavrin::testing::TestDatabase;

// Settings of a profile on a server that is not a tracker at all.
tavrin::Config ConfigFor(int port) {
  return {.Host = "127.0.0.1", .Port = port, .Database = "tavrin", .User = "corvane_sync",
          .Password = "secret", .SSLMode = "prefer", .UserID = 1};
}

void Report(absl::string_view what, absl::Duration took) {
  std::cout << "[ measured ] " << what << ": " << absl::FormatDuration(took) << "\n";
}

// A login whose hashing would take hours: the host's deadline ends the
// call, and the controller's Shutdown ends the process at once, although
// a worker is still hashing.
TEST(HostileDatabaseTest, ScramChallengeOfTwoBillionIterations) {
  absl::StatusOr<std::unique_ptr<HostileLoginServer>> hostile = HostileLoginServer::Start();
  ASSERT_TRUE(hostile.ok()) << hostile.status();
  const pb::DezerOzazAuthenticatedContext profile = ProfileFor(ConfigFor((*hostile)->port()));
  std::unique_ptr<Plugin> plugin = Plugin::Start();
  ASSERT_NE(plugin, nullptr);

  {
    const absl::Time start = absl::Now();
    pb::DezerOzazListRemoteStateResponse response;
    grpc::Status status = List(plugin->provider(), ListRequest(profile), &response,
                               absl::Seconds(2));
    const absl::Duration took = absl::Now() - start;
    Report("executable, SCRAM challenge of 2e9 iterations, 2 s host deadline", took);
    ExpectDeadlineOrTemporaryFault(status, response, kTemporaryMessage);
    EXPECT_LT(took, absl::Seconds(5));
    EXPECT_LE((*hostile)->challenges(), 1);
  }

  // A call with a long deadline, stuck while the login hashes.
  std::atomic<bool> ended{false};
  const int challenged = (*hostile)->challenges();
  std::thread stuck([&] {
    pb::DezerOzazListRemoteStateResponse response;
    grpc::Status status = List(plugin->provider(), ListRequest(profile), &response);
    EXPECT_FALSE(status.ok() && response.items_size() > 0);
    ended = true;
  });
  EXPECT_TRUE(Eventually([&] { return (*hostile)->challenges() == challenged + 1; },
                         absl::Seconds(20)));
  absl::SleepFor(absl::Milliseconds(200));  // well into the hashing
  EXPECT_FALSE(ended);

  const absl::Time start = absl::Now();
  absl::StatusOr<int> status = plugin->host().Shutdown(absl::Seconds(2));
  Report("executable, Shutdown with a call stuck in the SCRAM hash", absl::Now() - start);
  stuck.join();
  ASSERT_TRUE(status.ok()) << status.status() << "\nstderr:\n"
                           << plugin->host().process().Stderr();
  EXPECT_EQ(*status, 0) << plugin->host().process().Stderr();
  EXPECT_TRUE(plugin->socket_dir().Entries().empty());
}

// A megabyte password of two-byte characters would keep the login hashing
// for seconds: it is refused before anything connects.
TEST(HostileDatabaseTest, OverlongPasswordIsRefusedWithoutConnecting) {
  absl::StatusOr<std::unique_ptr<HostileLoginServer>> server = HostileLoginServer::Start();
  ASSERT_TRUE(server.ok()) << server.status();
  tavrin::Config config = ConfigFor((*server)->port());
  config.Password.clear();
  for (int i = 0; i < 512 * 1024; ++i) config.Password += "\u00E9";
  std::unique_ptr<Plugin> plugin = Plugin::Start();
  ASSERT_NE(plugin, nullptr);
  const absl::Time start = absl::Now();
  pb::DezerOzazListRemoteStateResponse response;
  ASSERT_TRUE(List(plugin->provider(), ListRequest(ProfileFor(config)), &response).ok());
  Report("executable, 1 MiB password", absl::Now() - start);
  ExpectOnlyFault(response, pb::WATCH_SYNC_FAULT_CODE_INVALID_REQUEST,
                  "read-only PostgreSQL password must be at most 1024 bytes");
  // The server never saw a login.
  absl::SleepFor(absl::Milliseconds(200));
  EXPECT_EQ((*server)->challenges(), 0);
  plugin->ExpectCleanShutdown();
}

// More concurrent listings than the plug-in's cap, against a role that
// allows more: the plug-in never holds more than its cap of the tracker's
// connections, and every call waits its turn and lists.
TEST(ConnectionCapTest, ConcurrentListingsWaitForAFreeConnection) {
  absl::StatusOr<std::unique_ptr<TestDatabase>> db = TestDatabase::Create();
  ASSERT_TRUE(db.ok()) << db.status();
  const int64_t user = (*db)->AddUser("alice");
  for (int i = 0; i < 5; ++i) (*db)->WatchMovie(user, (*db)->AddMovie(absl::StrCat(1000 + i), "M"));
  ASSERT_TRUE((*db)->Exec(absl::StrCat("ALTER ROLE ", TestDatabase::Identifier((*db)->read_only_role()),
                                       " CONNECTION LIMIT 20"))
                  .ok());
  ASSERT_TRUE(SlowDownMovieReads(**db, 0.5).ok());
  std::unique_ptr<Plugin> plugin = Plugin::Start();
  ASSERT_NE(plugin, nullptr);
  const pb::DezerOzazAuthenticatedContext profile = ProfileFor((*db)->ReadOnlyConfig(user));

  constexpr int kCalls = 3 * tavrin::kDefaultMaxConnections;
  std::atomic<int> running{kCalls};
  int most_sessions = 0;
  std::thread sampler([&] {
    while (running > 0) {
      most_sessions = std::max(most_sessions, SessionsOfReadOnlyRole(**db));
      absl::SleepFor(absl::Milliseconds(20));
    }
  });
  std::vector<pb::DezerOzazListRemoteStateResponse> responses(kCalls);
  std::vector<grpc::Status> statuses(kCalls);
  {
    std::vector<std::thread> calls;
    for (int i = 0; i < kCalls; ++i) {
      calls.emplace_back([&, i] {
        statuses[i] = List(plugin->provider(), ListRequest(profile), &responses[i]);
        --running;
      });
    }
    for (std::thread& call : calls) call.join();
  }
  sampler.join();
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(statuses[i].ok()) << statuses[i].error_message();
    EXPECT_FALSE(responses[i].has_fault()) << responses[i].ShortDebugString();
    EXPECT_EQ(responses[i].items_size(), 5);
  }
  EXPECT_LE(most_sessions, tavrin::kDefaultMaxConnections);
  EXPECT_GT(most_sessions, 1) << "the calls never overlapped";
  plugin->ExpectCleanShutdown();
}

}  // namespace
}  // namespace corvane::systemtest
