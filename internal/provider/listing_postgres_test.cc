// Listings through gRPC against a real PostgreSQL shaped like Tavrin's (run
// under scripts/with-postgres), served in-process and in the plug-in
// executable: every item once in key order, page sizes, tokens, rows that
// change while a listing pages, overlong keys, titles in any database
// encoding, and a link that stalls part way through a read ahead.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "gtest/gtest.h"
#include "internal/provider/page_token.h"
#include "internal/provider/testing/provider_database_test.h"
#include "internal/provider/testing/provider_test_server.h"
#include "internal/provider/testing/stalling_link.h"
#include "internal/tavrin/store.h"
#include "internal/tavrin/testing/testdb.h"

namespace corvane::provider {
namespace {

namespace pb = corvane::plugin::v1;
using ::corvane::provider::testing::EpisodeItem;
using ::corvane::provider::testing::ExpectOnlyFault;
using ::corvane::provider::testing::ExpectSameItems;
using ::corvane::provider::testing::kWatchedAt;
using ::corvane::provider::testing::MovieItem;
using ::corvane::provider::testing::ProfileFor;
using ::corvane::provider::testing::ProviderDatabaseTest;
using ::corvane::provider::testing::Transport;
using ::corvane::provider::testing::TransportName;
using ::corvane::tavrin::testing::EpisodeWatch;
using ::corvane::tavrin::testing::MovieWatch;

// `text` `times` over.
std::string Repeated(absl::string_view text, size_t times) {
  std::string out;
  out.reserve(text.size() * times);
  for (size_t i = 0; i < times; ++i) absl::StrAppend(&out, text);
  return out;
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
  want.push_back(MovieItem("100", "The Matrix", 2, kWatchedAt + absl::Hours(24)));
  db().WatchMovie(user, db().AddMovie("101", "No End Date"));
  want.push_back(MovieItem("101", "No End Date", 1, std::nullopt));
  db().WatchMovie(user, db().AddMovie("102", "Still Watching"), {.status = "Watching"});
  db().WatchMovie(user, db().AddMovie("103", "Elsewhere", "imdb"));
  db().WatchMovie(user, db().AddMovie("104", "Tomorrow"),
                  {.created_at = absl::Now() + absl::Hours(1)});
  for (int i = 0; i < 12; ++i) {
    std::string id = absl::StrCat(110 + i);
    db().WatchMovie(user, db().AddMovie(id, "Movie " + id),
                    {.end_date = kWatchedAt + absl::Minutes(i)});
    want.push_back(MovieItem(id, "Movie " + id, 1, kWatchedAt + absl::Minutes(i)));
  }
  // Episodes count every row of the user's seasons, whatever their status.
  int64_t season1 = db().AddSeason(user, "200", 1);
  int64_t season2 = db().AddSeason(user, "200", 2);
  int64_t pilot = db().AddEpisode("200", "Pilot", 1, 1);
  db().WatchEpisode(season1, pilot, {.end_date = kWatchedAt});
  db().WatchEpisode(season1, pilot);
  want.push_back(EpisodeItem("200", "Pilot", 1, 1, 2, kWatchedAt));
  db().WatchEpisode(season1, db().AddEpisode("200", "Second", 1, 2));
  want.push_back(EpisodeItem("200", "Second", 1, 2, 1, std::nullopt));
  db().WatchEpisode(season2, db().AddEpisode("200", "Return", 2, 1),
                    {.end_date = kWatchedAt + absl::Seconds(1)});
  want.push_back(EpisodeItem("200", "Return", 2, 1, 1, kWatchedAt + absl::Seconds(1)));
  db().WatchEpisode(db().AddSeason(other, "200", 3), db().AddEpisode("200", "Theirs", 3, 1));

  // The keys are alike in length, so byte order is the database's order.
  std::sort(want.begin(), want.end(), [](const auto& a, const auto& b) {
    return a.provider_item_key() < b.provider_item_key();
  });
  ASSERT_EQ(want.size(), 17u);
  pb::DezerOzazAuthenticatedContext profile = ProfileFor(ConfigFor(user));
  for (int page_size : {1, 2, 5, 16, 17, 0}) {
    SCOPED_TRACE(absl::StrCat("page size ", page_size));
    ExpectSameItems(ListAll(profile, page_size), want);
  }
}

TEST_P(ProviderDatabaseTest, PagesHoldAtMostOneHundredItems) {
  int64_t user = db().AddUser("alice");
  for (int i = 0; i < 100; ++i) {
    db().WatchMovie(user, db().AddMovie(absl::StrCat(1000 + i), "Movie"));
  }
  pb::DezerOzazAuthenticatedContext profile = ProfileFor(ConfigFor(user));
  pb::DezerOzazListRemoteStateResponse all = ListProfilePage(profile, "", 100);
  EXPECT_EQ(all.items_size(), 100);
  EXPECT_TRUE(all.next_page_token().empty());
  EXPECT_FALSE(all.next_cursor().empty());

  db().WatchMovie(user, db().AddMovie("1100", "Movie"));
  for (int page_size : {0, -5, 101, std::numeric_limits<int32_t>::max()}) {
    SCOPED_TRACE(page_size);
    pb::DezerOzazListRemoteStateResponse first = ListProfilePage(profile, "", page_size);
    ASSERT_EQ(first.items_size(), 100);
    absl::StatusOr<pageToken> token = decodePageToken(first.next_page_token(), absl::Now());
    ASSERT_TRUE(token.ok()) << token.status();
    EXPECT_EQ(token->After, "movie:tmdb:1099");
    pb::DezerOzazListRemoteStateResponse second =
        ListProfilePage(profile, first.next_page_token(), page_size);
    ASSERT_EQ(second.items_size(), 1);
    EXPECT_EQ(second.items(0).provider_item_key(), "movie:tmdb:1100");
    EXPECT_EQ(second.next_cursor(), FormatInstant(token->Cutoff));
  }
}

TEST_P(ProviderDatabaseTest, RowsAddedWhilePagingWaitForTheNextListing) {
  int64_t user = db().AddUser("alice");
  std::vector<int64_t> movies;
  for (int i = 0; i < 4; ++i) {
    movies.push_back(db().AddMovie(absl::StrCat(300 + i), "Movie"));
    db().WatchMovie(user, movies.back(), {.end_date = kWatchedAt});
  }
  pb::DezerOzazAuthenticatedContext profile = ProfileFor(ConfigFor(user));
  pb::DezerOzazListRemoteStateResponse first = ListProfilePage(profile, "", 2);
  ASSERT_EQ(first.items_size(), 2);
  absl::StatusOr<pageToken> token = decodePageToken(first.next_page_token(), absl::Now());
  ASSERT_TRUE(token.ok()) << token.status();

  // After the first page's cutoff: another watch of a later item and new items.
  const absl::Time later = absl::FromUnixMicros(absl::ToUnixMicros(absl::Now()));
  db().WatchMovie(user, movies[3], {.end_date = later, .created_at = later});
  db().WatchMovie(user, db().AddMovie("399", "New"), {.created_at = later});
  int64_t season = db().AddSeason(user, "500", 1);
  db().WatchEpisode(season, db().AddEpisode("500", "New", 1, 1), {.created_at = later});

  pb::DezerOzazListRemoteStateResponse second =
      ListProfilePage(profile, first.next_page_token(), 2);
  ExpectSameItems(
      {second.items().begin(), second.items().end()},
      {MovieItem("302", "Movie", 1, kWatchedAt), MovieItem("303", "Movie", 1, kWatchedAt)});
  EXPECT_TRUE(second.next_page_token().empty());
  EXPECT_EQ(second.next_cursor(), FormatInstant(token->Cutoff));

  // A new listing sees them.
  std::vector<pb::DezerOzazRemoteState> all = ListAll(profile, 100);
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[0].provider_item_key(), "episode:tmdb:500:1:1");
  ExpectSameItems({all[4]}, {MovieItem("303", "Movie", 2, later)});
}

TEST_P(ProviderDatabaseTest, TokensAndKindsAgainstTheDatabase) {
  int64_t user = db().AddUser("alice");
  db().WatchMovie(user, db().AddMovie("603", "The Matrix"));
  db().WatchMovie(user, db().AddMovie("604", "Reloaded"));
  pb::DezerOzazAuthenticatedContext profile = ProfileFor(ConfigFor(user));

  // Blanks alone read the first page.
  pb::DezerOzazListRemoteStateResponse blank = ListProfilePage(profile, " \t\n", 0);
  EXPECT_EQ(blank.items_size(), 2);

  // A cutoff a little ahead (clock skew) is accepted; ten minutes is not.
  std::string ahead =
      encodePageToken({absl::Now() + absl::Minutes(4), 3600}, "movie:tmdb:603").value();
  pb::DezerOzazListRemoteStateResponse resumed = ListProfilePage(profile, ahead, 0);
  ASSERT_FALSE(resumed.has_fault()) << resumed.fault().ShortDebugString();
  ASSERT_EQ(resumed.items_size(), 1);
  EXPECT_EQ(resumed.items(0).provider_item_key(), "movie:tmdb:604");
  // The cursor keeps the offset the token was written with.
  EXPECT_EQ(resumed.next_cursor(), FormatInstant(decodePageToken(ahead, absl::Now())->Cutoff));
  EXPECT_TRUE(absl::EndsWith(resumed.next_cursor(), "+01:00")) << resumed.next_cursor();

  ExpectOnlyFault(
      ListProfilePage(
          profile, encodePageToken({absl::Now() + absl::Minutes(10), 0}, "movie:tmdb:603").value(),
          0),
      pb::WATCH_SYNC_FAULT_CODE_INVALID_REQUEST, "page token cutoff is invalid");
  ExpectOnlyFault(ListProfilePage(profile, ahead + "=", 0),
                  pb::WATCH_SYNC_FAULT_CODE_INVALID_REQUEST, "page token is invalid");
  // A key with a NUL names no key the database could compare: it would
  // resume after "movie:tmdb:603", the text before the NUL.
  ExpectOnlyFault(ListProfilePage(profile,
                                  absl::WebSafeBase64Escape(absl::StrCat(
                                      R"({"cutoff":")", FormatInstant({absl::Now(), 0}),
                                      R"(","after":"movie:tmdb:603\u0000x"})")),
                                  0),
                  pb::WATCH_SYNC_FAULT_CODE_INVALID_REQUEST, "page token is invalid");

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
  tavrin::Config config = ConfigFor(user);
  // Tracked media without watches: the profile connects and lists nothing.
  EXPECT_FALSE(exchange(config, config.Password).has_fault());
  pb::DezerOzazListRemoteStateResponse response = ListProfilePage(ProfileFor(config), "", 10);
  EXPECT_FALSE(response.has_fault());
  EXPECT_EQ(response.items_size(), 0);
  EXPECT_TRUE(response.complete_snapshot());
  EXPECT_TRUE(response.next_page_token().empty());
  EXPECT_FALSE(response.next_cursor().empty());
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
  pb::DezerOzazListRemoteStateResponse page = ListProfilePage(ProfileFor(ConfigFor(user)), "", 10);
  ExpectSameItems({page.items().begin(), page.items().end()},
                  {MovieItem("603", "The Matrix", 2, std::nullopt)});
}

