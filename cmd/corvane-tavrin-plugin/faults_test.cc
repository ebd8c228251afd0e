// The plug-in executable, launched as the host launches it, when the
// database goes away or never answers, and when the host cancels its calls,
// vanishes, or stops the plug-in while calls are running. Runs under
// scripts/with-postgres.
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "cmd/corvane-tavrin-plugin/testing/system_testing.h"
#include "grpcpp/create_channel.h"
#include "gtest/gtest.h"
#include "internal/plugin/grpc_controller.grpc.pb.h"
#include "internal/provider/page_token.h"
#include "internal/provider/provider.h"
#include "internal/tavrin/connector.h"
#include "internal/tavrin/testing/testdb.h"

namespace corvane::systemtest {
namespace {

using tavrin::testing::SilentListener;
using tavrin::testing::TestDatabase;

// Watched movies "movie:tmdb:1000", "movie:tmdb:1001", ... for `user`; their
// keys in listing order.
std::vector<std::string> SeedMovies(TestDatabase& db, int64_t user, int count) {
  std::vector<std::string> keys;
  for (int i = 0; i < count; ++i) {
    const std::string id = absl::StrCat(1000 + i);
    db.WatchMovie(user, db.AddMovie(id, "Movie " + id));
    keys.push_back("movie:tmdb:" + id);
  }
  return keys;
}

void AppendKeys(const pb::DezerOzazListRemoteStateResponse& page, std::vector<std::string>& keys) {
  for (const pb::DezerOzazRemoteState& item : page.items()) {
    keys.push_back(item.provider_item_key());
  }
}

// Listings started together, each on a thread of its own, until they end.
class Listings {
 public:
  Listings(pb::DezerOzazProvider::Stub& stub, const pb::DezerOzazListRemoteStateRequest& request,
           int count)
      : contexts_(new grpc::ClientContext[count]), statuses_(count) {
    for (int i = 0; i < count; ++i) {
      contexts_[i].set_deadline(absl::ToChronoTime(absl::Now() + absl::Seconds(60)));
      threads_.emplace_back([this, &stub, request, i] {
        pb::DezerOzazListRemoteStateResponse response;
        statuses_[i] = stub.ListRemoteState(&contexts_[i], request, &response);
      });
    }
  }
  ~Listings() {
    CancelAll();
    Wait();
  }

  void CancelAll() {
    for (size_t i = 0; i < statuses_.size(); ++i) contexts_[i].TryCancel();
  }

  // How each ended.
  std::vector<grpc::StatusCode> Wait() {
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
    std::vector<grpc::StatusCode> codes;
    for (const grpc::Status& status : statuses_) codes.push_back(status.error_code());
    return codes;
  }

