// Opening a store: the connection string, TLS, the login, name lookups and
// the connector's bounds (its cap, time limits and TCP keep-alives), against
// the test PostgreSQL and against servers that misbehave on purpose.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/tavrin/connector.h"
#include "internal/tavrin/pg_error.h"
#include "internal/tavrin/resolver.h"
#include "internal/tavrin/store.h"
#include "internal/tavrin/testing/notice_flood_server.h"
#include "internal/tavrin/testing/stalled_server.h"
#include "internal/tavrin/testing/store_testing.h"
#include "internal/tavrin/testing/testdb.h"

namespace corvane::tavrin {
namespace {

using ::corvane::tavrin::testing::CancelledBy;
using ::corvane::tavrin::testing::DelayedFlag;
using ::corvane::tavrin::testing::HostileLoginServer;
using ::corvane::tavrin::testing::NoticeFloodServer;
using ::corvane::tavrin::testing::OpenReadOnly;
using ::corvane::tavrin::testing::SilentListener;
using ::corvane::tavrin::testing::StalledServer;
using ::corvane::tavrin::testing::TavrinDatabaseTest;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Knows the names in `addresses` and no others; each lookup takes `delay`
// and cannot be interrupted, as a stuck DNS server's would not be.
class FakeResolver : public Resolver {
 public:
  explicit FakeResolver(std::map<std::string, std::string> addresses = {},
                        absl::Duration delay = absl::ZeroDuration())
      : addresses_(std::move(addresses)), delay_(delay) {}

  absl::StatusOr<std::vector<std::string>> Lookup(const std::string& name) override {
    ++lookups_;
    absl::SleepFor(delay_);
    auto it = addresses_.find(name);
    if (it == addresses_.end()) {
      return absl::NotFoundError(
          absl::StrCat("could not translate host name \"", name, "\" to address: unknown"));
    }
    return std::vector<std::string>{it->second};
  }
  int lookups() const { return lookups_.load(); }

 private:
  const std::map<std::string, std::string> addresses_;
  const absl::Duration delay_;
  std::atomic<int> lookups_{0};
};

// How long `f` took; printed, as the figure the reliability notes quote.
template <typename F>
absl::Duration Timed(absl::string_view what, F&& f) {
  const absl::Time start = absl::Now();
  f();
  const absl::Duration took = absl::Now() - start;
  std::cout << "[ measured ] " << what << ": " << absl::FormatDuration(took) << "\n";
  return took;
}

using StoreOpenTest = TavrinDatabaseTest;

TEST_F(StoreOpenTest, PasswordWithSpaceQuoteAndBackslashReachesTheServer) {
  db().SetReadOnlyPassword("p a's\\s\\");
  std::unique_ptr<Store> store = OpenReadOnly(db());
  ASSERT_NE(store, nullptr);
  EXPECT_TRUE(store->VerifySchema({}).ok());
}

TEST_F(StoreOpenTest, OpenFailuresNameTheirStepAndCause) {
  struct Case {
    const char* name;
    void (*change)(Config&);
    const char* message_prefix;
    std::optional<std::string> sqlstate;
  };
  const Case cases[] = {
      {"wrong password", [](Config& c) { c.Password = "Wr0ng-Secret-Value"; },
       "connect to PostgreSQL: ", "28P01"},
      {"wrong password without TLS",
       [](Config& c) {
         c.Password = "Wr0ng-Secret-Value";
         c.SSLMode = "disable";
       },
       "connect to PostgreSQL: ", "28P01"},
      {"unknown database", [](Config& c) { c.Database += "_missing"; },
       "connect to PostgreSQL: ", "3D000"},
      {"nothing listening", [](Config& c) { c.Port = 1; }, "connect to PostgreSQL: ", std::nullopt},
      {"unknown host", [](Config& c) { c.Host = "no-such-host.test"; },
       "connect to PostgreSQL: could not translate host name \"no-such-host.test\"", std::nullopt},
      {"unknown sslmode", [](Config& c) { c.SSLMode = "sometimes"; },
       "open PostgreSQL: invalid sslmode value: \"sometimes\"", std::nullopt},
      {"port out of range", [](Config& c) { c.Port = 65536; }, "open PostgreSQL: ", std::nullopt},
  };
  // Names are looked up by a resolver of the test's, never by the machine's.
  FakeResolver resolver;
  Connector connector({.resolver = &resolver});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = db().ReadOnlyConfig();
    c.change(config);
    absl::StatusOr<std::unique_ptr<Store>> store = Store::Open({}, config, connector);
    ASSERT_FALSE(store.ok());
    EXPECT_THAT(std::string(store.status().message()), StartsWith(c.message_prefix));
    EXPECT_EQ(SqlState(store.status()), c.sqlstate) << store.status();
    EXPECT_THAT(store.status().message(), Not(HasSubstr("Wr0ng-Secret-Value")));
  }
}

TEST_F(StoreOpenTest, VerifyFullTrustsTheServersCertificateAuthority) {
  const char* previous = getenv("PGSSLROOTCERT");
  const std::string saved = previous ? previous : "";
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    Config config = db().ReadOnlyConfig();
    config.Host = host;
    config.SSLMode = "verify-full";
    setenv("PGSSLROOTCERT", db().server().ssl_root_cert.c_str(), 1);
    absl::StatusOr<std::unique_ptr<Store>> trusted = Store::Open({}, config);
    EXPECT_TRUE(trusted.ok()) << trusted.status();

    setenv("PGSSLROOTCERT", "/nonexistent/root.crt", 1);
    absl::StatusOr<std::unique_ptr<Store>> untrusted = Store::Open({}, config);
    EXPECT_THAT(std::string(untrusted.status().message()), StartsWith("connect to PostgreSQL: "));
  }
  if (previous) {
    setenv("PGSSLROOTCERT", saved.c_str(), 1);
  } else {
    unsetenv("PGSSLROOTCERT");
  }
}

