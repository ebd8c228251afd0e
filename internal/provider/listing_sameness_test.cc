// Whole listings through the plug-in executable, which reads ahead of its
// pages, against the page statement run page by page through the store
// (run under scripts/with-postgres): the same pages, items, order, tokens
// and cursor, whatever the window sizes, page sizes and text collation; and
// a window serves only the listing it was read for.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "google/protobuf/util/message_differencer.h"
#include "gtest/gtest.h"
#include "internal/provider/page_token.h"
#include "internal/provider/provider.h"
#include "internal/provider/testing/launched_provider.h"
#include "internal/provider/testing/provider_test_server.h"
#include "internal/tavrin/store.h"
#include "internal/tavrin/testing/testdb.h"

namespace corvane::provider {
namespace {

namespace pb = corvane::plugin::v1;
using ::corvane::provider::testing::ExpectOnlyFault;
using ::corvane::provider::testing::LaunchedProvider;
using ::corvane::provider::testing::ListPage;
using ::corvane::provider::testing::ProfileFor;
using ::google::protobuf::util::MessageDifferencer;

const absl::Time kWatchedAt = absl::FromUnixSeconds(1718000000) + absl::Microseconds(250);

// The plug-in executable, launched as the host launches it, reading ahead
// as `read_ahead` says (kReadAheadVariable; empty: its defaults).
class Plugin {
 public:
  explicit Plugin(const std::string& read_ahead) {
#ifdef CORVANE_TAVRIN_PLUGIN
    pluginhost::EnvironmentChanges environment;
    if (!read_ahead.empty()) environment[kReadAheadVariable] = read_ahead;
    launched_ = LaunchedProvider::Start(CORVANE_TAVRIN_PLUGIN, environment);
#endif
  }
  ~Plugin() {
    if (launched_ != nullptr) {
      EXPECT_EQ(launched_->Stop().first.value_or(-1), 0);
    }
  }

  bool running() const { return launched_ != nullptr; }

  pb::DezerOzazListRemoteStateResponse Page(const tavrin::Config& config, const std::string& token,
                                            int page_size) {
    return ListPage(*launched_, ProfileFor(config), token, page_size);
  }

 private:
  std::unique_ptr<LaunchedProvider> launched_;
};

// One page as the written design builds it: the page statement through the
// store on a connection of its own, and the response made of its rows.
pb::DezerOzazListRemoteStateResponse DirectPage(const tavrin::Config& config, const Instant& cutoff,
                                                const std::string& after, int page_size) {
  pb::DezerOzazListRemoteStateResponse response;
  absl::StatusOr<std::unique_ptr<tavrin::Store>> store =
      tavrin::Store::Open(tavrin::CallContext{}, config);
  if (!store.ok()) {
    ADD_FAILURE() << store.status();
    return response;
  }
  absl::StatusOr<std::vector<tavrin::RemoteWatch>> rows = (*store)->WatchedPage(
      tavrin::CallContext{}, config.UserID, cutoff.time, after, page_size + 1);
  if (!rows.ok()) {
    ADD_FAILURE() << rows.status();
    return response;
  }
  const size_t items = std::min(rows->size(), static_cast<size_t>(page_size));
  for (size_t i = 0; i < items; ++i) *response.add_items() = remoteState((*rows)[i]);
  response.set_complete_snapshot(true);
  if (rows->size() > items) {
    response.set_next_page_token(
        encodePageToken(cutoff, (*rows)[items - 1].ProviderItemKey).value());
  } else {
    response.set_next_cursor(FormatInstant(cutoff));
  }
  return response;
}

// The listing's cutoff, from the first page's token or cursor.
Instant CutoffOf(const pb::DezerOzazListRemoteStateResponse& first) {
  if (!first.next_page_token().empty()) {
    return decodePageToken(first.next_page_token(), absl::Now()).value().Cutoff;
  }
  absl::Time time;
  std::string error;
  EXPECT_TRUE(absl::ParseTime(absl::RFC3339_full, first.next_cursor(), &time, &error)) << error;
  return Instant{time, 0};
}

class ListingSamenessTest : public tavrin::testing::TavrinDatabaseTest {
 protected:
  void SetUp() override {
    TavrinDatabaseTest::SetUp();
#ifndef CORVANE_TAVRIN_PLUGIN
    GTEST_SKIP() << "the plug-in executable is not part of this build";
#endif
  }

