// The provider through gRPC against a real PostgreSQL shaped like Tavrin's
// (run under scripts/with-postgres): served in-process, and in the plug-in
// executable launched as the host launches it.
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "google/protobuf/util/message_differencer.h"
#include "google/protobuf/util/time_util.h"
#include "gtest/gtest.h"
#include "internal/provider/page_token.h"
#include "internal/provider/provider.h"
#include "internal/provider/provider_test_server.h"
#include "internal/tavrin/testdb.h"
#include "pkg/posix/unique_fd.h"
#include "pkg/pluginhost/host.h"

namespace corvane::provider {
namespace {

namespace pb = corvane::plugin::v1;
using ::corvane::provider::testing::ExpectOnlyFault;
using ::corvane::provider::testing::ProviderEndpoint;
using ::corvane::provider::testing::ProfileFor;
using ::corvane::provider::testing::ProviderTestServer;
using ::corvane::provider::testing::SettingsFor;
using ::corvane::tavrin::testing::EpisodeWatch;
using ::corvane::tavrin::testing::MovieWatch;
using ::corvane::tavrin::testing::SilentListener;
using ::corvane::tavrin::testing::TestDatabase;
using ::google::protobuf::util::MessageDifferencer;

const absl::Time kWatchedAt =
    absl::FromUnixSeconds(1718000000) + absl::Microseconds(123456);  // 2024-06-10

constexpr char kTemporary[] =
    "Tavrin PostgreSQL is temporarily unavailable or its schema is incompatible";
constexpr char kNoTrackedMedia[] = "configured Tavrin user ID has no tracked media";

// A loopback port where nothing listens.
int closedPort() {
  pluginframework::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "no free loopback port";
  }
  return ntohs(addr.sin_port);
}

pb::DezerOzazRemoteState movieItem(absl::string_view tmdb_id, absl::string_view title,
                                   int play_count, std::optional<absl::Time> last) {
  pb::DezerOzazRemoteState item;
  item.set_provider_item_key(absl::StrCat("movie:tmdb:", tmdb_id));
  item.mutable_media()->set_media_type(pb::WATCH_SYNC_MEDIA_TYPE_MOVIE);
  item.mutable_media()->set_title(std::string(title));
  (*item.mutable_media()->mutable_external_ids())["tmdb"] = std::string(tmdb_id);
  item.mutable_watched()->set_play_count(play_count);
  if (last) {
    *item.mutable_watched()->mutable_last_watched_at() =
        google::protobuf::util::TimeUtil::NanosecondsToTimestamp(absl::ToUnixNanos(*last));
  }
  return item;
}

pb::DezerOzazRemoteState episodeItem(absl::string_view series_id, absl::string_view title,
                                     int season, int episode, int play_count,
                                     std::optional<absl::Time> last) {
  pb::DezerOzazRemoteState item = movieItem(series_id, title, play_count, last);
  item.set_provider_item_key(absl::StrCat("episode:tmdb:", series_id, ":", season, ":", episode));
  pb::DezerOzazMedia* media = item.mutable_media();
  media->clear_external_ids();
  media->set_media_type(pb::WATCH_SYNC_MEDIA_TYPE_EPISODE);
  media->set_series_title(std::string(title));
  (*media->mutable_series_external_ids())["tmdb"] = std::string(series_id);
  media->set_season_number(season);
  media->set_episode_number(episode);
  return item;
}

void expectSameItems(const std::vector<pb::DezerOzazRemoteState>& got,
                     const std::vector<pb::DezerOzazRemoteState>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(MessageDifferencer::Equals(got[i], want[i]))
        << "item " << i << "\ngot:  " << got[i].ShortDebugString()
        << "\nwant: " << want[i].ShortDebugString();
  }
}

