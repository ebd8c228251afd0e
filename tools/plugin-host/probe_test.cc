// The database probe against a PostgreSQL database of scripts/with-postgres,
// whose pg_hba.conf cases set for their own role, and against small fake
// servers for what that server cannot be made to do (refuse TLS).
#include "tools/plugin-host/probe.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/tavrin/scram_hash_limit.h"
#include "internal/tavrin/testing/fake_server.h"
#include "internal/tavrin/testing/testdb.h"
#include "pkg/pluginframework/tls/certificate.h"
#include "pkg/posix/unique_fd.h"

namespace corvane::tools::plugin_host {
namespace {

using posix::UniqueFd;
using tavrin::testing::HostileLoginServer;
using tavrin::testing::SilentListener;
using tavrin::testing::TavrinDatabaseTest;
using tavrin::testing::TestDatabase;
using ::testing::HasSubstr;

// Names the tests use; any other name does not resolve. Lives as long as the
// process: a lookup the probe leaves may finish later.
class FakeResolver final : public tavrin::Resolver {
 public:
  // Keeps no state, so a lookup left running on another thread cannot race with a later case. The
  // one known name leads to loopback, where the test server listens, so a case can change the host
  // name and still reach the same server and certificate.
  absl::StatusOr<std::vector<std::string>> Lookup(const std::string& host) override {
    if (host == "tavrin-db.test") return std::vector<std::string>{"127.0.0.1"};
    return absl::NotFoundError("Name or service not known");
  }
};
tavrin::Resolver& fake_resolver = *new FakeResolver;

// A database name with its last letter mistyped. Always another name:
// swapping two letters would not be when they are the same, as the two
// random last letters of a test database's name are one time in 16.
std::string Mistyped(std::string name) {
  // The name must not be empty, as back() needs a last character. "db_3a" becomes "db_3b", while
  // "db_37" becomes "db_3a".
  name.back() = name.back() == 'a' ? 'b' : 'a';
  return name;
}

class ProbeTest : public TavrinDatabaseTest {
 protected:
  // A database of its own for each case, which it may damage: user alice
  // with two watched movies. Returns alice's id.
  int64_t RenewDatabase() {
    // Releases the previous case's database before the next one is made. With the assignment below
    // alone, Create() would run while the old one was still held.
    db_ = nullptr;
    db_ = *TestDatabase::Create();
    const int64_t alice = db().AddUser("alice");
    // The two movies keep alice from ending in the "no tracked movies or shows" finding, and they
    // are the "(2)" that the cases about a wrong user id expect after her id in the advice.
    for (const char* tmdb : {"603", "604"})
      db().WatchMovie(alice, db().AddMovie(tmdb, "The Matrix"));
    return alice;
  }