// Titles of 64 KiB in a title column widened to text: the listing still
// arrives whole through a client with gRPC's default receive limit, every
// item once, each title cut to the bound between whole characters, and
// pages that reach their byte budget end early with a token.
TEST_P(ProviderDatabaseTest, LongTitlesAreCutAndPagesStayWithinTheirBudget) {
  ASSERT_TRUE(db().Exec("ALTER TABLE app_item ALTER COLUMN title TYPE text").ok());
  int64_t user = db().AddUser("alice");
  constexpr size_t kTitleBytes = 64 << 10;
  std::vector<pb::DezerOzazRemoteState> want;
  // Episodes of four-byte characters alone: 16 KiB of title, twice per item.
  int64_t season = db().AddSeason(user, "900", 1);
  const std::string emoji = Repeated("\xF0\x9F\x98\x80", kTitleBytes / 4);
  const std::string emoji_cut = Repeated("\xF0\x9F\x98\x80", tavrin::kMaxTitleCharacters);
  for (int e = 10; e < 90; ++e) {
    db().WatchEpisode(season, db().AddEpisode("900", emoji, 1, e), {.end_date = kWatchedAt});
    want.push_back(EpisodeItem("900", emoji_cut, 1, e, 1, kWatchedAt));
  }
  // Movies whose cut falls on a character of two, three and four bytes.
  const std::vector<std::string> at_cut = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  for (int m = 100; m < 140; ++m) {
    const std::string& c = at_cut[m % at_cut.size()];
    const std::string head(tavrin::kMaxTitleCharacters - 1, 'a');
    const std::string id = absl::StrCat(m);
    db().WatchMovie(user,
                    db().AddMovie(id, head + Repeated(c, (kTitleBytes - head.size()) / c.size())),
                    {.end_date = kWatchedAt});
    want.push_back(MovieItem(id, head + c, 1, kWatchedAt));
  }
  db().WatchMovie(user, db().AddMovie("999", "Short"), {.end_date = kWatchedAt});
  want.push_back(MovieItem("999", "Short", 1, kWatchedAt));

  pb::DezerOzazAuthenticatedContext profile = ProfileFor(ConfigFor(user));
  ExpectSameItems(ListAll(profile, 0), want);

  pb::DezerOzazListRemoteStateResponse first = ListProfilePage(profile, "", 100);
  ASSERT_FALSE(first.has_fault()) << first.fault().ShortDebugString();
  EXPECT_LT(first.items_size(), 100);
  EXPECT_GT(first.ByteSizeLong(), kMaxPageBytes / 2);
  absl::StatusOr<pageToken> token = decodePageToken(first.next_page_token(), absl::Now());
  ASSERT_TRUE(token.ok()) << token.status();
  EXPECT_EQ(token->After, first.items().rbegin()->provider_item_key());
  // Pages this large wait for the reader on their way out; the plug-in still
  // ends soon after the host asks it to (the wait for handlers is 1.5 s).
  stop_within_ = absl::Seconds(5);
}