 private:
  std::unique_ptr<grpc::ClientContext[]> contexts_;
  std::vector<grpc::Status> statuses_;
  std::vector<std::thread> threads_;
};

// PostgreSQL shut down by its administrator in the middle of a listing, once
// while a page is being read and once between two calls, then started again:
// the host's retry with the token it holds reads the rest.
TEST(DatabaseOutageTest, ListingResumesWithTheSameTokenOnceTheServerIsBack) {
  absl::StatusOr<std::unique_ptr<PrivateServer>> pg = PrivateServer::Start();
  ASSERT_TRUE(pg.ok()) << pg.status();
  absl::StatusOr<std::unique_ptr<TestDatabase>> db = TestDatabase::Create((*pg)->server());
  ASSERT_TRUE(db.ok()) << db.status();
  const int64_t user = (*db)->AddUser("alice");
  const std::vector<std::string> want = SeedMovies(**db, user, 25);
  // Every page goes to the database: nothing is read ahead beyond a page of
  // 10 and its extra row (rows read ahead would serve the next pages through
  // the outage).
  std::unique_ptr<Plugin> plugin =
      Plugin::Start({.environment = {{provider::kReadAheadVariable, "11"}}});
  ASSERT_NE(plugin, nullptr);
  const pb::DezerOzazAuthenticatedContext profile = ProfileFor((*db)->ReadOnlyConfig(user));

  pb::DezerOzazListRemoteStateResponse first;
  ASSERT_TRUE(List(plugin->provider(), ListRequest(profile, "", 10), &first).ok());
  ASSERT_EQ(first.items_size(), 10) << first.ShortDebugString();
  const std::string token = first.next_page_token();
  std::vector<std::string> listed;
  AppendKeys(first, listed);

  ASSERT_TRUE(SlowDownMovieReads(**db, 600).ok());
  pb::DezerOzazListRemoteStateResponse cut_off;
  std::thread reader([&] {
    EXPECT_TRUE(List(plugin->provider(), ListRequest(profile, token, 10), &cut_off).ok());
  });
  EXPECT_TRUE(
      Eventually([&] { return SleepingSessionsOfReadOnlyRole(**db) == 1; }, absl::Seconds(20)));
  ASSERT_TRUE((*pg)->Stop().ok());
  reader.join();
  ExpectOnlyFault(cut_off, pb::WATCH_SYNC_FAULT_CODE_TEMPORARY, kTemporaryMessage);

  pb::DezerOzazListRemoteStateResponse while_down;
  EXPECT_TRUE(List(plugin->provider(), ListRequest(profile, token, 10), &while_down).ok());
  ExpectOnlyFault(while_down, pb::WATCH_SYNC_FAULT_CODE_TEMPORARY, kTemporaryMessage);

  ASSERT_TRUE((*pg)->Restart().ok());
  ASSERT_TRUE((*pg)
                  ->Exec((*db)->name(),
                         "DROP POLICY slow ON public.app_movie; "
                         "ALTER TABLE public.app_movie DISABLE ROW LEVEL SECURITY")
                  .ok());
  pb::DezerOzazListRemoteStateResponse page;
  for (std::string next = token; !next.empty(); next = page.next_page_token()) {
    page.Clear();
    ASSERT_TRUE(List(plugin->provider(), ListRequest(profile, next, 10), &page).ok());
    ASSERT_FALSE(page.has_fault()) << page.ShortDebugString();
    AppendKeys(page, listed);
  }
  EXPECT_EQ(listed, want);
  // The whole listing, outage and all, reads as of its first page.
  absl::StatusOr<provider::pageToken> first_token = provider::decodePageToken(token, absl::Now());
  ASSERT_TRUE(first_token.ok());
  EXPECT_EQ(page.next_cursor(), provider::FormatInstant(first_token->Cutoff));
  plugin->ExpectCleanShutdown();
}

// A database address that accepts connections and never answers: the
// connection bound of ten seconds ends a call without a deadline of its
// own, a shorter deadline of the host's ends another first, and nothing of
// either is left open in the plug-in.
TEST(SilentDatabaseTest, ConnectBoundAndShorterDeadlinesEndTheWait) {
  absl::StatusOr<SilentListener> silent = SilentListener::Start();
  ASSERT_TRUE(silent.ok()) << silent.status();
  tavrin::Config config{.Host = "127.0.0.1",
                        .Port = silent->port(),
                        .Database = "tavrin",
                        .User = "corvane_sync",
                        .Password = "secret",
                        .SSLMode = "require",
                        .UserID = 1};
  std::unique_ptr<Plugin> plugin = Plugin::Start();
  ASSERT_NE(plugin, nullptr);
  absl::StatusOr<ProcessStats> before = StatsOf(plugin->pid());
  ASSERT_TRUE(before.ok());

  std::thread bounded([&] {
    const absl::Time start = absl::Now();
    pb::DezerOzazListRemoteStateResponse response;
    // The host's own deadline here lies well beyond the bound.
    EXPECT_TRUE(
        List(plugin->provider(), ListRequest(ProfileFor(config)), &response, absl::Seconds(60))
            .ok());
    const absl::Duration took = absl::Now() - start;
    ExpectOnlyFault(response, pb::WATCH_SYNC_FAULT_CODE_TEMPORARY, kTemporaryMessage);
    EXPECT_GE(took, absl::Seconds(5));  // not refused early: it waited
    EXPECT_LE(took, absl::Seconds(10) + absl::Seconds(10));
  });
  {
    const absl::Time start = absl::Now();
    grpc::ClientContext context;
    context.set_deadline(absl::ToChronoTime(start + absl::Seconds(1)));
    pb::DezerOzazGetAccountRequest request;
    *request.mutable_context() = ProfileFor(config);
    pb::DezerOzazGetAccountResponse response;
    grpc::Status status = plugin->provider().GetAccount(&context, request, &response);
    EXPECT_LE(absl::Now() - start, absl::Seconds(1) + absl::Seconds(4));
    ExpectDeadlineOrTemporaryFault(status, response, kTemporaryMessage);
  }
  bounded.join();

  absl::StatusOr<ProcessStats> after;
  EXPECT_TRUE(Eventually(
      [&] {
        after = StatsOf(plugin->pid());
        return after.ok() && after->descriptors <= before->descriptors;
      },
      absl::Seconds(10)))
      << "descriptors before " << before->descriptors << ", after "
      << (after.ok() ? after->descriptors : -1);
  plugin->ExpectCleanShutdown();
}

// Listings asleep in their page statement on the server when the host gives
// up on them in one way or another.
class InterruptedCallsTest : public tavrin::testing::TavrinDatabaseTest {
 protected:
  static constexpr int kCalls = 8;
  // All of them reach the server together.
  static_assert(kCalls <= tavrin::kMaxConnectionsPerServer);

  void SetUp() override {
    TavrinDatabaseTest::SetUp();
    user_ = db().AddUser("alice");
    SeedMovies(db(), user_, 5);
    ASSERT_TRUE(SlowDownMovieReads(db(), 600).ok());
    request_ = ListRequest(ProfileFor(db().ReadOnlyConfig(user_)));
  }