// A server that accepts the connection and never answers: the first contact
// ends at the 10-second bound, the caller's earlier deadline, or its
// cancellation, whichever comes first.
TEST(StoreConnectTest, ServerThatNeverAnswersIsGivenUpOn) {
  absl::StatusOr<SilentListener> silent = SilentListener::Start();
  ASSERT_TRUE(silent.ok()) << silent.status();
  Config config = testing::FakeServerConfig(silent->port());

  absl::StatusOr<std::unique_ptr<Store>> bounded = Store::Open({}, config);
  EXPECT_EQ(bounded.status().message(),
            "connect to PostgreSQL: no answer from the server within 10s");
  EXPECT_TRUE(absl::IsDeadlineExceeded(bounded.status()));

  CallContext short_deadline;
  short_deadline.deadline = absl::Now() + absl::Milliseconds(200);
  EXPECT_EQ(Store::Open(short_deadline, config).status().message(),
            "connect to PostgreSQL: deadline exceeded");

  DelayedFlag cancel(absl::Milliseconds(200));
  absl::StatusOr<std::unique_ptr<Store>> cancelled =
      Store::Open(CancelledBy(cancel.flag()), config);
  EXPECT_EQ(cancelled.status().message(), "connect to PostgreSQL: cancelled by the caller");
  EXPECT_TRUE(absl::IsCancelled(cancelled.status()));
}

// The host list's names are looked up at once, each slowly: the caller's
// deadline or cancellation ends the call on time all the same, the
// left-behind lookups end by themselves, and a caller that waits gets a
// connection to the addresses looked up.
TEST_F(StoreOpenTest, SlowLookupsOfAHostListEndAtTheDeadline) {
  Config config = db().ReadOnlyConfig();
  ASSERT_EQ(config.Host, "127.0.0.1") << "the test server listens on loopback";
  FakeResolver slow({{"db-a.test", "127.0.0.1"}, {"db-b.test", "127.0.0.1"}},
                    absl::Milliseconds(1500));
  Connector connector({.max_connections = 2, .resolver = &slow});
  config.Host = "db-missing.test,db-a.test,db-b.test";

  CallContext soon{.deadline = absl::Now() + absl::Milliseconds(500)};
  absl::StatusOr<std::unique_ptr<Store>> late;
  absl::Duration took = Timed("host list, slow lookups, 500 ms deadline",
                              [&] { late = Store::Open(soon, config, connector); });
  EXPECT_EQ(late.status().message(), "connect to PostgreSQL: deadline exceeded");
  EXPECT_LT(took, absl::Seconds(3)) << "the lookups take 4.5 s";

  DelayedFlag cancel(absl::Milliseconds(300));
  took = Timed("host list, slow lookups, cancelled at 300 ms",
               [&] { late = Store::Open(CancelledBy(cancel.flag()), config, connector); });
  EXPECT_EQ(late.status().message(), "connect to PostgreSQL: cancelled by the caller");
  EXPECT_LT(took, absl::Seconds(3));

  // A caller that waits connects after its three lookups.
  absl::StatusOr<std::unique_ptr<Store>> patient = Store::Open({}, config, connector);
  ASSERT_TRUE(patient.ok()) << patient.status();
  EXPECT_TRUE((*patient)->VerifySchema({}).ok());
}