  // Watches of `user` for movies whose ids sort apart as numbers and as text
  // (9, 10, 100, 1000, ...), some watched twice, some not counted (another
  // status, another source).
  void SeedMovies(int64_t user, int count, int first_id) {
    for (int i = 0; i < count; ++i) {
      const std::string id = absl::StrCat(first_id + (i * 7919) % (count * 40));
      const bool other_source = i % 11 == 5;
      int64_t item = db().AddMovie(id, "Movie " + id, other_source ? "imdb" : "tmdb");
      db().WatchMovie(user, item, {.end_date = kWatchedAt + absl::Minutes(i)});
      if (i % 3 == 0) db().WatchMovie(user, item, {.end_date = kWatchedAt + absl::Hours(i)});
      if (i % 13 == 4) db().WatchMovie(user, item, {.status = "Watching"});
    }
  }

  // Episodes of `series` series with seasons 1, 2 and 10 of `episodes`
  // episodes each, so that ":10:" and ":2:" and ":1:10" and ":1:2" sort
  // apart as numbers and as text; some watched twice, some without an end.
  void SeedEpisodes(int64_t user, int series, int episodes, int first_series_id) {
    for (int s = 0; s < series; ++s) {
      const std::string show = absl::StrCat(first_series_id * (s + 1));
      for (int season : {1, 2, 10}) {
        int64_t season_id = db().AddSeason(user, show, season);
        for (int e = 1; e <= episodes; ++e) {
          int64_t item = db().AddEpisode(show, absl::StrCat("Show ", show), season, e,
                                         e % 9 == 7 ? "tvdb" : "tmdb");
          db().WatchEpisode(
              season_id, item,
              {.end_date = e % 5 == 0 ? std::nullopt : std::optional(kWatchedAt + absl::Hours(e))});
          if (e % 4 == 1) db().WatchEpisode(season_id, item);
        }
      }
    }
  }

  // Rows recorded after a listing's cutoff: a new movie and a new episode.
  void RecordLater(int64_t user) {
    const absl::Time later = absl::Now() + absl::Seconds(1);
    db().WatchMovie(user, db().AddMovie(absl::StrCat(500000 + ++later_), "Later"),
                    {.created_at = later});
    const std::string show = absl::StrCat(990000 + later_);
    db().WatchEpisode(db().AddSeason(user, show, 1), db().AddEpisode(show, "Later", 1, 1),
                      {.created_at = later});
  }

  // The whole listing through `plugin` and, page by page beside it, through
  // the page statement: every response must be the same.
  void ExpectSameListing(Plugin& plugin, const tavrin::Config& config, int page_size) {
    std::string token;
    std::optional<Instant> cutoff;
    std::string after;
    for (int page = 0; page < 1000; ++page) {
      SCOPED_TRACE(absl::StrCat("page ", page));
      pb::DezerOzazListRemoteStateResponse got = plugin.Page(config, token, page_size);
      ASSERT_FALSE(got.has_fault()) << got.fault().ShortDebugString();
      if (!cutoff) {
        cutoff = CutoffOf(got);
        RecordLater(config.UserID);
      }
      pb::DezerOzazListRemoteStateResponse want = DirectPage(config, *cutoff, after, page_size);
      ASSERT_TRUE(MessageDifferencer::Equals(got, want))
          << "got:  " << got.ShortDebugString() << "\nwant: " << want.ShortDebugString();
      if (got.next_page_token().empty()) return;
      token = got.next_page_token();
      after = got.items(got.items_size() - 1).provider_item_key();
    }
    ADD_FAILURE() << "listing did not end";
  }