  // The baseline that must pass as it stands, which the "connects" case checks, so that whatever a
  // case changes is the only cause to be found. It reads the current db(), so call it after
  // RenewDatabase().
  ProbeSettings Settings(int64_t user_id) {
    ProbeSettings s;
    s.db = db().ReadOnlyConfig(user_id);
    s.db.SSLMode = "verify-full";
    s.ssl_root_cert = db().server().ssl_root_cert;
    s.ssl_root_cert_named = true;
    // Short because the case with the silent listener has to wait for it. A login may take twice
    // as long, 4 seconds here.
    s.timeout = absl::Seconds(2);
    return s;
  }
};

// Runs one table of faults, each on a fresh database. The two servers and the foreign CA file are
// made once and must outlive the loop, since the cases capture them by reference.
TEST_F(ProbeTest, NamesTheCauseOfEachFailure) {
  auto silent = SilentListener::Start();
  ASSERT_TRUE(silent.ok()) << silent.status();
  // A server without TLS: it declines the SSLRequest, then closes.
  absl::StatusOr<std::unique_ptr<tavrin::testing::FakeServer>> plain =
      tavrin::testing::FakeServer::Start([](int fd) { return tavrin::testing::ReadStartup(fd); },
                                         absl::Seconds(5),
                                         tavrin::testing::FakeServer::AfterAnswer::kClose);
  ASSERT_TRUE(plain.ok()) << plain.status();
  auto other_ca = pluginframework::GenerateCertificate();
  ASSERT_TRUE(other_ca.ok());
  // The process id keeps test processes that run side by side from overwriting each other's file.
  const std::string other_ca_file = absl::StrCat(::testing::TempDir(), "/other-ca-", ::getpid());
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before a case reads it.
  std::ofstream(other_ca_file) << other_ca->certificate_pem;

  struct Case {
    const char* name;
    // Runs after the baseline settings are made, so it may override them, damage the database, or
    // both. Null leaves everything as it is.
    std::function<void(TestDatabase&, ProbeSettings&)> arrange;
    // Each text must occur somewhere in the finding; the order in the list does not matter.
    std::vector<std::string> cause;  // empty: nothing found
    std::vector<std::string> advice;
  } cases[] = {
      {"connects", nullptr, {}, {}},
      {"host does not resolve",
       [](TestDatabase&, ProbeSettings& s) { s.db.Host = "tavrin.invalid"; },
       {"host name tavrin.invalid does not resolve"},
       {"--tavrin.host"}},
      {"refused",
       [](TestDatabase&, ProbeSettings& s) { s.db.Port = tavrin::testing::ClosedLoopbackPort(); },
       {"nothing listens on 127.0.0.1:", "refused"},
       {"listen_addresses"}},
      {"no answer",
       [&](TestDatabase&, ProbeSettings& s) { s.db.Port = silent->port(); },
       {"does not answer"},
       {"--tavrin.port"}},
      {"server without TLS, sslmode require",
       [&](TestDatabase&, ProbeSettings& s) {
         // The mode is lowered together with the port because the expected cause quotes it: under
         // the baseline the text would have to name verify-full.
         s.db.Port = (*plain)->port();
         s.db.SSLMode = "require";
       },
       {"does not offer TLS, while sslmode is require"},
       {"ssl = on"}},
      {"server that takes the role only over TLS, sslmode disable",
       [](TestDatabase& db, ProbeSettings& s) {
         // Both halves are needed. With the server's rule alone the baseline's verify-full login
         // would still be admitted, and without the rule a plain login need not be refused.
         db.RequireTLSForReadOnlyRole();
         s.db.SSLMode = "disable";
       },
       {"only over TLS, while sslmode is disable"},
       {"--tavrin.sslmode=verify-full"}},
      // pg_hba.conf refuses before the server looks at the database: other
      // logins of the role tell the causes apart, or the finding names both.
      {"database there, pg_hba.conf admits the role only elsewhere",
       [](TestDatabase& db, ProbeSettings& s) {
         // PostgreSQL applies the first line that matches. A login to the test database skips the
         // hostssl line, which is for postgres, and meets the reject; a further login to postgres
         // is admitted. That difference lets the finding blame pg_hba.conf alone.
         db.SetHbaLines({"hostssl postgres " + s.db.User + " 127.0.0.1/32 scram-sha-256",
                         "host all " + s.db.User + " 127.0.0.1/32 reject"});
       },
       {"pg_hba.conf admits no connection of role", "(it admits the role to database postgres)"},
       {"scram-sha-256", "pg_reload_conf"}},
      {"mistyped database, role admitted nowhere else",
       [](TestDatabase& db, ProbeSettings& s) {
         // The rule must carry the real name, so it is written before the settings get the
         // mistyped one. A login to the mistyped name then falls through to the reject line, and
         // so does one to postgres, which leaves nothing to tell the two causes apart.
         db.SetHbaLines({"hostssl " + db.name() + " " + s.db.User + " 127.0.0.1/32 scram-sha-256",
                         "host all " + s.db.User + " 127.0.0.1/32 reject"});
         s.db.Database = Mistyped(db.name());
       },
       {"either role ", "or database ", "does not exist, or pg_hba.conf"},
       {"psql -l"}},
      {"PGSSLROOTCERT naming what cannot be read",
       [](TestDatabase&, ProbeSettings& s) {
         // A directory can be opened but not read as a file, and that holds for root too, whereas
         // a file without read permission would be readable to root.
         s.ssl_root_cert = ::testing::TempDir();
         s.ssl_root_cert_named = true;
       },
       {"which cannot be read (Is a directory)"},
       {"PGSSLROOTCERT"}},
      {"no root.crt in the home directory",
       [](TestDatabase&, ProbeSettings& s) {
         // The same missing file would be described differently had PGSSLROOTCERT named it; the
         // flag selects the wording that says the variable is unset.
         s.ssl_root_cert = "/nonexistent/.postgresql/root.crt";
         s.ssl_root_cert_named = false;
       },
       {"PGSSLROOTCERT is unset and /nonexistent/.postgresql/root.crt is missing"},
       {"root.crt"}},
      {"unknown CA",
       [&](TestDatabase&, ProbeSettings& s) { s.ssl_root_cert = other_ca_file; },
       {"does not verify against the CA in " + other_ca_file},
       {"root.crt"}},
      {"no CA at all, verify-ca",
       [](TestDatabase&, ProbeSettings& s) {
         // Shows that verify-ca needs a CA certificate as well, not only the baseline's
         // verify-full.
         s.db.SSLMode = "verify-ca";
         s.ssl_root_cert = "";
       },
       {"needs a CA certificate"},
       {"PGSSLROOTCERT"}},
      {"name mismatch",
       [](TestDatabase&, ProbeSettings& s) { s.db.Host = "tavrin-db.test"; },
       {"does not name tavrin-db.test"},
       {"subjectAltName"}},
      {"name mismatch does not matter to verify-ca",
       [](TestDatabase&, ProbeSettings& s) {
         // The counterpart of the case above: the same name and certificate, but verify-ca checks
         // only the chain to the CA, so nothing may be found.
         s.db.Host = "tavrin-db.test";
         s.db.SSLMode = "verify-ca";
       },
       {},
       {}},
      {"wrong password",
       [](TestDatabase&, ProbeSettings& s) { s.db.Password = "not-the-password"; },
       {"does not exist or the password is wrong", "does not tell which"},
       {"ALTER ROLE"}},
      {"unknown role",
       [](TestDatabase&, ProbeSettings& s) { s.db.User = "nobody_at_all"; },
       {"role nobody_at_all: the role does not exist or the password is wrong"},
       {"ALTER ROLE"}},
      {"no CONNECT privilege",
       [](TestDatabase& db, ProbeSettings&) {
         // PostgreSQL grants CONNECT to PUBLIC by default, so it has to be revoked there rather
         // than from the role. A failed ASSERT inside a lambda leaves only the lambda; the probe
         // still runs for this case.
         ASSERT_TRUE(db.Exec(absl::StrCat("REVOKE CONNECT ON DATABASE ",
                                          TestDatabase::Identifier(db.name()), " FROM PUBLIC"))
                         .ok());
       },
       {"may not connect to database"},
       {"GRANT CONNECT ON DATABASE"}},
      {"missing database",
       [](TestDatabase&, ProbeSettings& s) { s.db.Database = "no_such_database"; },
       {"database no_such_database does not exist"},
       {"--tavrin.database"}},
      {"missing table",
       [](TestDatabase& db, ProbeSettings&) {
         ASSERT_TRUE(db.Exec("DROP TABLE app_episode").ok());
       },
       {"table public.app_episode is missing"},
       {"--tavrin.database"}},
      {"missing column",
       [](TestDatabase& db, ProbeSettings&) { db.DropColumn("app_movie", "end_date"); },
       {"column public.app_movie.end_date is missing"},
       {"Tavrin version"}},
      {"table hidden from the role",
       [](TestDatabase& db, ProbeSettings&) { db.RevokeSelect("app_season"); },
       {"needs: SELECT on public.app_season (id, item_id, user_id, related_tv_id)"},
       {"GRANT SELECT (id, item_id, user_id, related_tv_id) ON public.app_season TO "}},
      {"column hidden from the role",
       [](TestDatabase& db, ProbeSettings& s) {
         // SELECT on the whole table would cover every column, so it goes first and two columns
         // are then given back. The finding must list just the three still lacking, not all five.
         db.RevokeSelect("app_episode");
         ASSERT_TRUE(db.Exec(absl::StrCat("GRANT SELECT (id, item_id) ON app_episode TO ",
                                          TestDatabase::Identifier(s.db.User)))
                         .ok());
       },
       {"needs: SELECT on public.app_episode (related_season_id, end_date, created_at)"},
       {"GRANT SELECT (related_season_id, end_date, created_at) ON public.app_episode TO "}},
      {"schema hidden from the role",
       [](TestDatabase& db, ProbeSettings&) {
         // The tables' own grants stay in place, so the schema is the only lack to report.
         ASSERT_TRUE(db.Exec("REVOKE USAGE ON SCHEMA public FROM PUBLIC").ok());
       },
       {"lacks privileges the plug-in needs: USAGE on schema public"},
       {"GRANT USAGE ON SCHEMA public TO "}},
      {"every lack at once",
       [](TestDatabase& db, ProbeSettings&) {
         // Three lacks together show that the probe collects them instead of stopping at the
         // first. The expected text also fixes the order: the schema, then app_item directly after
         // it.
         ASSERT_TRUE(db.Exec("REVOKE USAGE ON SCHEMA public FROM PUBLIC").ok());
         db.RevokeSelect("app_item");
         db.RevokeSelect("app_episode");
       },
       {"USAGE on schema public; SELECT on public.app_item (id, media_id,",
        "; SELECT on public.app_episode (id, item_id,"},
       {"GRANT USAGE ON SCHEMA public TO ", "ON public.app_item TO ", "ON public.app_episode TO ",
        "setup-sql"}},
      {"unknown user id",
       [](TestDatabase&, ProbeSettings& s) { s.db.UserID = 999999; },
       {"Tavrin user 999999 does not exist"},
       {"--tavrin.user_id", "(2)"}},
      {"user without tracked media",
       [](TestDatabase& db, ProbeSettings& s) { s.db.UserID = db.AddUser("bob"); },
       {"has no tracked movies or shows"},
       {"(2)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The order of these steps matters: the settings are read from the new database, and the
    // case's changes come last so that they win.
    const int64_t user = RenewDatabase();
    ProbeSettings settings = Settings(user);
    if (c.arrange) c.arrange(db(), settings);
    std::optional<Finding> finding = ProbeDatabase(settings, fake_resolver);
    if (c.cause.empty()) {
      // The streamed text is evaluated only when the expectation fails, that is, when there is a
      // finding to dereference.
      EXPECT_FALSE(finding) << finding->cause;
      continue;
    }
    // Must be an ASSERT, since the lines below dereference the finding. A failure here ends the
    // whole test, not just this case.
    ASSERT_TRUE(finding);
    for (const std::string& text : c.cause) {
      EXPECT_THAT(finding->cause, HasSubstr(text));
    }
    for (const std::string& text : c.advice) {
      EXPECT_THAT(finding->advice, HasSubstr(text));
    }
    // Applies only where "(2)" is the first advice text, as for bob: the advice must then show
    // alice's id directly before the count, such as "1 (2)" for id 1.
    if (!c.advice.empty() && c.advice[0] == "(2)") {
      EXPECT_THAT(finding->advice, HasSubstr(absl::StrCat(user, " (2)")));
    }
    EXPECT_THAT(finding->cause + finding->advice,
                ::testing::Not(HasSubstr(db().read_only_password())));
  }
  std::remove(other_ca_file.c_str());
}

// Copies bytes both ways between `a` and `b` until either side closes.
void Relay(int a, int b) {
  char buffer[16384];
  for (;;) {
    pollfd p[] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    // Ten seconds without traffic in either direction also end the relay, so a stalled peer cannot
    // hold its thread for ever.
    if (::poll(p, 2, 10000) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      // A hang-up or an error sets revents without POLLIN being asked for. The read below then
      // returns 0 or -1 and ends the relay.
      if (p[i].revents == 0) continue;
      const ssize_t n = ::read(p[i].fd, buffer, sizeof(buffer));
      // The index 1 - i is the other side: what is read from `a` (0) goes to `b` (1) and the
      // reverse. MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE
      // that would kill the test process. The descriptors stay open; the caller owns them.
      if (n <= 0 || ::send(p[1 - i].fd, buffer, n, MSG_NOSIGNAL) != n) return;
    }
  }
}

// verify-full against a zoned link-local address: the test server's own
// certificate, met through a relay from fe80::1%lo of a network namespace of
// the test's own. No certificate can name such an address, so the advice is
// a host name, never a certificate issued for it.
TEST_F(ProbeTest, ZonedAddressUnderVerifyFullGetsAHostName) {
  const int64_t user = RenewDatabase();
  ProbeSettings settings = Settings(user);
  // Copied before the thread starts, because the thread overwrites settings.db.Port with the
  // listener's port while the relay still needs the server's.
  const int server_port = settings.db.Port;
  // The probe runs on a thread that enters the namespace; the relay stays
  // outside, where the server is.
  std::promise<int> listening;
  std::optional<Finding> finding;
  // unshare() moves only the calling thread, so the rest of the test process keeps its network.
  // Commands started from this thread inherit the new namespace.
  std::thread inside([&] {
    // A new namespace has its loopback interface down, hence the first command. With nodad the
    // address is usable at once instead of waiting for duplicate address detection.
    if (::unshare(CLONE_NEWNET) != 0 ||
        std::system("ip link set lo up && ip addr add fe80::1/64 dev lo nodad") != 0) {
      // Every path sets the promise exactly once, since the main thread blocks on it. Here -1
      // stands for "cannot be set up" and leads to a skip.
      listening.set_value(-1);
      return;
    }
    // A socket belongs to the namespace it was created in, so it must be opened after unshare().
    // It stays there even when a thread outside accepts on it.
    UniqueFd listener(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, "fe80::1", &address.sin6_addr);
    // A link-local address means nothing without its interface, so bind() needs the scope id.
    address.sin6_scope_id = ::if_nametoindex("lo");
    socklen_t length = sizeof(address);
    // The port is still 0 here, so the kernel picks a free one, and getsockname() writes it back
    // into `address` for the settings below.
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener.get(), 4) != 0 ||
        ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      listening.set_value(-1);
      return;
    }
    settings.db.Host = "fe80::1%lo";
    settings.db.Port = ntohs(address.sin6_port);
    // Hands ownership of the descriptor to the main thread. The socket is already listening, so a
    // connection the probe opens before the relay runs waits in the backlog.
    listening.set_value(listener.release());
    finding = ProbeDatabase(settings, fake_resolver);
  });
  UniqueFd listener(listening.get_future().get());
  if (!listener.valid()) {
    // A std::thread destroyed while joinable terminates the process, and GTEST_SKIP returns from
    // the test.
    inside.join();
    GTEST_SKIP() << "no network namespace of the test's own (needs root)";
  }
  std::atomic<bool> done = false;
  std::thread relay([&] {
    while (!done) {
      pollfd p{listener.get(), POLLIN, 0};
      // The 50 ms wait is what lets the loop notice `done` when no further connection comes.
      if (::poll(&p, 1, 50) != 1) continue;
      UniqueFd client(::accept(listener.get(), nullptr, nullptr));
      // Opened on a thread outside the namespace, so that loopback here is the one the test server
      // listens on. Connections are served one after another; a further one waits in the backlog
      // until Relay() returns.
      UniqueFd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(server_port);
      if (client.valid() &&
          ::connect(server.get(), reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0) {
        Relay(client.get(), server.get());
      }
    }
  });
  // The probe has to finish before `done` is set, or the relay could stop between two of its
  // connections. This join also makes `finding` ready to read here.
  inside.join();
  done = true;
  relay.join();
  ASSERT_TRUE(finding);
  EXPECT_THAT(finding->cause, HasSubstr("certificate is valid but does not name fe80::1%lo"));
  EXPECT_THAT(finding->advice, HasSubstr("host name the certificate holds"));
  EXPECT_THAT(finding->advice, ::testing::Not(HasSubstr("issued for")));
}

// A server whose login would keep the probe hashing for hours: the login
// step ends at its time-out, at once when the user interrupts, and at the
// hashing bound when the time-out is long.
TEST(ProbeBoundsTest, HostileLoginEndsAtTheTimeoutOrTheInterruption) {
  auto hostile = HostileLoginServer::Start();
  ASSERT_TRUE(hostile.ok()) << hostile.status();
  ProbeSettings s;
  // With sslmode prefer the probe needs no CA file, so the login is what stops it. The database,
  // role and user id are never looked at, as the login does not complete.
  s.db = {.Host = "127.0.0.1",
          .Port = (*hostile)->port(),
          .Database = "tavrin",
          .User = "corvane_sync",
          .Password = "secret",
          .SSLMode = "prefer",
          .UserID = 1};
  s.timeout = absl::Seconds(1);
  absl::Time start = absl::Now();
  std::optional<Finding> finding = ProbeDatabase(s, fake_resolver);
  ASSERT_TRUE(finding);
  // The time-out, or the hashing bound on a machine that hashes fast enough
  // to reach it first.
  EXPECT_THAT(finding->cause, ::testing::AnyOf(HasSubstr("does not finish the login within 2s"),
                                               HasSubstr("SCRAM iterations")));
  // Well above the 2 seconds the login is allowed, to leave room for a slow machine, yet far below
  // the hours of hashing asked for.
  EXPECT_LT(absl::Now() - start, absl::Seconds(8));

  int interrupt[2];
  ASSERT_EQ(::pipe(interrupt), 0);
  UniqueFd read_end(interrupt[0]), write_end(interrupt[1]);
  // A login could now take 120 seconds, so an end within 3 seconds of the interruption cannot be
  // the time-out's doing.
  s.timeout = absl::Seconds(60);
  s.interrupt_fd = read_end.get();
  // The first probe was already counted, so the thread below waits for the count to change, not
  // for it to be non-zero.
  const int challenged = (*hostile)->challenges();
  absl::Time interrupted_at = absl::InfiniteFuture();
  std::thread user([&] {
    while ((*hostile)->challenges() == challenged) absl::SleepFor(absl::Milliseconds(10));
    absl::SleepFor(absl::Milliseconds(200));  // well into the hashing
    // Taken before the write, so that the measured time covers the whole reaction. The main thread
    // reads it only after join().
    interrupted_at = absl::Now();
    ASSERT_EQ(::write(write_end.get(), "x", 1), 1);
  });
  finding = ProbeDatabase(s, fake_resolver);
  // Taken before join(), so that waiting for the other thread does not count. If the hashing bound
  // ended the probe first, the difference may be negative and still passes.
  const absl::Time ended = absl::Now();
  user.join();
  ASSERT_TRUE(finding);
  EXPECT_THAT(finding->cause,
              ::testing::AnyOf(::testing::Eq(kInterrupted), HasSubstr("SCRAM iterations")));
  EXPECT_LT(ended - interrupted_at, absl::Seconds(3));

  auto costly = HostileLoginServer::Start(2 * tavrin::kMaxScramHashes);
  ASSERT_TRUE(costly.ok()) << costly.status();
  s.db.Port = (*costly)->port();
  // The byte written above may still be in the pipe, which would end this probe at once. The
  // time-out stays at 60 seconds, so that the hashing bound is reached first.
  s.interrupt_fd = -1;
  finding = ProbeDatabase(s, fake_resolver);
  ASSERT_TRUE(finding);
  EXPECT_THAT(finding->cause, HasSubstr("asks for more than 1000000 SCRAM iterations"));
  EXPECT_THAT(finding->advice, HasSubstr("scram_iterations"));
}

// The table covers both sides of each rule: the modes that verify never warn, and hosts on this
// machine do not warn even with disable. The second loopback address shows that the whole range
// counts, and the path with a leading slash is how libpq names a socket directory.
TEST(TransportWarningTest, WarnsAboutUnverifiedConnectionsBeyondThisMachine) {
  struct Case {
    const char* host;
    const char* sslmode;
    bool warns;
  } cases[] = {
      {"db.example.org", "disable", true},      {"db.example.org", "require", true},
      {"192.0.2.7", "require", true},           {"db.example.org", "verify-ca", false},
      {"db.example.org", "verify-full", false}, {"127.0.0.1", "disable", false},
      {"127.3.4.5", "require", false},          {"::1", "disable", false},
      {"localhost", "disable", false},          {"/run/postgresql", "disable", false},
  };
  for (const Case& c : cases) {
    std::optional<Finding> warning = TransportWarning(c.host, c.sslmode);
    EXPECT_EQ(warning.has_value(), c.warns) << c.host << " " << c.sslmode;
    if (warning) {
      // The warning has to quote the mode in use and point to verify-full, though verify-ca alone
      // would also silence it.
      EXPECT_THAT(warning->cause, HasSubstr(c.sslmode));
      EXPECT_THAT(warning->advice, HasSubstr("verify-full"));
    }
  }
}

}  // namespace
}  // namespace corvane::tools::plugin_host