// Keys of up to 256 characters are listed, in any characters; an item with
// a longer one, a tmdb id no host could match, is left out on every page,
// also one of megabytes that no response could carry, and the listing goes
// on past it.
TEST_P(ProviderDatabaseTest, ItemsWithOverlongKeysAreLeftOut) {
  ASSERT_TRUE(db().Exec("ALTER TABLE app_item ALTER COLUMN media_id TYPE text").ok());
  // An index entry holds at most a few kilobytes.
  ASSERT_TRUE(db().Exec("DROP INDEX app_item_media_idx").ok());
  int64_t user = db().AddUser("alice");
  // "movie:tmdb:" is 11 characters, "episode:tmdb:" and ":1:1" 17.
  const std::string longest_movie = Repeated("1", 245);
  const std::string longest_wide = Repeated("\xF0\x9F\x98\x80", 245);
  const std::string longest_series = Repeated("4", 239);
  std::vector<pb::DezerOzazRemoteState> want;
  for (const std::string& id : {std::string("100"), longest_movie, longest_wide}) {
    db().WatchMovie(user, db().AddMovie(id, "Movie"), {.end_date = kWatchedAt});
    want.push_back(MovieItem(id, "Movie", 1, kWatchedAt));
  }
  for (const std::string& id : {Repeated("2", 246), Repeated("3", 2 << 20)}) {
    db().WatchMovie(user, db().AddMovie(id, "Movie"), {.end_date = kWatchedAt});
  }
  for (const std::string& id : {longest_series, Repeated("5", 240)}) {
    int64_t season = db().AddSeason(user, id, 1);
    db().WatchEpisode(season, db().AddEpisode(id, "Episode", 1, 1), {.end_date = kWatchedAt});
  }
  want.push_back(EpisodeItem(longest_series, "Episode", 1, 1, 1, kWatchedAt));

  // The database's order of such keys depends on its collation; ListAll
  // checks that pages follow on, this the items.
  auto by_key = [](std::vector<pb::DezerOzazRemoteState> items) {
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
      return a.provider_item_key() < b.provider_item_key();
    });
    return items;
  };
  pb::DezerOzazAuthenticatedContext profile = ProfileFor(ConfigFor(user));
  for (int page_size : {1, 0}) {
    SCOPED_TRACE(absl::StrCat("page size ", page_size));
    ExpectSameItems(by_key(ListAll(profile, page_size)), by_key(want));
  }
}

