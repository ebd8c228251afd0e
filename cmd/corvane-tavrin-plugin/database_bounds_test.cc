// The plug-in executable, launched as the host launches it, against
// database settings and servers that would hold a call without end: a
// login that demands two billion SCRAM iterations, a megabyte password, and
// more concurrent listings than the plug-in lets itself connect; and
// serving one profile on the real PostgreSQL while other profiles point it
// at servers that would starve, block or stall it (logins that demand
// hours of hashing, a server that floods the login with notices while
// nobody reads the plug-in's standard streams, servers that stall after the
// login, a database whose link is cut, a name server that never answers).
// Runs under scripts/with-postgres.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/random/random.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "cmd/corvane-tavrin-plugin/testing/system_testing.h"
#include "gtest/gtest.h"
#include "internal/provider/provider.h"
#include "internal/tavrin/connector.h"
#include "internal/tavrin/testing/fake_server.h"
#include "internal/tavrin/testing/notice_flood_server.h"
#include "internal/tavrin/testing/stalled_server.h"
#include "internal/tavrin/testing/testdb.h"

namespace corvane::systemtest {
namespace {

using tavrin::testing::FakeServerConfig;
using tavrin::testing::HostileLoginServer;
using tavrin::testing::NoticeFloodServer;
using tavrin::testing::StalledServer;
using tavrin::testing::TestDatabase;

void Report(absl::string_view what, absl::Duration took) {
  std::cout << "[ measured ] " << what << ": " << absl::FormatDuration(took) << "\n";
}

// A login whose hashing would take hours: the host's deadline ends the
// call, and the controller's Shutdown ends the process at once, although
// a worker is still hashing.
TEST(HostileDatabaseTest, ScramChallengeOfTwoBillionIterations) {
  absl::StatusOr<std::unique_ptr<HostileLoginServer>> hostile = HostileLoginServer::Start();
  ASSERT_TRUE(hostile.ok()) << hostile.status();
  const pb::DezerOzazAuthenticatedContext profile =
      ProfileFor(FakeServerConfig((*hostile)->port()));
  std::unique_ptr<Plugin> plugin = Plugin::Start();
  ASSERT_NE(plugin, nullptr);

  {
    const absl::Time start = absl::Now();
    pb::DezerOzazListRemoteStateResponse response;
    grpc::Status status =
        List(plugin->provider(), ListRequest(profile), &response, absl::Seconds(2));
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
  EXPECT_TRUE(
      Eventually([&] { return (*hostile)->challenges() == challenged + 1; }, absl::Seconds(20)));
  absl::SleepFor(absl::Milliseconds(200));  // well into the hashing
  EXPECT_FALSE(ended);

  const absl::Time start = absl::Now();
  absl::StatusOr<int> status = plugin->host().Shutdown(absl::Seconds(2));
  Report("executable, Shutdown with a call stuck in the SCRAM hash", absl::Now() - start);
  stuck.join();
  ASSERT_TRUE(status.ok()) << status.status() << "\nstderr:\n" << plugin->host().process().Stderr();
  EXPECT_EQ(*status, 0) << plugin->host().process().Stderr();
  EXPECT_TRUE(plugin->socket_dir().Entries().empty());
}

// A megabyte password of two-byte characters would keep the login hashing
// for seconds: it is refused before anything connects.
TEST(HostileDatabaseTest, OverlongPasswordIsRefusedWithoutConnecting) {
  absl::StatusOr<std::unique_ptr<HostileLoginServer>> server = HostileLoginServer::Start();
  ASSERT_TRUE(server.ok()) << server.status();
  tavrin::Config config = FakeServerConfig((*server)->port());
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
  ASSERT_TRUE(
      (*db)
          ->Exec(absl::StrCat("ALTER ROLE ", TestDatabase::Identifier((*db)->read_only_role()),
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
    const grpc::Status exchanged =
        plugin.provider().ExchangeAPIKey(&context, exchange, &credential);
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

  // The same, within `bound`, with the time reported as measured while
  // `what` goes on.
  void ExpectGoodProfileServedWithin(Plugin& plugin, absl::string_view what, absl::Duration bound) {
    const absl::Duration served = ExpectGoodProfileServed(plugin);
    Report(absl::StrCat("executable, another profile proven and listed ", what), served);
    EXPECT_LT(served, bound);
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
  const pb::DezerOzazAuthenticatedContext bad = ProfileFor(FakeServerConfig((*hostile)->port()));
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
  EXPECT_TRUE(
      Eventually([&] { return (*hostile)->challenges() >= kHostileCallers; }, absl::Seconds(30)));
  ExpectGoodProfileServedWithin(*plugin, "while 16 hostile logins come and go", absl::Seconds(15));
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
  const pb::DezerOzazAuthenticatedContext flooding =
      ProfileFor(FakeServerConfig((*chatty)->port()));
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

// Calls that hold their places for as long as they may, on servers of one
// machine that let every login in and then never answer, on four ports:
// together they take no more than that machine's share, so another
// profile's calls find a place at once; and each of them ends once the
// server has made no progress for the stall bound, long before the host's
// five-minute deadline.
TEST_F(HostileServersTest, CallsThatStallAfterTheLoginHoldOnlyTheirServersShare) {
  constexpr int kPorts = 4, kCallsPerPort = 4;
  std::vector<std::unique_ptr<StalledServer>> stalled;
  for (int i = 0; i < kPorts; ++i) {
    // Another address of the loopback range stands for another machine.
    absl::StatusOr<std::unique_ptr<StalledServer>> server = StalledServer::Start("127.0.0.2");
    ASSERT_TRUE(server.ok()) << server.status();
    stalled.push_back(*std::move(server));
  }
  std::unique_ptr<Plugin> plugin = Plugin::Start();
  ASSERT_NE(plugin, nullptr);
  absl::StatusOr<ProcessStats> idle = StatsOf(plugin->pid());
  ASSERT_TRUE(idle.ok()) << idle.status();

  const absl::Time start = absl::Now();
  std::vector<pb::DezerOzazListRemoteStateResponse> responses(kPorts * kCallsPerPort);
  std::vector<grpc::Status> statuses(responses.size());
  std::vector<std::thread> calls;
  for (size_t i = 0; i < responses.size(); ++i) {
    calls.emplace_back([&, i] {
      const pb::DezerOzazAuthenticatedContext profile =
          ProfileFor(FakeServerConfig(stalled[i % kPorts]->port(), "127.0.0.2"));
      statuses[i] = List(plugin->provider(), ListRequest(profile), &responses[i], absl::Minutes(5));
    });
  }
  auto logins = [&] {
    int n = 0;
    for (const auto& server : stalled) n += server->logins();
    return n;
  };
  EXPECT_TRUE(
      Eventually([&] { return logins() >= tavrin::kMaxConnectionsPerServer; }, absl::Seconds(20)));
  absl::SleepFor(absl::Milliseconds(500));
  absl::StatusOr<ProcessStats> stalling = StatsOf(plugin->pid());
  ASSERT_TRUE(stalling.ok()) << stalling.status();
  std::cout << "[ measured ] executable, " << logins()
            << " connections stalled after the login: " << stalling->descriptors - idle->descriptors
            << " more descriptors, " << stalling->threads - idle->threads << " more threads, "
            << stalling->resident_kib - idle->resident_kib << " KiB more resident memory\n";
  EXPECT_LE(logins(), tavrin::kMaxConnectionsPerServer) << "more than the machine's share";

  ExpectGoodProfileServedWithin(*plugin, "while 16 calls stall after the login on 4 ports",
                                absl::Seconds(10));

  for (std::thread& call : calls) call.join();
  const absl::Duration ended = absl::Now() - start;
  Report("executable, 16 calls with 5-minute deadlines stalled after the login, all ended", ended);
  for (size_t i = 0; i < responses.size(); ++i) {
    ExpectDeadlineOrTemporaryFault(statuses[i], responses[i], kTemporaryMessage);
  }
  // Two rounds of the stall bound (the calls beyond the share wait for the
  // first), with room for a busy machine.
  EXPECT_LT(ended, 2 * tavrin::kStatementStall + absl::Seconds(60));
  plugin->ExpectCleanShutdown();
}

// A TCP link of the test's own between the plug-in and a server: bytes pass
// both ways until Cut(), then none do (connections stay open, new ones are
// taken and left waiting) until Heal(), as when the network between them
// fails for a while. Thread-safe.
class PartitionedLink {
 public:
  PartitionedLink(const std::string& address, int target_port) : target_port_(target_port) {
    absl::StatusOr<std::pair<posix::UniqueFd, int>> listening =
        tavrin::testing::ListenOnLoopback(address);
    EXPECT_TRUE(listening.ok()) << listening.status();
    if (!listening.ok()) return;
    listener_ = std::move(listening->first);
    port_ = listening->second;
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~PartitionedLink() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    absl::MutexLock lock(&mu_);
    for (std::thread& pump : pumps_) pump.join();
  }

  int port() const { return port_; }
  void Cut() { cut_ = true; }
  void Heal() { cut_ = false; }

 private:
  void Accept() {
    while (!stop_) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      auto client = std::make_shared<posix::UniqueFd>(
          accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client->valid()) continue;
      auto server =
          std::make_shared<posix::UniqueFd>(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<uint16_t>(target_port_));
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(server->get(), reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) continue;
      absl::MutexLock lock(&mu_);
      pumps_.emplace_back([this, client, server] { Pump(client->get(), server->get()); });
      pumps_.emplace_back([this, client, server] { Pump(server->get(), client->get()); });
    }
  }

  // Copies from `from` to `to` while the link is whole, until either ends
  // or the link is destroyed.
  void Pump(int from, int to) {
    char buffer[16384];
    while (!stop_) {
      if (cut_) {
        absl::SleepFor(absl::Milliseconds(20));
        continue;
      }
      pollfd p{from, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = recv(from, buffer, sizeof(buffer), 0);
      if (n <= 0 || !tavrin::testing::WriteFully(to, absl::string_view(buffer, n))) break;
    }
    shutdown(to, SHUT_WR);
  }

  const int target_port_;
  posix::UniqueFd listener_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> cut_{false};
  absl::Mutex mu_;
  std::vector<std::thread> pumps_ ABSL_GUARDED_BY(mu_);
  std::thread acceptor_;
};

// Eight listings page through a database whose link is cut for 30 s.
// Meanwhile another profile, on a database the link does not touch, is
// served as usual; the listings themselves end either way (listed, or with
// the temporary fault).
TEST_F(HostileServersTest, PartitionOfOneDatabaseDelaysNoOther) {
  // Another address of the loopback range stands for the partitioned
  // machine.
  PartitionedLink link("127.0.0.3", db().ReadOnlyConfig().Port);
  ASSERT_NE(link.port(), 0);
  tavrin::Config through = db().ReadOnlyConfig();
  through.Host = "127.0.0.3";
  through.Port = link.port();
  const int64_t user = db().AddUser("bob");
  for (int i = 0; i < 200; ++i) db().WatchMovie(user, db().AddMovie(absl::StrCat(5000 + i), "M"));
  through.UserID = user;
  const pb::DezerOzazAuthenticatedContext partitioned = ProfileFor(through);
  // Every page its own statement: reads ahead would serve pages from memory.
  std::unique_ptr<Plugin> plugin =
      Plugin::Start({.environment = {{provider::kReadAheadVariable, "11"}}});
  ASSERT_NE(plugin, nullptr);

  constexpr int kListings = 8;
  std::atomic<bool> paging{true};
  std::atomic<int> pages{0};
  std::vector<std::thread> listings;
  for (int i = 0; i < kListings; ++i) {
    listings.emplace_back([&] {
      while (paging) {
        pb::DezerOzazListRemoteStateResponse page;
        std::string token;
        do {
          page.Clear();
          const grpc::Status status = List(plugin->provider(), ListRequest(partitioned, token, 10),
                                           &page, absl::Minutes(5));
          ++pages;
          if (!status.ok() || page.has_fault()) {
            ExpectDeadlineOrTemporaryFault(status, page, kTemporaryMessage);
            break;
          }
          token = page.next_page_token();
        } while (paging && !token.empty());
      }
    });
  }
  EXPECT_TRUE(Eventually([&] { return pages >= 2 * kListings; }, absl::Seconds(30)));
  link.Cut();
  const absl::Time cut_at = absl::Now();
  absl::SleepFor(absl::Seconds(1));  // every listing is stuck by now
  ExpectGoodProfileServedWithin(*plugin, "during a partition of 8 listings", absl::Seconds(6));
  absl::SleepFor(cut_at + absl::Seconds(30) - absl::Now());
  link.Heal();
  paging = false;
  for (std::thread& listing : listings) listing.join();
  plugin->ExpectCleanShutdown();
}

// A UDP socket on port 53 of a loopback address that takes every query and
// never answers, and a resolv.conf naming it: a name server that is down.
// The plug-in launched through it asks that server alone: its host lookups
// go to files and DNS only (no systemd-resolved, multicast or other module
// of the machine's nsswitch.conf) and never to a name service cache, which
// would ask with the machine's own resolv.conf.
// Needs root (the port is privileged). The address is drawn from
// 127.83.0.0/16, so that runs of the suite side by side do not meet.
class UnansweringNameServer {
 public:
  UnansweringNameServer() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    absl::BitGen random;
    for (int attempt = 0; fd_.valid() && !bound_ && attempt < 64; ++attempt) {
      address_ = absl::StrCat("127.83.", absl::Uniform(random, 0, 256), ".",
                              absl::Uniform(random, 1, 255));
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(53);
      inet_pton(AF_INET, address_.c_str(), &addr.sin_addr);
      bound_ = bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    }
    // The machine's search domain, if any, makes the resolver try each name
    // twice, as it does on many installations.
    std::ofstream(dir_.path() + "/resolv.conf")
        << "nameserver " << address_ << "\nsearch corvane.test\n";
    std::ofstream(dir_.path() + "/nsswitch.conf") << "hosts: files dns\n";
  }
  const std::string& address() const { return address_; }
  bool bound() const { return bound_; }

  // Launches the plug-in in a mount namespace of its own in which
  // /etc/resolv.conf and /etc/nsswitch.conf are this server's, and the
  // name service cache's socket, if any, is hidden.
  pluginhost::LaunchOptions Launch() const {
    return {.executable = "/usr/bin/unshare",
            .arguments = {"--mount", "--propagation", "private", "/bin/sh", "-c",
                          "mount --bind \"$0/resolv.conf\" /etc/resolv.conf"
                          " && mount --bind \"$0/nsswitch.conf\" /etc/nsswitch.conf"
                          " && { [ ! -d /var/run/nscd ] || mount -t tmpfs none /var/run/nscd; }"
                          " && exec \"$1\"",
                          dir_.path(), PluginExecutable()}};
  }

 private:
  TempDir dir_;
  posix::UniqueFd fd_;
  std::string address_;
  bool bound_ = false;
};

// Sixteen callers keep asking for one host name on five ports while the
// name server never answers, each leaving after 3 s: they wait on one
// lookup of that name, so another profile (an address, no lookup) is
// served as usual, and the plug-in's threads stay few.
TEST_F(HostileServersTest, UnansweredLookupsOfOneNameHoldBackNoOtherProfile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: a name server on port 53, a mount namespace";
  UnansweringNameServer dns;
  ASSERT_TRUE(dns.bound()) << "no free port 53 in 127.83.0.0/16 (last tried " << dns.address()
                           << ")";
  std::unique_ptr<Plugin> plugin = Plugin::Start(dns.Launch());
  ASSERT_NE(plugin, nullptr);
  absl::StatusOr<ProcessStats> idle = StatsOf(plugin->pid());
  ASSERT_TRUE(idle.ok()) << idle.status();

  constexpr int kCallers = 16, kPorts = 5;
  std::atomic<bool> churning{true};
  std::atomic<int> calls{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      const pb::DezerOzazAuthenticatedContext unresolvable =
          // Asked only of this test's own name server (see
          // UnansweringNameServer): the name never reaches the machine's.
          ProfileFor(FakeServerConfig(5432 + i % kPorts, "db.unanswered.test"));
      while (churning) {
        pb::DezerOzazListRemoteStateResponse response;
        const grpc::Status status =
            List(plugin->provider(), ListRequest(unresolvable), &response, absl::Seconds(3));
        ExpectDeadlineOrTemporaryFault(status, response, kTemporaryMessage);
        ++calls;
      }
    });
  }
  // Each caller has left at least once, its lookup still unanswered.
  EXPECT_TRUE(Eventually([&] { return calls >= 2 * kCallers; }, absl::Seconds(30)));
  ExpectGoodProfileServedWithin(
      *plugin, "while 16 callers of one unanswered name on 5 ports come and go", absl::Seconds(8));
  absl::StatusOr<ProcessStats> busy = StatsOf(plugin->pid());
  ASSERT_TRUE(busy.ok()) << busy.status();
  std::cout << "[ measured ] executable, threads while the lookups hang: " << busy->threads
            << " (idle " << idle->threads << ")\n";
  // The callers' own, and a few lookups: not one thread per call left.
  EXPECT_LT(busy->threads - idle->threads, kCallers + tavrin::kMaxLookups);
  churning = false;
  for (std::thread& caller : callers) caller.join();
  plugin->ExpectCleanShutdown();
}

}  // namespace
}  // namespace corvane::systemtest
