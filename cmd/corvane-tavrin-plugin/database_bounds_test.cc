// The plug-in executable, launched as the host launches it, against
// database settings and servers that would hold a call without end: a
// login that demands two billion SCRAM iterations, a megabyte password, and
// more concurrent listings than the plug-in lets itself connect; and
// serving one profile on the real PostgreSQL while other profiles point it
// at servers that would starve, block or stall it (logins that demand
// hours of hashing, a server that floods the login with notices while
// nobody reads the plug-in's standard streams). Runs under
// scripts/with-postgres.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "cmd/corvane-tavrin-plugin/testing/system_testing.h"
#include "gtest/gtest.h"
#include "internal/tavrin/connector.h"
#include "internal/tavrin/testing/notice_flood_server.h"
#include "internal/tavrin/testing/testdb.h"

namespace corvane::systemtest {
namespace {

using tavrin::testing::HostileLoginServer;
using tavrin::testing::NoticeFloodServer;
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

  constexpr int kCalls = 3 * tavrin::kMaxConnectionsPerServer;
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
  EXPECT_LE(most_sessions, tavrin::kMaxConnectionsPerServer);
  EXPECT_GT(most_sessions, 1) << "the calls never overlapped";
  plugin->ExpectCleanShutdown();
}

// User and system CPU time that process `pid` has used so far.
absl::Duration CpuTimeOf(pid_t pid) {
  std::ifstream file(absl::StrCat("/proc/", pid, "/stat"));
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Fields after the command's closing parenthesis, from the third on:
  // utime and stime are the 14th and 15th.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i < 14; ++i) fields >> field;
  int64_t user = 0, system = 0;
  fields >> user >> system;
  return absl::Seconds(static_cast<double>(user + system) / sysconf(_SC_CLK_TCK));
}

class HostileServersTest : public tavrin::testing::TavrinDatabaseTest {
 protected:
  void SetUp() override {
    TavrinDatabaseTest::SetUp();
    const int64_t user = db().AddUser("alice");
    for (int i = 0; i < 5; ++i) db().WatchMovie(user, db().AddMovie(absl::StrCat(1000 + i), "M"));
    good_ = ProfileFor(db().ReadOnlyConfig(user));
  }

  // The good profile is proven and listed as usual; how long both took.
  absl::Duration ExpectGoodProfileServed(Plugin& plugin) {
    const absl::Time start = absl::Now();
    grpc::ClientContext context;
    context.set_deadline(absl::ToChronoTime(start + absl::Seconds(30)));
    pb::DezerOzazExchangeAPIKeyRequest exchange;
    exchange.set_capability_id("tavrin");
    *exchange.mutable_provider_config() = good_.provider_config();
    exchange.set_api_key(good_.credentials().access_token());
    pb::DezerOzazCredentialResponse credential;
    const grpc::Status exchanged = plugin.provider().ExchangeAPIKey(&context, exchange, &credential);
    EXPECT_TRUE(exchanged.ok()) << exchanged.error_message();
    EXPECT_FALSE(credential.has_fault()) << credential.fault().ShortDebugString();

    pb::DezerOzazListRemoteStateResponse page;
    const grpc::Status listed =
        List(plugin.provider(), ListRequest(good_), &page, absl::Seconds(30));
    EXPECT_TRUE(listed.ok()) << listed.error_message();
    EXPECT_FALSE(page.has_fault()) << page.fault().ShortDebugString();
    EXPECT_EQ(page.items_size(), 5);
    return absl::Now() - start;
  }

  pb::DezerOzazAuthenticatedContext good_;
};

// Sixteen callers keep asking a server whose logins demand two billion
// SCRAM iterations, each leaving after a second. Meanwhile another profile
// is answered well within its deadline; once they have stopped, the
// plug-in does not go on hashing for them.
TEST_F(HostileServersTest, HostileLoginsComeAndGoWhileAnotherProfileIsServed) {
  absl::StatusOr<std::unique_ptr<HostileLoginServer>> hostile = HostileLoginServer::Start();
  ASSERT_TRUE(hostile.ok()) << hostile.status();
  const pb::DezerOzazAuthenticatedContext bad = ProfileFor(ConfigFor((*hostile)->port()));
  std::unique_ptr<Plugin> plugin = Plugin::Start();
  ASSERT_NE(plugin, nullptr);

  constexpr int kHostileCallers = 16;
  std::atomic<bool> churning{true};
  std::vector<std::thread> callers;
  for (int i = 0; i < kHostileCallers; ++i) {
    callers.emplace_back([&] {
      while (churning) {
        pb::DezerOzazListRemoteStateResponse response;
        grpc::Status status =
            List(plugin->provider(), ListRequest(bad), &response, absl::Seconds(1));
        EXPECT_FALSE(status.ok() && response.items_size() > 0);
      }
    });
  }
  EXPECT_TRUE(Eventually([&] { return (*hostile)->challenges() >= kHostileCallers; },
                         absl::Seconds(30)));
  const absl::Duration served = ExpectGoodProfileServed(*plugin);
  Report("executable, another profile proven and listed while 16 hostile logins come and go",
         served);
  EXPECT_LT(served, absl::Seconds(15));
  churning = false;
  for (std::thread& caller : callers) caller.join();

  // What the plug-in spends once every hostile caller has gone.
  absl::SleepFor(absl::Milliseconds(500));
  const absl::Duration before = CpuTimeOf(plugin->pid());
  absl::SleepFor(absl::Seconds(3));
  const absl::Duration spent = CpuTimeOf(plugin->pid()) - before;
  Report("executable, CPU over 3 s after the hostile callers have gone", spent);
  EXPECT_LT(spent, absl::Milliseconds(1500));
  plugin->ExpectCleanShutdown();
}

// A server that sends 320 KB of notices with every login, while the host
// never reads the standard-stream relay: each login ends as soon as the
// server hangs up, and nothing stays stuck writing into the relay's pipe.
TEST_F(HostileServersTest, NoticeFloodDoesNotBlockThePlugin) {
  absl::StatusOr<std::unique_ptr<NoticeFloodServer>> chatty = NoticeFloodServer::Start(320 << 10);
  ASSERT_TRUE(chatty.ok()) << chatty.status();
  const pb::DezerOzazAuthenticatedContext flooding = ProfileFor(ConfigFor((*chatty)->port()));
  std::unique_ptr<Plugin> plugin = Plugin::Start();
  ASSERT_NE(plugin, nullptr);

  // More logins than the connector has places.
  constexpr int kLogins = 10;
  for (int i = 0; i < kLogins; ++i) {
    SCOPED_TRACE(i);
    pb::DezerOzazListRemoteStateResponse response;
    const grpc::Status status =
        List(plugin->provider(), ListRequest(flooding), &response, absl::Seconds(5));
    ASSERT_TRUE(status.ok()) << status.error_message();
    ExpectOnlyFault(response, pb::WATCH_SYNC_FAULT_CODE_TEMPORARY, kTemporaryMessage);
  }
  EXPECT_TRUE(Eventually([&] { return (*chatty)->flooded() == kLogins; }, absl::Seconds(10)))
      << (*chatty)->flooded();
  ExpectGoodProfileServed(*plugin);
  plugin->ExpectCleanShutdown();
}

}  // namespace
}  // namespace corvane::systemtest