// A server that answers the login with a SCRAM challenge of two billion
// iterations: libpq would hash for hours. The call ends at its deadline or
// cancellation and takes its place under the cap with it; the worker it
// leaves stops hashing at once, so the connector has nothing left to wait
// for.
TEST(StoreConnectTest, HostileScramChallengeEndsAtTheDeadline) {
  absl::StatusOr<std::unique_ptr<HostileLoginServer>> hostile = HostileLoginServer::Start();
  ASSERT_TRUE(hostile.ok()) << hostile.status();
  Config config = testing::FakeServerConfig((*hostile)->port());
  // No bound on the hashes: the deadline alone must end the login, however
  // fast the machine hashes.
  auto connector = std::make_unique<Connector>(Connector::Options{
      .max_connections = 2, .max_scram_hashes = std::numeric_limits<int64_t>::max()});

  CallContext soon{.deadline = absl::Now() + absl::Seconds(2)};
  absl::StatusOr<std::unique_ptr<Store>> store;
  absl::Duration took = Timed("SCRAM challenge of 2e9 iterations, 2 s deadline",
                              [&] { store = Store::Open(soon, config, *connector); });
  EXPECT_EQ(store.status().message(), "connect to PostgreSQL: deadline exceeded");
  EXPECT_TRUE(absl::IsDeadlineExceeded(store.status()));
  EXPECT_LT(took, absl::Seconds(5));

  // Given up once the server has sent its challenge: in the middle of the
  // hashing. Twice, so that both places would be taken if the abandoned
  // workers kept theirs.
  for (int i = 0; i < 2; ++i) {
    const int challenged = (*hostile)->challenges();
    CallContext impatient{.cancelled = [&] { return (*hostile)->challenges() > challenged; }};
    took = Timed("SCRAM challenge of 2e9 iterations, cancelled once challenged",
                 [&] { store = Store::Open(impatient, config, *connector); });
    EXPECT_EQ(store.status().message(), "connect to PostgreSQL: cancelled by the caller");
    EXPECT_LT(took, absl::Seconds(5));
  }

  // The next caller gets a place and reaches the server.
  const int before = (*hostile)->challenges();
  soon.deadline = absl::Now() + absl::Seconds(3);
  store = Store::Open(soon, config, *connector);
  EXPECT_FALSE(store.ok());
  EXPECT_GT((*hostile)->challenges(), before);

  // Destroying the connector waits for every worker: none is still hashing.
  took = Timed("connector gone after abandoned SCRAM logins", [&] { connector.reset(); });
  EXPECT_LT(took, absl::Seconds(5)) << "the hash would take hours";
}

// A caller that waits as long as it may: the hash stops at its bound (a
// lower one than the process's, so that a busy machine reaches it well
// within the connect bound) and the login fails with a text that says why.
TEST(StoreConnectTest, ScramIterationsBeyondTheBoundAreRefused) {
  absl::StatusOr<std::unique_ptr<HostileLoginServer>> hostile = HostileLoginServer::Start();
  ASSERT_TRUE(hostile.ok()) << hostile.status();
  Config config = testing::FakeServerConfig((*hostile)->port());
  Connector connector({.max_scram_hashes = 10000});
  absl::StatusOr<std::unique_ptr<Store>> store = Store::Open({}, config, connector);
  EXPECT_THAT(store.status().message(),
              HasSubstr("the server asks for more than 10000 SCRAM iterations"));
}