// A database without an encoding (SQL_ASCII) stores titles as bytes, which
// need not be UTF-8, and its `left` counts bytes: every title still lists,
// cut on whole characters, with U+FFFD for each byte outside UTF-8.
TEST_P(ProviderDatabaseTest, TitlesOfADatabaseWithoutEncodingListAsUtf8) {
  absl::StatusOr<std::unique_ptr<tavrin::testing::TestDatabase>> ascii =
      tavrin::testing::TestDatabase::CreateWithEncoding("SQL_ASCII");
  ASSERT_TRUE(ascii.ok()) << ascii.status();
  db_ = *std::move(ascii);
  ASSERT_TRUE(db().Exec("ALTER TABLE app_item ALTER COLUMN title TYPE text").ok());
  const std::string euro = "\xE2\x82\xAC", fffd = "\xEF\xBF\xBD";
  const size_t max = tavrin::kMaxTitleCharacters;
  const struct {
    std::string stored, listed;
  } titles[] = {
      // 6,000 bytes: a cut at 4,096 bytes would split a character.
      {Repeated(euro, 2000), Repeated(euro, 2000)},
      {Repeated(euro, max + 10), Repeated(euro, max)},
      {std::string(max - 1, 'a') + Repeated("\xF0\x9F\x98\x80", 5),
       std::string(max - 1, 'a') + "\xF0\x9F\x98\x80"},
      {"Caf\xE9 Lumi\xE8re", "Caf" + fffd + " Lumi" + fffd + "re"},
      {std::string(3 * max, '\xE9'), Repeated(fffd, max)},
      {"Plain", "Plain"},
  };
  int64_t user = db().AddUser("alice");
  std::vector<pb::DezerOzazRemoteState> want;
  int64_t season = db().AddSeason(user, "900", 1);
  db().WatchEpisode(season, db().AddEpisode("900", "Pilot \xE9", 1, 1), {.end_date = kWatchedAt});
  want.push_back(EpisodeItem("900", "Pilot " + fffd, 1, 1, 1, kWatchedAt));
  for (size_t i = 0; i < std::size(titles); ++i) {
    const std::string id = absl::StrCat(100 + i);
    db().WatchMovie(user, db().AddMovie(id, titles[i].stored), {.end_date = kWatchedAt});
    want.push_back(MovieItem(id, titles[i].listed, 1, kWatchedAt));
  }
  ExpectSameItems(ListAll(ProfileFor(ConfigFor(user)), 0), want);
}

