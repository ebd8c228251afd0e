// The provider through gRPC against a real PostgreSQL shaped like Tavrin's
// (run under scripts/with-postgres), served in-process and in the plug-in
// executable: connecting, the fault each failure gives, and the bounds of a
// call (deadline, cancellation, concurrent calls). What listings hold is
// listing_postgres_test.cc's.
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "google/protobuf/util/message_differencer.h"
#include "gtest/gtest.h"
#include "internal/provider/provider.h"
#include "internal/provider/testing/provider_database_test.h"
#include "internal/provider/testing/provider_test_server.h"
#include "internal/tavrin/testing/testdb.h"
#include "pkg/posix/unique_fd.h"

namespace corvane::provider {
namespace {

namespace pb = corvane::plugin::v1;
using ::corvane::provider::testing::ExpectDeadlineOrTemporaryFault;
using ::corvane::provider::testing::ExpectOnlyFault;
using ::corvane::provider::testing::ExpectSameItems;
using ::corvane::provider::testing::kWatchedAt;
using ::corvane::provider::testing::MovieItem;
using ::corvane::provider::testing::ProfileFor;
using ::corvane::provider::testing::ProviderDatabaseTest;
using ::corvane::provider::testing::Transport;
using ::corvane::provider::testing::TransportName;
using ::corvane::tavrin::testing::SilentListener;
using ::corvane::tavrin::testing::TestDatabase;
using ::google::protobuf::util::MessageDifferencer;

// Expected word for word, so a change of this text in the provider must be made here too. One
// message covers an unreachable server, a refused sslmode and a failed schema check, so the tests
// can tell those causes apart only by their case names.
constexpr char kTemporary[] =
    "Tavrin PostgreSQL is temporarily unavailable or its schema is incompatible";
constexpr char kNoTrackedMedia[] = "configured Tavrin user ID has no tracked media";

// Connects once, then feeds the returned credentials into the refresh and account calls, so each
// step depends on the one before. The user needs a watched movie first, because connecting refuses
// a user without tracked media.
TEST_P(ProviderDatabaseTest, ConnectsRefreshesAndDescribesTheAccount) {
  int64_t user = db().AddUser("alice");
  db().WatchMovie(user, db().AddMovie("603", "The Matrix"));
  tavrin::Config config = ConfigFor(user);
  // Pads the password with a space and a tab in front and an ideographic space and a newline
  // behind. The login must succeed in spite of the padding, ASCII or not.
  const std::string entered = absl::StrCat(" \t", config.Password, "\u3000\n");

  pb::DezerOzazCredentialResponse exchanged = exchange(config, entered);
  pb::DezerOzazCredentialResponse want;
  // The credential carries the password as it was entered, padding included, not the form that
  // logged in.
  want.mutable_credentials()->set_access_token(entered);
  want.mutable_credentials()->set_token_type("PostgreSQL password");
  *want.mutable_account() = account(user);
  EXPECT_TRUE(MessageDifferencer::Equals(exchanged, want)) << exchanged.ShortDebugString();

  // The returned credentials replace those ProfileFor put in, so the two calls below must also log
  // in with the padded password.
  pb::DezerOzazAuthenticatedContext profile = ProfileFor(config);
  *profile.mutable_credentials() = exchanged.credentials();
  {
    grpc::ClientContext context;
    pb::DezerOzazRefreshCredentialsRequest request;
    *request.mutable_context() = profile;
    pb::DezerOzazCredentialResponse response;
    ASSERT_TRUE(endpoint_->stub().RefreshCredentials(&context, request, &response).ok());
    EXPECT_TRUE(MessageDifferencer::Equals(response, want)) << response.ShortDebugString();
  }
  {
    grpc::ClientContext context;
    pb::DezerOzazGetAccountRequest request;
    *request.mutable_context() = profile;
    pb::DezerOzazGetAccountResponse response;
    ASSERT_TRUE(endpoint_->stub().GetAccount(&context, request, &response).ok());
    pb::DezerOzazGetAccountResponse want_account;
    *want_account.mutable_account() = account(user);
    EXPECT_TRUE(MessageDifferencer::Equals(response, want_account)) << response.ShortDebugString();
  }
}

// Each case changes a fresh database or the settings, then connects.
TEST_P(ProviderDatabaseTest, EachConnectionFailureGivesItsFault) {
  // `arrange` runs once the database is filled and the settings are made, so it can spoil either.
  // An ASSERT that fails inside it leaves only the lambda, and the calls after it still run.
  struct Case {
    const char* name;
    std::function<void(TestDatabase&, tavrin::Config&)> arrange;
    pb::DezerOzazFaultCode code;
    std::string message;
  } cases[] = {
      {"wrong password", [](TestDatabase&, tavrin::Config& c) { c.Password = "wrong"; },
       pb::WATCH_SYNC_FAULT_CODE_INVALID_CREDENTIAL,
       "Tavrin rejected the read-only PostgreSQL password"},
      {"role may not connect",
       [](TestDatabase& db, tavrin::Config&) {
         // PostgreSQL grants CONNECT on a new database to PUBLIC, so taking it from PUBLIC is what
         // shuts the role out. The server then refuses the session with 42501, not with a password
         // error.
         ASSERT_TRUE(db.Exec(absl::StrCat("REVOKE CONNECT ON DATABASE ",
                                          TestDatabase::Identifier(db.name()), " FROM PUBLIC"))
                         .ok());
       },
       pb::WATCH_SYNC_FAULT_CODE_PERMISSION_DENIED,
       "The Tavrin PostgreSQL role lacks required read access"},
      {"missing column",
       [](TestDatabase& db, tavrin::Config&) { db.DropColumn("app_episode", "related_season_id"); },
       pb::WATCH_SYNC_FAULT_CODE_TEMPORARY, kTemporary},
      // Columns the role may not read are hidden from it.
      {"table not readable", [](TestDatabase& db, tavrin::Config&) { db.RevokeSelect("app_item"); },
       pb::WATCH_SYNC_FAULT_CODE_TEMPORARY, kTemporary},
      {"unreachable server",
       [](TestDatabase&, tavrin::Config& c) { c.Port = tavrin::testing::ClosedLoopbackPort(); },
       pb::WATCH_SYNC_FAULT_CODE_TEMPORARY, kTemporary},
      {"sslmode the client refuses",
       [](TestDatabase&, tavrin::Config& c) { c.SSLMode = "sometimes"; },
       pb::WATCH_SYNC_FAULT_CODE_TEMPORARY, kTemporary},
      {"user without tracked media",
       [](TestDatabase& db, tavrin::Config& c) { c.UserID = db.AddUser("nobody"); },
       pb::WATCH_SYNC_FAULT_CODE_INVALID_REQUEST, kNoTrackedMedia},
      {"user id with no user", [](TestDatabase&, tavrin::Config& c) { c.UserID = 999999; },
       pb::WATCH_SYNC_FAULT_CODE_INVALID_REQUEST, kNoTrackedMedia},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Dropped columns and revoked rights stay in a database, so each case gets its own instead of
    // sharing db(), where one case's damage would decide the next one's fault.
    absl::StatusOr<std::unique_ptr<TestDatabase>> db = TestDatabase::Create();
    ASSERT_TRUE(db.ok()) << db.status();
    int64_t user = (*db)->AddUser("alice");
    (*db)->WatchMovie(user, (*db)->AddMovie("603", "The Matrix"));
    // Taken before `arrange`, which may then overwrite one setting, such as the port or the user
    // ID, while the others stay valid. That way the fault has a single cause.
    tavrin::Config config = (*db)->ReadOnlyConfig(user);
    c.arrange(**db, config);

    // The proof of every method that connects a profile.
    pb::DezerOzazAuthenticatedContext profile = ProfileFor(config);
    {
      grpc::ClientContext context;
      pb::DezerOzazExchangeAPIKeyRequest request;
      request.set_capability_id("tavrin");
      *request.mutable_provider_config() = profile.provider_config();
      // The password travels apart from the provider settings in this call, so the "wrong
      // password" case reaches the server through this field.
      request.set_api_key(config.Password);
      pb::DezerOzazCredentialResponse response;
      ASSERT_TRUE(endpoint_->stub().ExchangeAPIKey(&context, request, &response).ok());
      ExpectOnlyFault(response, c.code, c.message);
    }
    {
      grpc::ClientContext context;
      pb::DezerOzazGetAccountRequest request;
      *request.mutable_context() = profile;
      pb::DezerOzazGetAccountResponse response;
      ASSERT_TRUE(endpoint_->stub().GetAccount(&context, request, &response).ok());
      ExpectOnlyFault(response, c.code, c.message);
    }
  }
}

// The cases share one database, so order matters: the first two change only their settings, while
// the last revokes a right for good. A case added after it would meet the unreadable table as
// well.
TEST_P(ProviderDatabaseTest, ListingFaultsComeFromOpeningAndReading) {
  int64_t user = db().AddUser("alice");
  db().WatchMovie(user, db().AddMovie("603", "The Matrix"));
  struct Case {
    const char* name;
    std::function<void(tavrin::Config&)> arrange;
    pb::DezerOzazFaultCode code;
    std::string message;
  } cases[] = {
      {"wrong password", [](tavrin::Config& c) { c.Password = "wrong"; },
       pb::WATCH_SYNC_FAULT_CODE_INVALID_CREDENTIAL,
       "Tavrin rejected the read-only PostgreSQL password"},
      {"unreachable server",
       [](tavrin::Config& c) { c.Port = tavrin::testing::ClosedLoopbackPort(); },
       pb::WATCH_SYNC_FAULT_CODE_TEMPORARY, kTemporary},
      // Reading the page needs app_item; the listing makes no schema check.
      {"table not readable", [this](tavrin::Config&) { db().RevokeSelect("app_item"); },
       pb::WATCH_SYNC_FAULT_CODE_PERMISSION_DENIED,
       "The Tavrin PostgreSQL role lacks required read access"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew in each round, so the wrong password of the first case does not carry over into
    // the unreachable server case and change its fault.
    tavrin::Config config = ConfigFor(user);
    c.arrange(config);
    ExpectOnlyFault(ListProfilePage(ProfileFor(config), "", 10), c.code, c.message);
  }
}

// A password past the bound is refused as a request fault before anything
// connects: the login would spend seconds hashing it.
TEST_P(ProviderDatabaseTest, OverlongPasswordIsARequestFault) {
  int64_t user = db().AddUser("alice");
  db().WatchMovie(user, db().AddMovie("603", "The Matrix"));
  tavrin::Config config = ConfigFor(user);
  config.Password.clear();
  // U+00E9 takes two bytes in UTF-8, so 512 * 1024 rounds build 1,048,576 bytes, 1024 times the
  // bound named in the message.
  for (int i = 0; i < 512 * 1024; ++i) config.Password += "\u00E9";
  const std::string message = "read-only PostgreSQL password must be at most 1024 bytes";
  // Connecting and listing are both tried, since each takes the password from a different part of
  // its request and must apply the bound itself or through shared code.
  ExpectOnlyFault(exchange(config, config.Password), pb::WATCH_SYNC_FAULT_CODE_INVALID_REQUEST,
                  message);
  ExpectOnlyFault(ListProfilePage(ProfileFor(config), "", 10),
                  pb::WATCH_SYNC_FAULT_CODE_INVALID_REQUEST, message);
}

// Makes every read of app_movie by the read-only role sleep on the server,
// which only the caller's deadline or cancellation ends. The schema check
// reads the catalog alone and passes.
void StallMovieReads(TestDatabase& db) {
  // By default row level security passes over superusers and the table's owner, so the policy
  // binds the read-only role without stalling sessions of those.
  ASSERT_TRUE(db.Exec("ALTER TABLE public.app_movie ENABLE ROW LEVEL SECURITY").ok());
  // The subquery does not depend on the row, so PostgreSQL runs it once per statement: a read
  // sleeps 600 seconds in total, not per movie. That is far beyond the limits the tests wait for.
  ASSERT_TRUE(db.Exec("CREATE POLICY stall ON public.app_movie FOR SELECT "
                      "USING ((SELECT true FROM pg_sleep(600)))")
                  .ok());
}

// Watches, from a thread of its own, for a session of the read-only role to
// sleep in a stalled read. Over once it saw one or gave up looking.
class StallWatcher {
 public:
  // The thread keeps a reference to `db`, which must outlive the watcher.
  explicit StallWatcher(TestDatabase& db)
      : thread_([this, &db] {
          // Up to 500 looks with 20 ms between them, so about ten seconds plus the time of the
          // queries. A failed query counts as nothing seen and is tried again.
          for (int attempt = 0; attempt < 500 && !stalled_; ++attempt) {
            absl::StatusOr<tavrin::testing::Rows> rows = db.Query(
                "SELECT count(*) FROM pg_stat_activity WHERE usename = $1 AND wait_event = "
                "'PgSleep'",
                {db.read_only_role()});
            if (rows.ok() && (*rows)[0][0] != "0") {
              stalled_ = true;
            } else {
              absl::SleepFor(absl::Milliseconds(20));
            }
          }
          // Set after `stalled_`, so whoever sees over() return true can take stalled() as final.
          over_ = true;
        }) {}
  // Waits for the search to end, which may take its full ten seconds if no stall shows up. Without
  // the join, destroying a running std::thread would terminate the process.
  ~StallWatcher() { thread_.join(); }

  // True also when the search gave up, so callers that wait on it cannot hang; they must ask
  // stalled() to learn whether a sleeping session was seen.
  bool over() const { return over_; }
  bool stalled() const { return stalled_; }

 private:
  std::atomic<bool> stalled_{false};
  std::atomic<bool> over_{false};
  // Declared last because members are initialised in declaration order: the thread starts at once
  // and uses both flags, which must exist by then.
  std::thread thread_;
};

// Sessions of the read-only role still open; waits (boundedly) for them to
// go away, as a call must stop its work on the server and close its store.
int SessionsAfterSettling(TestDatabase& db) {
  // Starts at -1 so that the loop is entered; 0 would read as already settled.
  int sessions = -1;
  // The first look is immediate and the other 199 wait 50 ms each, about ten seconds in all. If
  // sessions remain, the last count is returned and appears in the caller's failed expectation.
  for (int attempt = 0; attempt < 200 && sessions != 0; ++attempt) {
    if (attempt > 0) absl::SleepFor(absl::Milliseconds(50));
    absl::StatusOr<tavrin::testing::Rows> rows =
        db.Query("SELECT count(*) FROM pg_stat_activity WHERE usename = $1", {db.read_only_role()});
    if (!rows.ok()) {
      ADD_FAILURE() << rows.status();
      // Can never equal the 0 that callers expect, so a failed query is not mistaken for a settled
      // server.
      return -1;
    }
    // count(*) without grouping gives exactly one row and never null, so the value can be read
    // without a check.
    sessions = std::stoi(*(*rows)[0][0]);
  }
  return sessions;
}

TEST_P(ProviderDatabaseTest, DeadlineOrCancellationEndsTheStepInProgress) {
  int64_t user = db().AddUser("alice");
  db().WatchMovie(user, db().AddMovie("603", "The Matrix"));
  tavrin::Config config = ConfigFor(user);

  // Opening a server that never answers: the caller's deadline, not the
  // ten seconds the store allows, ends it.
  absl::StatusOr<SilentListener> silent = SilentListener::Start();
  ASSERT_TRUE(silent.ok()) << silent.status();
  // A copy, because the later steps need `config` with the port of the real database.
  tavrin::Config silent_config = config;
  silent_config.Port = silent->port();
  tavrin::CallContext soon{.deadline = absl::Now() + absl::Milliseconds(300)};
  absl::Time start = absl::Now();
  std::optional<pb::DezerOzazFault> fault = validateConnection(soon, silent_config);
  // Five seconds lies between the 300 ms deadline and the store's own ten seconds, so the check
  // fails if the caller's deadline is ignored.
  EXPECT_LT(absl::Now() - start, absl::Seconds(5));
  ASSERT_TRUE(fault.has_value());
  EXPECT_EQ(fault->code(), pb::WATCH_SYNC_FAULT_CODE_TEMPORARY);

  // Stuck in the user test: the user test's fault.
  StallMovieReads(db());
  {
    StallWatcher watcher(db());
    // Polled by the call while it runs. It turns true when the watcher has seen the sleep or given
    // up, so the call is cancelled inside the stalled read, or at the latest when the search ends.
    tavrin::CallContext cancelled{.cancelled = [&watcher] { return watcher.over(); }};
    fault = validateConnection(cancelled, config);
    // Shows that the cancellation met a sleeping read. Without it the test could pass on a call
    // that ended for another reason.
    EXPECT_TRUE(watcher.stalled());
  }
  ASSERT_TRUE(fault.has_value());
  EXPECT_EQ(fault->code(), pb::WATCH_SYNC_FAULT_CODE_INVALID_REQUEST);
  EXPECT_EQ(fault->safe_message(), kNoTrackedMedia);
  EXPECT_EQ(SessionsAfterSettling(db()), 0);

  // Through gRPC: the host's deadline and its cancellation reach the page
  // statement, which stops on the server.
  pb::DezerOzazListRemoteStateRequest request;
  *request.mutable_context() = ProfileFor(config);
  {
    grpc::ClientContext context;
    const absl::Time start = absl::Now();
    context.set_deadline(absl::ToChronoTime(start + absl::Milliseconds(500)));
    pb::DezerOzazListRemoteStateResponse response;
    grpc::Status status = endpoint_->stub().ListRemoteState(&context, request, &response);
    EXPECT_LT(absl::Now() - start, absl::Seconds(5));
    // The client and the server work to the same deadline and either may notice it first, so both
    // a deadline status and an answered fault are accepted.
    ExpectDeadlineOrTemporaryFault(status, response, kTemporary);
    EXPECT_EQ(SessionsAfterSettling(db()), 0);
  }
  {
    grpc::ClientContext context;
    // The blocking call below holds this thread, so the cancellation has to come from another one.
    std::thread canceller([this, &context] {
      StallWatcher watcher(db());
      while (!watcher.over()) absl::SleepFor(absl::Milliseconds(10));
      // An EXPECT, not an ASSERT, so that TryCancel still runs when no stall was seen; otherwise
      // the call would sleep on and the join would wait for it.
      EXPECT_TRUE(watcher.stalled());
      context.TryCancel();
    });
    pb::DezerOzazListRemoteStateResponse response;
    EXPECT_EQ(endpoint_->stub().ListRemoteState(&context, request, &response).error_code(),
              grpc::StatusCode::CANCELLED);
    // The thread uses `context`, so it must end before the context goes out of scope.
    canceller.join();
    EXPECT_EQ(SessionsAfterSettling(db()), 0);
  }
}

// Everything the threads read is built before they start and not changed afterwards, so they need
// no lock.
TEST_P(ProviderDatabaseTest, ConcurrentCallsShareNothing) {
  std::vector<std::vector<pb::DezerOzazRemoteState>> want(4);
  std::vector<tavrin::Config> configs;
  for (int u = 0; u < 4; ++u) {
    int64_t user = db().AddUser(absl::StrCat("user", u));
    // User u gets 2u + 4 movies, so the four users have 4, 6, 8 and 10. The ids start at 700 for
    // each of them, so rows mixed up between users show mainly as a wrong number of items.
    for (int i = 0; i <= 2 * u + 3; ++i) {
      std::string id = absl::StrCat(700 + i);
      db().WatchMovie(user, db().AddMovie(id, "Movie " + id), {.end_date = kWatchedAt});
      want[u].push_back(MovieItem(id, "Movie " + id, 1, kWatchedAt));
    }
    configs.push_back(ConfigFor(user));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      // Two threads share each user: threads 1 and 5 both take user 1 but pass 2 and 3 to ListAll,
      // so the same rows are listed at once in different steps.
      const int u = t % 4;
      pb::DezerOzazCredentialResponse connected = exchange(configs[u], configs[u].Password);
      EXPECT_EQ(connected.account().external_subject(), absl::StrCat("tavrin:", configs[u].UserID));
      ExpectSameItems(ListAll(ProfileFor(configs[u]), 1 + t % 3), want[u]);
    });
  }
  for (std::thread& thread : threads) thread.join();
}

// Runs each test above once per transport. The direct validateConnection calls stay in the test
// process under both.
INSTANTIATE_TEST_SUITE_P(Transports, ProviderDatabaseTest,
                         ::testing::Values(Transport::kInProcess, Transport::kExecutable),
                         TransportName);

}  // namespace
}  // namespace corvane::provider