// Callers of one name, on any number of ports, wait on one lookup of it: a
// name server that never answers costs one lookup, however many callers
// come and go, and delays no caller of another server. A caller that waits
// ends at the lookup bound.
TEST_F(StoreOpenTest, LookupsOfOneNameAreSharedAndBounded) {
  FakeResolver slow({{"slow-db.test", "127.0.0.1"}}, kLookupBound + absl::Seconds(3));
  Connector connector({.resolver = &slow});
  Config stuck = db().ReadOnlyConfig();
  stuck.Host = "slow-db.test";
  for (int port : {5432, 5433, 5434, 5435}) {
    stuck.Port = port;
    // Left once the lookup has begun.
    CallContext impatient{.cancelled = [&slow] { return slow.lookups() > 0; }};
    EXPECT_TRUE(absl::IsCancelled(Store::Open(impatient, stuck, connector).status()));
  }
  absl::StatusOr<std::unique_ptr<Store>> other;
  Timed("another server while a lookup hangs",
        [&] { other = Store::Open({}, db().ReadOnlyConfig(), connector); });
  ASSERT_TRUE(other.ok()) << other.status();

  absl::StatusOr<std::unique_ptr<Store>> patient;
  const absl::Duration took = Timed("a caller that waits for a hanging lookup",
                                    [&] { patient = Store::Open({}, stuck, connector); });
  EXPECT_EQ(patient.status().message(),
            "connect to PostgreSQL: no answer from the name resolver within 5s");
  EXPECT_TRUE(absl::IsDeadlineExceeded(patient.status()));
  EXPECT_LT(took, kLookupBound + absl::Seconds(2));
  EXPECT_EQ(slow.lookups(), 1);
}

// A server is what its names lead to: other names of the same address share
// its places, another address has places of its own.
TEST_F(StoreOpenTest, ServersShareTheirPlacesByAddress) {
  FakeResolver names({{"db-a.test", "127.0.0.1"}, {"db-b.test", "127.0.0.1"}});
  Connector connector({.max_per_server = 2, .resolver = &names});
  Config by_name = db().ReadOnlyConfig();
  by_name.Host = "db-a.test";
  absl::StatusOr<std::unique_ptr<Store>> first = Store::Open({}, by_name, connector);
  absl::StatusOr<std::unique_ptr<Store>> second = Store::Open({}, by_name, connector);
  ASSERT_TRUE(first.ok() && second.ok()) << first.status() << second.status();

  Config other_name = by_name;
  other_name.Host = "db-b.test";
  for (const Config& config : {other_name, db().ReadOnlyConfig()}) {
    SCOPED_TRACE(config.Host);
    CallContext soon{.deadline = absl::Now() + absl::Milliseconds(300)};
    EXPECT_EQ(Store::Open(soon, config, connector).status().message(),
              "connect to PostgreSQL: deadline exceeded");
  }
  // Another address of the loopback range stands for another machine.
  absl::StatusOr<std::unique_ptr<StalledServer>> elsewhere = StalledServer::Start("127.0.0.2");
  ASSERT_TRUE(elsewhere.ok()) << elsewhere.status();
  CallContext soon{.deadline = absl::Now() + absl::Seconds(5)};
  absl::StatusOr<std::unique_ptr<Store>> third =
      Store::Open(soon, testing::FakeServerConfig((*elsewhere)->port(), "127.0.0.2"), connector);
  EXPECT_TRUE(third.ok()) << third.status();

  first->reset();
  absl::StatusOr<std::unique_ptr<Store>> fourth = Store::Open({}, other_name, connector);
  ASSERT_TRUE(fourth.ok()) << fourth.status();
  EXPECT_TRUE((*fourth)->VerifySchema({}).ok());
}

// A server that sends notices without end while the login finishes: they are
// dropped, not written to standard error, where a reader that never comes
// would block the connect for good.
TEST(StoreConnectTest, ServerNoticesNeverReachStandardError) {
  absl::StatusOr<std::unique_ptr<NoticeFloodServer>> chatty = NoticeFloodServer::Start(320 << 10);
  ASSERT_TRUE(chatty.ok()) << chatty.status();
  Config config = testing::FakeServerConfig((*chatty)->port());
  // Standard error is a pipe that nobody reads for the length of the call.
  int pipe_ends[2];
  ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC | O_NONBLOCK), 0);
  const int saved_stderr = dup(STDERR_FILENO);
  dup2(pipe_ends[1], STDERR_FILENO);
  CallContext bounded{.deadline = absl::Now() + absl::Seconds(20)};
  absl::StatusOr<std::unique_ptr<Store>> store = Store::Open(bounded, config);
  dup2(saved_stderr, STDERR_FILENO);
  close(saved_stderr);
  close(pipe_ends[1]);
  char byte;
  const ssize_t written = read(pipe_ends[0], &byte, 1);
  close(pipe_ends[0]);

  EXPECT_FALSE(store.ok());
  EXPECT_FALSE(absl::IsDeadlineExceeded(store.status())) << store.status();
  EXPECT_EQ((*chatty)->flooded(), 1);
  EXPECT_LE(written, 0) << "something reached standard error";
}