  void ExpectAllAsleepOnTheServer(int count) {
    EXPECT_TRUE(Eventually([&] { return SleepingSessionsOfReadOnlyRole(db()) == count; },
                           absl::Seconds(30)))
        << SleepingSessionsOfReadOnlyRole(db()) << " of " << count << " asleep";
  }

  // Every statement stopped on the server and every connection closed.
  void ExpectNoSessionLeft() {
    EXPECT_TRUE(Eventually([&] { return SessionsOfReadOnlyRole(db()) == 0; }, absl::Seconds(10)))
        << SessionsOfReadOnlyRole(db()) << " sessions of the plug-in's role left";
  }

  int64_t user_ = 0;
  pb::DezerOzazListRemoteStateRequest request_;
};

TEST_F(InterruptedCallsTest, CancelledCallsStopTheirStatements) {
  std::unique_ptr<Plugin> plugin = Plugin::Start();
  ASSERT_NE(plugin, nullptr);
  {
    Listings calls(plugin->provider(), request_, kCalls);
    ExpectAllAsleepOnTheServer(kCalls);
    calls.CancelAll();
    for (grpc::StatusCode code : calls.Wait()) {
      EXPECT_EQ(code, grpc::StatusCode::CANCELLED);
    }
  }
  ExpectNoSessionLeft();

  ASSERT_TRUE(RestoreMovieReads(db()).ok());
  pb::DezerOzazListRemoteStateResponse response;
  ASSERT_TRUE(List(plugin->provider(), request_, &response).ok());
  EXPECT_EQ(response.items_size(), 5) << response.ShortDebugString();
  plugin->ExpectCleanShutdown();
}

// Beyond the plug-in's connection cap, the other calls wait for a free
// connection when the plug-in stops.
TEST_F(InterruptedCallsTest, ShutdownDuringManyCallsEndsCleanly) {
  std::unique_ptr<Plugin> plugin = Plugin::Start();
  ASSERT_NE(plugin, nullptr);
  Listings calls(plugin->provider(), request_, 2 * kCalls);
  ExpectAllAsleepOnTheServer(std::min(2 * kCalls, tavrin::kMaxConnectionsPerServer));
  plugin->ExpectCleanShutdown();
  for (grpc::StatusCode code : calls.Wait()) {
    EXPECT_NE(code, grpc::StatusCode::OK);
  }
  ExpectNoSessionLeft();
}

// The host goes away without a word: its socket connection breaks while
// the calls run. With one connection per channel the plug-in serves on;
// over a multiplexed connection, whose end ends serving, it exits.
class VanishingHostTest : public InterruptedCallsTest,
                          public ::testing::WithParamInterface<bool> {};

TEST_P(VanishingHostTest, BrokenConnectionStopsTheStatements) {
  const bool multiplexed = GetParam();
  TempDir link_dir;
  absl::StatusOr<std::shared_ptr<CuttableLink>> link = CuttableLink::Start(link_dir.path());
  ASSERT_TRUE(link.ok()) << link.status();
  std::unique_ptr<Plugin> plugin =
      Plugin::Start({.multiplex = multiplexed ? "1" : ""},
                    ThroughLink(*link, multiplexed ? pluginhost::NewMultiplexChannelFactory()
                                                   : pluginhost::NewSocketChannelFactory()));
  ASSERT_NE(plugin, nullptr);
  {
    Listings calls(plugin->provider(), request_, kCalls);
    ExpectAllAsleepOnTheServer(kCalls);
    (*link)->Cut();
    for (grpc::StatusCode code : calls.Wait()) {
      EXPECT_EQ(code, grpc::StatusCode::UNAVAILABLE);
    }
  }
  ExpectNoSessionLeft();
  if (multiplexed) {
    plugin->ExpectEndsCleanly();
    return;
  }
  // Still serving: a host that comes back straight to the socket stops it.
  std::shared_ptr<grpc::Channel> direct = grpc::CreateChannel(
      "unix:" + plugin->host().handshake().address, grpc::InsecureChannelCredentials());
  grpc::ClientContext context;
  context.set_deadline(absl::ToChronoTime(absl::Now() + absl::Seconds(10)));
  pb::GetManifestRequest request;
  pb::GetManifestResponse manifest;
  EXPECT_TRUE(pb::Runtime::NewStub(direct)->GetManifest(&context, request, &manifest).ok());
  grpc::ClientContext stop;
  ::plugin::Empty empty;
  (void)::plugin::GRPCController::NewStub(direct)->Shutdown(&stop, empty, &empty);
  plugin->ExpectEndsCleanly();
}

INSTANTIATE_TEST_SUITE_P(Connections, VanishingHostTest, ::testing::Bool(), ConnectionKind);

}  // namespace
}  // namespace corvane::systemtest