// The plug-in executable, started and connected the way the host does it.
class LaunchedProvider : public ProviderEndpoint {
 public:
  static std::unique_ptr<LaunchedProvider> Start(const std::string& executable) {
    absl::StatusOr<std::unique_ptr<pluginhost::PluginHost>> host =
        pluginhost::PluginHost::Start({.executable = executable});
    if (!host.ok()) {
      ADD_FAILURE() << host.status();
      return nullptr;
    }
    if (absl::Status connected = (*host)->Connect(); !connected.ok()) {
      ADD_FAILURE() << connected << "\nstderr:\n" << (*host)->process().Stderr();
      return nullptr;
    }
    return std::unique_ptr<LaunchedProvider>(new LaunchedProvider(*std::move(host)));
  }

  plugin::v1::DezerOzazProvider::Stub& stub() override { return *stub_; }

  // Stops the plug-in through its controller; gives its exit status and what
  // it wrote to standard error.
  std::pair<absl::StatusOr<int>, std::string> Stop() {
    absl::StatusOr<int> status = host_->Shutdown();
    return {status, host_->process().Stderr()};
  }

 private:
  explicit LaunchedProvider(std::unique_ptr<pluginhost::PluginHost> host)
      : host_(std::move(host)), stub_(pb::DezerOzazProvider::NewStub(host_->channel())) {}

  std::unique_ptr<pluginhost::PluginHost> host_;
  std::unique_ptr<pb::DezerOzazProvider::Stub> stub_;
};

enum class Transport { kInProcess, kExecutable };