// An IPv6 address with a zone is an address, passed to libpq as written
// (getaddrinfo knows the zone); it is not a name to look up.
TEST(StoreConnectTest, ScopedIPv6AddressIsNotLookedUp) {
  FakeResolver resolver;
  Connector connector({.resolver = &resolver});
  Config config{.Host = "fe80::1%lo",
                .Port = 1,
                .Database = "tavrin",
                .User = "corvane_sync",
                .Password = "secret",
                .SSLMode = "disable"};
  CallContext bounded{.deadline = absl::Now() + absl::Seconds(10)};
  absl::StatusOr<std::unique_ptr<Store>> store = Store::Open(bounded, config, connector);
  EXPECT_FALSE(store.ok());
  EXPECT_THAT(store.status().message(), HasSubstr("\"fe80::1%lo\""));
  EXPECT_EQ(resolver.lookups(), 0);
}

// Beyond the cap of all servers, Open waits for a store to close (or be
// destroyed) within the caller's deadline.
TEST_F(StoreOpenTest, CapMakesOpenWaitForAFreeConnection) {
  Connector connector({.max_connections = 2});
  const Config config = db().ReadOnlyConfig();
  absl::StatusOr<std::unique_ptr<Store>> first = Store::Open({}, config, connector);
  absl::StatusOr<std::unique_ptr<Store>> second = Store::Open({}, config, connector);
  ASSERT_TRUE(first.ok() && second.ok()) << first.status() << second.status();

  CallContext soon{.deadline = absl::Now() + absl::Milliseconds(300)};
  absl::StatusOr<std::unique_ptr<Store>> third = Store::Open(soon, config, connector);
  EXPECT_EQ(third.status().message(), "connect to PostgreSQL: deadline exceeded");

  std::thread closer([&] {
    absl::SleepFor(absl::Milliseconds(300));
    EXPECT_TRUE((*first)->Close().ok());
    absl::SleepFor(absl::Milliseconds(300));
    second->reset();
  });
  third = Store::Open({}, config, connector);
  ASSERT_TRUE(third.ok()) << third.status();
  absl::StatusOr<std::unique_ptr<Store>> fourth = Store::Open({}, config, connector);
  ASSERT_TRUE(fourth.ok()) << fourth.status();
  closer.join();
  EXPECT_TRUE((*fourth)->VerifySchema({}).ok());
}

// Every TCP connection to the server asks the kernel for keep-alives and a
// user timeout, so that a server that vanishes is noticed within a minute.
// This process's TCP sockets connected to `port` on loopback.
std::set<int> SocketsConnectedTo(int port) {
  std::set<int> found;
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return found;
  while (dirent* entry = readdir(fds)) {
    const int fd = atoi(entry->d_name);
    sockaddr_in peer{};
    socklen_t length = sizeof(peer);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
        peer.sin_family == AF_INET && ntohs(peer.sin_port) == port) {
      found.insert(fd);
    }
  }
  closedir(fds);
  return found;
}

TEST_F(StoreOpenTest, ConnectionsUseTcpKeepalives) {
  const int server_port = db().ReadOnlyConfig().Port;
  const std::set<int> before = SocketsConnectedTo(server_port);  // the test's own
  std::unique_ptr<Store> store = OpenReadOnly(db());
  ASSERT_NE(store, nullptr);
  std::vector<int> opened;
  for (int fd : SocketsConnectedTo(server_port)) {
    if (!before.contains(fd)) opened.push_back(fd);
  }
  ASSERT_EQ(opened.size(), 1u);
  auto option = [fd = opened[0]](int level, int name) {
    int value = -1;
    socklen_t size = sizeof(value);
    getsockopt(fd, level, name, &value, &size);
    return value;
  };
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), kKeepaliveIdleSeconds);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), kKeepaliveIntervalSeconds);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), kKeepaliveCount);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_USER_TIMEOUT), kTcpUserTimeoutMillis);
  EXPECT_LE(kKeepaliveIdleSeconds + kKeepaliveCount * kKeepaliveIntervalSeconds, 60);
}

}  // namespace
}  // namespace corvane::tavrin