// A link that stalls part way through a read ahead, as a lossy network
// does, costs no page the rows it needs: every call answers within its
// deadline with the rows that came, and the listing goes on from them.
TEST_P(ProviderDatabaseTest, StalledReadAheadStillAnswersItsPages) {
  constexpr int kItems = 1500;
  const int64_t user = db().AddUser("alice");
  // Titles of 400 bytes: a page of rows is some 50 KB, the first read ahead
  // (4,096 rows, all there are) 700 KB.
  ASSERT_TRUE(db().Exec(absl::StrCat("WITH items AS (INSERT INTO app_item "
                                     "(media_id, source, media_type, title) "
                                     "SELECT (10000 + n)::text, 'tmdb', 'movie', repeat('t', 400) "
                                     "FROM generate_series(1, ",
                                     kItems,
                                     ") n RETURNING id) "
                                     "INSERT INTO app_movie (item_id, user_id, status, created_at) "
                                     "SELECT id, $1, 'Completed', $2 FROM items"),
                        {absl::StrCat(user),
                         tavrin::testing::TestDatabase::TimestampText(tavrin::testing::kSeededAt)})
                  .ok());
  absl::StatusOr<std::unique_ptr<testing::StallingLink>> link =
      testing::StallingLink::Start(db().server().host, db().server().port, size_t{256} << 10);
  ASSERT_TRUE(link.ok()) << link.status();
  tavrin::Config config = ConfigFor(user);
  config.Port = (*link)->port();
  const pb::DezerOzazAuthenticatedContext profile = ProfileFor(config);

  std::vector<std::string> keys;
  std::string token;
  absl::Duration first_page, slowest_page;
  const absl::Time start = absl::Now();
  for (int page = 0; page < 100; ++page) {
    const absl::Time page_start = absl::Now();
    grpc::ClientContext context;
    context.set_deadline(absl::ToChronoTime(absl::Now() + absl::Seconds(10)));
    pb::DezerOzazListRemoteStateRequest request;
    *request.mutable_context() = profile;
    request.set_page_token(token);
    pb::DezerOzazListRemoteStateResponse response;
    const grpc::Status status = endpoint_->stub().ListRemoteState(&context, request, &response);
    ASSERT_TRUE(status.ok()) << "page " << page << ": " << status.error_message();
    ASSERT_FALSE(response.has_fault())
        << "page " << page << ": " << response.fault().ShortDebugString();
    for (const pb::DezerOzazRemoteState& item : response.items()) {
      keys.push_back(item.provider_item_key());
    }
    const absl::Duration took = absl::Now() - page_start;
    if (page == 0) first_page = took;
    slowest_page = std::max(slowest_page, took);
    token = response.next_page_token();
    if (token.empty()) break;
  }
  std::printf("[ measured ] %s: first page %s, slowest page %s, whole listing %s\n",
              TransportName({GetParam(), 0}).c_str(), absl::FormatDuration(first_page).c_str(),
              absl::FormatDuration(slowest_page).c_str(),
              absl::FormatDuration(absl::Now() - start).c_str());
  ASSERT_EQ(keys.size(), static_cast<size_t>(kItems));
  for (int i = 0; i < kItems; ++i) {
    ASSERT_EQ(keys[i], absl::StrCat("movie:tmdb:", 10001 + i));
  }
}

// Runs each test above once per transport, so a failure under only one of them points at the
// serving path rather than at the listing.
INSTANTIATE_TEST_SUITE_P(Transports, ProviderDatabaseTest,
                         ::testing::Values(Transport::kInProcess, Transport::kExecutable),
                         TransportName);

}  // namespace
}  // namespace corvane::provider