class ProviderDatabaseTest : public tavrin::testing::TavrinDatabaseTest,
                             public ::testing::WithParamInterface<Transport> {
 protected:
  void SetUp() override {
    TavrinDatabaseTest::SetUp();
    if (GetParam() == Transport::kInProcess) {
      endpoint_ = std::make_unique<ProviderTestServer>();
      return;
    }
#ifdef CORVANE_TAVRIN_PLUGIN
    endpoint_ = LaunchedProvider::Start(CORVANE_TAVRIN_PLUGIN);
    ASSERT_NE(endpoint_, nullptr);
#else
    GTEST_SKIP() << "the plug-in executable is not part of this build";
#endif
  }

  void TearDown() override {
    if (auto* launched = dynamic_cast<LaunchedProvider*>(endpoint_.get())) {
      auto [status, stderr_text] = launched->Stop();
      EXPECT_EQ(status.value_or(-1), 0) << status.status();
      // Whatever the plug-in logged, the password is not in it.
      EXPECT_EQ(stderr_text.find(db().read_only_password()), std::string::npos) << stderr_text;
    }
  }

  tavrin::Config configFor(int64_t user_id) { return db().ReadOnlyConfig(user_id); }

  pb::DezerOzazCredentialResponse exchange(const tavrin::Config& config,
                                           absl::string_view api_key) {
    grpc::ClientContext context;
    pb::DezerOzazExchangeAPIKeyRequest request;
    request.set_capability_id("tavrin");
    *request.mutable_provider_config() = SettingsFor(config);
    request.set_api_key(std::string(api_key));
    pb::DezerOzazCredentialResponse response;
    grpc::Status status = endpoint_->stub().ExchangeAPIKey(&context, request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response;
  }

  pb::DezerOzazListRemoteStateResponse listPage(const pb::DezerOzazAuthenticatedContext& profile,
                                                const std::string& token, int page_size) {
    grpc::ClientContext context;
    pb::DezerOzazListRemoteStateRequest request;
    *request.mutable_context() = profile;
    request.set_page_token(token);
    request.set_page_size(page_size);
    pb::DezerOzazListRemoteStateResponse response;
    grpc::Status status = endpoint_->stub().ListRemoteState(&context, request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response;
  }

  // A whole listing, page by page, checking what every page promises.
  std::vector<pb::DezerOzazRemoteState> listAll(const pb::DezerOzazAuthenticatedContext& profile,
                                                int page_size) {
    const int limit = page_size >= 1 && page_size <= 100 ? page_size : 100;
    std::vector<pb::DezerOzazRemoteState> items;
    std::string token;
    std::optional<Instant> cutoff;
    for (int page = 0; page < 1000; ++page) {
      pb::DezerOzazListRemoteStateResponse response = listPage(profile, token, page_size);
      EXPECT_FALSE(response.has_fault()) << response.fault().ShortDebugString();
      EXPECT_TRUE(response.complete_snapshot());
      EXPECT_LE(response.items_size(), limit);
      items.insert(items.end(), response.items().begin(), response.items().end());
      if (response.next_page_token().empty()) {
        EXPECT_FALSE(response.next_cursor().empty());
        // The last page reports the cutoff that the first page took.
        if (cutoff) EXPECT_EQ(response.next_cursor(), formatInstant(*cutoff));
        return items;
      }
      EXPECT_EQ(response.items_size(), limit);
      EXPECT_TRUE(response.next_cursor().empty());
      absl::StatusOr<pageToken> next = decodePageToken(response.next_page_token(), absl::Now());
      EXPECT_TRUE(next.ok()) << next.status();
      if (!next.ok()) break;
      EXPECT_EQ(next->After, response.items().rbegin()->provider_item_key());
      if (cutoff) EXPECT_EQ(next->Cutoff, *cutoff);
      cutoff = next->Cutoff;
      token = response.next_page_token();
    }
    ADD_FAILURE() << "listing did not end";
    return items;
  }

  std::unique_ptr<ProviderEndpoint> endpoint_;
};

TEST_P(ProviderDatabaseTest, ConnectsRefreshesAndDescribesTheAccount) {
  int64_t user = db().AddUser("alice");
  db().WatchMovie(user, db().AddMovie("603", "The Matrix"));
  tavrin::Config config = configFor(user);
  const std::string entered = absl::StrCat(" \t", config.Password, "\u3000\n");

  pb::DezerOzazCredentialResponse exchanged = exchange(config, entered);
  pb::DezerOzazCredentialResponse want;
  want.mutable_credentials()->set_access_token(entered);
  want.mutable_credentials()->set_token_type("PostgreSQL password");
  *want.mutable_account() = account(user);
  EXPECT_TRUE(MessageDifferencer::Equals(exchanged, want)) << exchanged.ShortDebugString();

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
         ASSERT_TRUE(db.Exec(absl::StrCat("REVOKE CONNECT ON DATABASE ",
                                          TestDatabase::Identifier(db.name()), " FROM PUBLIC"))
                         .ok());
       },
       pb::WATCH_SYNC_FAULT_CODE_PERMISSION_DENIED,
       "The Tavrin PostgreSQL role lacks required read access"},
      {"missing column",
       [](TestDatabase& db, tavrin::Config&) {
         db.DropColumn("app_episode", "related_season_id");
       },
       pb::WATCH_SYNC_FAULT_CODE_TEMPORARY, kTemporary},
      // Columns the role may not read are hidden from it.
      {"table not readable",
       [](TestDatabase& db, tavrin::Config&) { db.RevokeSelect("app_item"); },
       pb::WATCH_SYNC_FAULT_CODE_TEMPORARY, kTemporary},
      {"unreachable server",
       [](TestDatabase&, tavrin::Config& c) { c.Port = closedPort(); },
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
    absl::StatusOr<std::unique_ptr<TestDatabase>> db = TestDatabase::Create();
    ASSERT_TRUE(db.ok()) << db.status();
    int64_t user = (*db)->AddUser("alice");
    (*db)->WatchMovie(user, (*db)->AddMovie("603", "The Matrix"));
    tavrin::Config config = (*db)->ReadOnlyConfig(user);
    c.arrange(**db, config);

    // The proof of every method that connects a profile.
    pb::DezerOzazAuthenticatedContext profile = ProfileFor(config);
    {
      grpc::ClientContext context;
      pb::DezerOzazExchangeAPIKeyRequest request;
      request.set_capability_id("tavrin");
      *request.mutable_provider_config() = profile.provider_config();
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
      {"unreachable server", [](tavrin::Config& c) { c.Port = closedPort(); },
       pb::WATCH_SYNC_FAULT_CODE_TEMPORARY, kTemporary},
      // Reading the page needs app_item; the listing makes no schema check.
      {"table not readable", [this](tavrin::Config&) { db().RevokeSelect("app_item"); },
       pb::WATCH_SYNC_FAULT_CODE_PERMISSION_DENIED,
       "The Tavrin PostgreSQL role lacks required read access"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tavrin::Config config = configFor(user);
    c.arrange(config);
    ExpectOnlyFault(listPage(ProfileFor(config), "", 10), c.code, c.message);
  }
}

TEST_P(ProviderDatabaseTest, FullListingReturnsEveryItemOnceInKeyOrder) {
  int64_t user = db().AddUser("alice");
  int64_t other = db().AddUser("bob");
  std::vector<pb::DezerOzazRemoteState> want;

  // Two completed watches, the later end date wins; the other user's and
  // unfinished, non-tmdb and not-yet-created rows do not count.
  int64_t matrix = db().AddMovie("100", "The Matrix");
  db().WatchMovie(user, matrix, {.end_date = kWatchedAt});
  db().WatchMovie(user, matrix, {.end_date = kWatchedAt + absl::Hours(24)});
  db().WatchMovie(user, matrix, {.status = "Watching", .end_date = kWatchedAt + absl::Hours(48)});
  db().WatchMovie(other, matrix, {.end_date = kWatchedAt + absl::Hours(72)});
  want.push_back(movieItem("100", "The Matrix", 2, kWatchedAt + absl::Hours(24)));
  db().WatchMovie(user, db().AddMovie("101", "No End Date"));
  want.push_back(movieItem("101", "No End Date", 1, std::nullopt));
  db().WatchMovie(user, db().AddMovie("102", "Still Watching"), {.status = "Watching"});
  db().WatchMovie(user, db().AddMovie("103", "Elsewhere", "imdb"));
  db().WatchMovie(user, db().AddMovie("104", "Tomorrow"),
                  {.created_at = absl::Now() + absl::Hours(1)});
  for (int i = 0; i < 12; ++i) {
    std::string id = absl::StrCat(110 + i);
    db().WatchMovie(user, db().AddMovie(id, "Movie " + id),
                    {.end_date = kWatchedAt + absl::Minutes(i)});
    want.push_back(movieItem(id, "Movie " + id, 1, kWatchedAt + absl::Minutes(i)));
  }
  // Episodes count every row of the user's seasons, whatever their status.
  int64_t season1 = db().AddSeason(user, "200", 1);
  int64_t season2 = db().AddSeason(user, "200", 2);
  int64_t pilot = db().AddEpisode("200", "Pilot", 1, 1);
  db().WatchEpisode(season1, pilot, {.end_date = kWatchedAt});
  db().WatchEpisode(season1, pilot);
  want.push_back(episodeItem("200", "Pilot", 1, 1, 2, kWatchedAt));
  db().WatchEpisode(season1, db().AddEpisode("200", "Second", 1, 2));
  want.push_back(episodeItem("200", "Second", 1, 2, 1, std::nullopt));
  db().WatchEpisode(season2, db().AddEpisode("200", "Return", 2, 1),
                    {.end_date = kWatchedAt + absl::Seconds(1)});
  want.push_back(episodeItem("200", "Return", 2, 1, 1, kWatchedAt + absl::Seconds(1)));
  db().WatchEpisode(db().AddSeason(other, "200", 3), db().AddEpisode("200", "Theirs", 3, 1));

  // The keys are alike in length, so byte order is the database's order.
  std::sort(want.begin(), want.end(), [](const auto& a, const auto& b) {
    return a.provider_item_key() < b.provider_item_key();
  });
  ASSERT_EQ(want.size(), 17u);
  pb::DezerOzazAuthenticatedContext profile = ProfileFor(configFor(user));
  for (int page_size : {1, 2, 5, 16, 17, 0}) {
    SCOPED_TRACE(absl::StrCat("page size ", page_size));
    expectSameItems(listAll(profile, page_size), want);
  }
}

TEST_P(ProviderDatabaseTest, PagesHoldAtMostOneHundredItems) {
  int64_t user = db().AddUser("alice");
  for (int i = 0; i < 100; ++i) {
    db().WatchMovie(user, db().AddMovie(absl::StrCat(1000 + i), "Movie"));
  }
  pb::DezerOzazAuthenticatedContext profile = ProfileFor(configFor(user));
  pb::DezerOzazListRemoteStateResponse all = listPage(profile, "", 100);
  EXPECT_EQ(all.items_size(), 100);
  EXPECT_TRUE(all.next_page_token().empty());
  EXPECT_FALSE(all.next_cursor().empty());

  db().WatchMovie(user, db().AddMovie("1100", "Movie"));
  for (int page_size : {0, -5, 101, std::numeric_limits<int32_t>::max()}) {
    SCOPED_TRACE(page_size);
    pb::DezerOzazListRemoteStateResponse first = listPage(profile, "", page_size);
    ASSERT_EQ(first.items_size(), 100);
    absl::StatusOr<pageToken> token = decodePageToken(first.next_page_token(), absl::Now());
    ASSERT_TRUE(token.ok()) << token.status();
    EXPECT_EQ(token->After, "movie:tmdb:1099");
    pb::DezerOzazListRemoteStateResponse second =
        listPage(profile, first.next_page_token(), page_size);
    ASSERT_EQ(second.items_size(), 1);
    EXPECT_EQ(second.items(0).provider_item_key(), "movie:tmdb:1100");
    EXPECT_EQ(second.next_cursor(), formatInstant(token->Cutoff));
  }
}

TEST_P(ProviderDatabaseTest, RowsAddedWhilePagingWaitForTheNextListing) {
  int64_t user = db().AddUser("alice");
  std::vector<int64_t> movies;
  for (int i = 0; i < 4; ++i) {
    movies.push_back(db().AddMovie(absl::StrCat(300 + i), "Movie"));
    db().WatchMovie(user, movies.back(), {.end_date = kWatchedAt});
  }
  pb::DezerOzazAuthenticatedContext profile = ProfileFor(configFor(user));
  pb::DezerOzazListRemoteStateResponse first = listPage(profile, "", 2);
  ASSERT_EQ(first.items_size(), 2);
  absl::StatusOr<pageToken> token = decodePageToken(first.next_page_token(), absl::Now());
  ASSERT_TRUE(token.ok()) << token.status();

  // After the first page's cutoff: another watch of a later item and new items.
  const absl::Time later = absl::FromUnixMicros(absl::ToUnixMicros(absl::Now()));
  db().WatchMovie(user, movies[3], {.end_date = later, .created_at = later});
  db().WatchMovie(user, db().AddMovie("399", "New"), {.created_at = later});
  int64_t season = db().AddSeason(user, "500", 1);
  db().WatchEpisode(season, db().AddEpisode("500", "New", 1, 1), {.created_at = later});

  pb::DezerOzazListRemoteStateResponse second = listPage(profile, first.next_page_token(), 2);
  expectSameItems({second.items().begin(), second.items().end()},
                  {movieItem("302", "Movie", 1, kWatchedAt), movieItem("303", "Movie", 1, kWatchedAt)});
  EXPECT_TRUE(second.next_page_token().empty());
  EXPECT_EQ(second.next_cursor(), formatInstant(token->Cutoff));

  // A new listing sees them.
  std::vector<pb::DezerOzazRemoteState> all = listAll(profile, 100);
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[0].provider_item_key(), "episode:tmdb:500:1:1");
  expectSameItems({all[4]}, {movieItem("303", "Movie", 2, later)});
}

TEST_P(ProviderDatabaseTest, TokensAndKindsAgainstTheDatabase) {
  int64_t user = db().AddUser("alice");
  db().WatchMovie(user, db().AddMovie("603", "The Matrix"));
  db().WatchMovie(user, db().AddMovie("604", "Reloaded"));
  pb::DezerOzazAuthenticatedContext profile = ProfileFor(configFor(user));

  // Blanks alone read the first page.
  pb::DezerOzazListRemoteStateResponse blank = listPage(profile, " \t\n", 0);
  EXPECT_EQ(blank.items_size(), 2);

  // A cutoff a little ahead (clock skew) is accepted; ten minutes is not.
  std::string ahead =
      encodePageToken({absl::Now() + absl::Minutes(4), 3600}, "movie:tmdb:603").value();
  pb::DezerOzazListRemoteStateResponse resumed = listPage(profile, ahead, 0);
  ASSERT_FALSE(resumed.has_fault()) << resumed.fault().ShortDebugString();
  ASSERT_EQ(resumed.items_size(), 1);
  EXPECT_EQ(resumed.items(0).provider_item_key(), "movie:tmdb:604");
  // The cursor keeps the offset the token was written with.
  EXPECT_EQ(resumed.next_cursor(), formatInstant(decodePageToken(ahead, absl::Now())->Cutoff));
  EXPECT_TRUE(absl::EndsWith(resumed.next_cursor(), "+01:00")) << resumed.next_cursor();

  ExpectOnlyFault(
      listPage(profile,
               encodePageToken({absl::Now() + absl::Minutes(10), 0}, "movie:tmdb:603").value(), 0),
      pb::WATCH_SYNC_FAULT_CODE_INVALID_REQUEST, "page token cutoff is invalid");
  ExpectOnlyFault(listPage(profile, ahead + "=", 0), pb::WATCH_SYNC_FAULT_CODE_INVALID_REQUEST,
                  "page token is invalid");

  // Watched state among other kinds lists as usual.
  grpc::ClientContext context;
  pb::DezerOzazListRemoteStateRequest request;
  *request.mutable_context() = profile;
  request.add_state_kinds(pb::WATCH_SYNC_REMOTE_STATE_KIND_PROGRESS);
  request.add_state_kinds(pb::WATCH_SYNC_REMOTE_STATE_KIND_WATCHED);
  pb::DezerOzazListRemoteStateResponse response;
  ASSERT_TRUE(endpoint_->stub().ListRemoteState(&context, request, &response).ok());
  EXPECT_EQ(response.items_size(), 2);
}

TEST_P(ProviderDatabaseTest, UserWithNothingWatchedGetsAnEmptyLastPage) {
  int64_t user = db().AddUser("alice");
  db().AddSeason(user, "200", 1);
  db().WatchMovie(user, db().AddMovie("603", "The Matrix"), {.status = "Planning"});
  tavrin::Config config = configFor(user);
  // Tracked media without watches: the profile connects and lists nothing.
  EXPECT_FALSE(exchange(config, config.Password).has_fault());
  pb::DezerOzazListRemoteStateResponse response = listPage(ProfileFor(config), "", 10);
  EXPECT_FALSE(response.has_fault());
  EXPECT_EQ(response.items_size(), 0);
  EXPECT_TRUE(response.complete_snapshot());
  EXPECT_TRUE(response.next_page_token().empty());
  EXPECT_FALSE(response.next_cursor().empty());
}

// A password past the bound is refused as a request fault before anything
// connects: the login would spend seconds hashing it.
TEST_P(ProviderDatabaseTest, OverlongPasswordIsARequestFault) {
  int64_t user = db().AddUser("alice");
  db().WatchMovie(user, db().AddMovie("603", "The Matrix"));
  tavrin::Config config = configFor(user);
  config.Password.clear();
  for (int i = 0; i < 512 * 1024; ++i) config.Password += "\u00E9";
  const std::string message = "read-only PostgreSQL password must be at most 1024 bytes";
  ExpectOnlyFault(exchange(config, config.Password), pb::WATCH_SYNC_FAULT_CODE_INVALID_REQUEST,
                  message);
  ExpectOnlyFault(listPage(ProfileFor(config), "", 10), pb::WATCH_SYNC_FAULT_CODE_INVALID_REQUEST,
                  message);
}

// An end date of infinity gives an item without a last-watched time, which
// the host could not read as a Timestamp; the watch still counts.
TEST_P(ProviderDatabaseTest, InfiniteEndDateListsWithoutLastWatchedTime) {
  int64_t user = db().AddUser("alice");
  int64_t movie = db().AddMovie("603", "The Matrix");
  db().WatchMovie(user, movie, {.end_date = kWatchedAt});
  ASSERT_TRUE(db().Exec("UPDATE app_movie SET end_date = 'infinity' WHERE id = $1",
                        {absl::StrCat(db().WatchMovie(user, movie))})
                  .ok());
  pb::DezerOzazListRemoteStateResponse page = listPage(ProfileFor(configFor(user)), "", 10);
  expectSameItems({page.items().begin(), page.items().end()},
                  {movieItem("603", "The Matrix", 2, std::nullopt)});
}

// Makes every read of app_movie by the read-only role sleep on the server,
// which only the caller's deadline or cancellation ends. The schema check
// reads the catalog alone and passes.
void stallMovieReads(TestDatabase& db) {
  ASSERT_TRUE(db.Exec("ALTER TABLE public.app_movie ENABLE ROW LEVEL SECURITY").ok());
  ASSERT_TRUE(db.Exec("CREATE POLICY stall ON public.app_movie FOR SELECT "
                      "USING ((SELECT true FROM pg_sleep(600)))")
                  .ok());
}

// Watches, from a thread of its own, for a session of the read-only role to
// sleep in a stalled read. Over once it saw one or gave up looking.
class StallWatcher {
 public:
  explicit StallWatcher(TestDatabase& db)
      : thread_([this, &db] {
          for (int attempt = 0; attempt < 500 && !stalled_; ++attempt) {
            absl::StatusOr<tavrin::testing::Rows> rows = db.Query(
                "SELECT count(*) FROM pg_stat_activity WHERE usename = $1 AND wait_event = 'PgSleep'",
                {db.read_only_role()});
            if (rows.ok() && (*rows)[0][0] != "0") {
              stalled_ = true;
            } else {
              absl::SleepFor(absl::Milliseconds(20));
            }
          }
          over_ = true;
        }) {}
  ~StallWatcher() { thread_.join(); }

  bool over() const { return over_; }
  bool stalled() const { return stalled_; }

 private:
  std::atomic<bool> stalled_{false};
  std::atomic<bool> over_{false};
  std::thread thread_;
};

// Sessions of the read-only role still open; waits (boundedly) for them to
// go away, as a call must stop its work on the server and close its store.
int sessionsAfterSettling(TestDatabase& db) {
  int sessions = -1;
  for (int attempt = 0; attempt < 200 && sessions != 0; ++attempt) {
    if (attempt > 0) absl::SleepFor(absl::Milliseconds(50));
    absl::StatusOr<tavrin::testing::Rows> rows =
        db.Query("SELECT count(*) FROM pg_stat_activity WHERE usename = $1",
                 {db.read_only_role()});
    if (!rows.ok()) {
      ADD_FAILURE() << rows.status();
      return -1;
    }
    sessions = std::stoi(*(*rows)[0][0]);
  }
  return sessions;
}

TEST_P(ProviderDatabaseTest, DeadlineOrCancellationEndsTheStepInProgress) {
  int64_t user = db().AddUser("alice");
  db().WatchMovie(user, db().AddMovie("603", "The Matrix"));
  tavrin::Config config = configFor(user);

  // Opening a server that never answers: the caller's deadline, not the
  // ten seconds the store allows, ends it.
  absl::StatusOr<SilentListener> silent = SilentListener::Start();
  ASSERT_TRUE(silent.ok()) << silent.status();
  tavrin::Config silent_config = config;
  silent_config.Port = silent->port();
  tavrin::CallContext soon{.deadline = absl::Now() + absl::Milliseconds(300)};
  absl::Time start = absl::Now();
  std::optional<pb::DezerOzazFault> fault = validateConnection(soon, silent_config);
  EXPECT_LT(absl::Now() - start, absl::Seconds(5));
  ASSERT_TRUE(fault.has_value());
  EXPECT_EQ(fault->code(), pb::WATCH_SYNC_FAULT_CODE_TEMPORARY);

  // Stuck in the user test: the user test's fault.
  stallMovieReads(db());
  {
    StallWatcher watcher(db());
    tavrin::CallContext cancelled{.cancelled = [&watcher] { return watcher.over(); }};
    fault = validateConnection(cancelled, config);
    EXPECT_TRUE(watcher.stalled());
  }
  ASSERT_TRUE(fault.has_value());
  EXPECT_EQ(fault->code(), pb::WATCH_SYNC_FAULT_CODE_INVALID_REQUEST);
  EXPECT_EQ(fault->safe_message(), kNoTrackedMedia);
  EXPECT_EQ(sessionsAfterSettling(db()), 0);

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
    // The host's DEADLINE_EXCEEDED, or, when the provider saw the deadline
    // pass a moment before the host did, its temporary fault.
    if (status.ok()) {
      ExpectOnlyFault(response, pb::WATCH_SYNC_FAULT_CODE_TEMPORARY, kTemporary);
    } else {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << status.error_message();
    }
    EXPECT_EQ(sessionsAfterSettling(db()), 0);
  }
  {
    grpc::ClientContext context;
    std::thread canceller([this, &context] {
      StallWatcher watcher(db());
      while (!watcher.over()) absl::SleepFor(absl::Milliseconds(10));
      EXPECT_TRUE(watcher.stalled());
      context.TryCancel();
    });
    pb::DezerOzazListRemoteStateResponse response;
    EXPECT_EQ(endpoint_->stub().ListRemoteState(&context, request, &response).error_code(),
              grpc::StatusCode::CANCELLED);
    canceller.join();
    EXPECT_EQ(sessionsAfterSettling(db()), 0);
  }
}