  int later_ = 0;
};

TEST_F(ListingSamenessTest, WholeListingsMatchThePageStatementPageByPage) {
  const int64_t movies_only = db().AddUser("movies");
  const int64_t episodes_only = db().AddUser("episodes");
  const int64_t both = db().AddUser("both");
  SeedMovies(movies_only, 40, 1);
  SeedEpisodes(episodes_only, 2, 12, 7);
  SeedMovies(both, 60, 3);
  SeedEpisodes(both, 3, 25, 11);

  enum class Collation { kC, kIcu };
  struct Case {
    Collation collation;
    int64_t user;
    int page_size;
    std::string read_ahead;  // "first,max" rows per read; empty: the plug-in's own
  } cases[] = {
      {Collation::kC, movies_only, 1, ""},
      {Collation::kC, movies_only, 7, "3,3"},      // reads smaller than a page
      {Collation::kC, episodes_only, 7, "8,8"},    // one page and its extra row
      {Collation::kC, episodes_only, 7, "12,48"},  // windows end mid-page, then grow
      {Collation::kC, both, 100, ""},
      {Collation::kC, both, 100, "150,150"},  // the second page runs past the window
      {Collation::kC, both, 7, "12,48"},
      {Collation::kC, both, 1, "5,20"},
      {Collation::kIcu, movies_only, 7, "3,3"},
      {Collation::kIcu, episodes_only, 100, ""},
      {Collation::kIcu, both, 7, "12,48"},
      {Collation::kIcu, both, 1, ""},
  };
  Collation collation = Collation::kC;
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::StrCat(c.collation == Collation::kC ? "C" : "ICU", " user ", c.user,
                              " page size ", c.page_size, " read ahead \"", c.read_ahead, "\""));
    if (c.collation != collation) {
      // Keys take the collation of the item ids: ICU's English order puts
      // punctuation and digits otherwise than byte order does.
      ASSERT_TRUE(db().Exec("ALTER TABLE public.app_item ALTER COLUMN media_id "
                            "TYPE varchar(20) COLLATE \"en-US-x-icu\"")
                      .ok());
      collation = c.collation;
    }
    Plugin plugin(c.read_ahead);
    ASSERT_TRUE(plugin.running());
    ExpectSameListing(plugin, db().ReadOnlyConfig(c.user), c.page_size);
  }
}

TEST_F(ListingSamenessTest, AWindowServesOnlyItsOwnListing) {
  const int64_t user = db().AddUser("alice");
  const int64_t other = db().AddUser("bob");
  SeedMovies(user, 12, 1);
  SeedMovies(other, 12, 1);
  const tavrin::Config config = db().ReadOnlyConfig(user);
  Plugin plugin("");
  ASSERT_TRUE(plugin.running());
  pb::DezerOzazListRemoteStateResponse first = plugin.Page(config, "", 2);
  ASSERT_FALSE(first.next_page_token().empty());
  const Instant cutoff = CutoffOf(first);
  const std::string after = first.items(1).provider_item_key();
  const pb::DezerOzazListRemoteStateResponse second = DirectPage(config, cutoff, after, 2);

  // From here on, every page that goes to the database fails, and only
  // pages served from the window succeed.
  db().RevokeSelect("app_item");
  const char kDenied[] = "The Tavrin PostgreSQL role lacks required read access";
  struct Case {
    const char* name;
    tavrin::Config config;
    std::string token;
  } cases[] = {
      {"another user", db().ReadOnlyConfig(other), first.next_page_token()},
      {"another cutoff", config,
       encodePageToken({cutoff.time - absl::Seconds(1), 0}, after).value()},
      {"a key outside the window", config, encodePageToken(cutoff, "movie:tmdb:~").value()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectOnlyFault(plugin.Page(c.config, c.token, 2), pb::WATCH_SYNC_FAULT_CODE_PERMISSION_DENIED,
                    kDenied);
  }
  {
    SCOPED_TRACE("another process");
    Plugin restarted("");
    ASSERT_TRUE(restarted.running());
    ExpectOnlyFault(restarted.Page(config, first.next_page_token(), 2),
                    pb::WATCH_SYNC_FAULT_CODE_PERMISSION_DENIED, kDenied);
  }
  {
    SCOPED_TRACE("the same listing");
    pb::DezerOzazListRemoteStateResponse got = plugin.Page(config, first.next_page_token(), 2);
    EXPECT_TRUE(MessageDifferencer::Equals(got, second))
        << "got:  " << got.ShortDebugString() << "\nwant: " << second.ShortDebugString();
  }
  {
    SCOPED_TRACE("another password");
    db().SetReadOnlyPassword("another password");
    tavrin::Config changed = config;
    changed.Password = "another password";
    ExpectOnlyFault(plugin.Page(changed, first.next_page_token(), 2),
                    pb::WATCH_SYNC_FAULT_CODE_PERMISSION_DENIED, kDenied);
  }
}

}  // namespace
}  // namespace corvane::provider