TEST_P(ProviderDatabaseTest, ConcurrentCallsShareNothing) {
  std::vector<std::vector<pb::DezerOzazRemoteState>> want(4);
  std::vector<tavrin::Config> configs;
  for (int u = 0; u < 4; ++u) {
    int64_t user = db().AddUser(absl::StrCat("user", u));
    for (int i = 0; i <= 2 * u + 3; ++i) {
      std::string id = absl::StrCat(700 + i);
      db().WatchMovie(user, db().AddMovie(id, "Movie " + id), {.end_date = kWatchedAt});
      want[u].push_back(movieItem(id, "Movie " + id, 1, kWatchedAt));
    }
    configs.push_back(configFor(user));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const int u = t % 4;
      pb::DezerOzazCredentialResponse connected = exchange(configs[u], configs[u].Password);
      EXPECT_EQ(connected.account().external_subject(),
                absl::StrCat("tavrin:", configs[u].UserID));
      expectSameItems(listAll(ProfileFor(configs[u]), 1 + t % 3), want[u]);
    });
  }
  for (std::thread& thread : threads) thread.join();
}

INSTANTIATE_TEST_SUITE_P(Transports, ProviderDatabaseTest,
                         ::testing::Values(Transport::kInProcess, Transport::kExecutable),
                         [](const ::testing::TestParamInfo<Transport>& info) {
                           return info.param == Transport::kInProcess ? "InProcess"
                                                                      : "Executable";
                         });

}  // namespace
}  // namespace corvane::provider
