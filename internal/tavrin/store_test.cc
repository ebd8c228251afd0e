// The store's statements against the test PostgreSQL: what a listing holds
// and in what order, rows it cannot read, the schema and user checks, and
// statements interrupted by the caller. Opening a store is connect_test.cc's.
#include "internal/tavrin/store.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/tavrin/pg_error.h"
#include "internal/tavrin/pq_handles.h"
#include "internal/tavrin/testing/store_testing.h"
#include "internal/tavrin/testing/testdb.h"

namespace corvane::tavrin {

// gtest finds this overload by argument-dependent lookup, so it stands in RemoteWatch's own
// namespace; inside the unnamed one below it would be missed when a matcher prints a row.
void PrintTo(const RemoteWatch& w, std::ostream* os) {
  *os << "{" << w.ProviderItemKey << " " << w.MediaType << " tmdb=" << w.TMDBID << " \"" << w.Title
      << "\" s" << w.SeasonNumber << "e" << w.EpisodeNumber << " plays=" << w.PlayCount
      << " last=" << (w.LastWatched ? absl::FormatTime(*w.LastWatched) : "none") << "}";
}

namespace {

using ::corvane::tavrin::testing::CancelledBy;
using ::corvane::tavrin::testing::DelayedFlag;
using ::corvane::tavrin::testing::EpisodeWatch;
using ::corvane::tavrin::testing::kSeededAt;
using ::corvane::tavrin::testing::MovieWatch;
using ::corvane::tavrin::testing::OpenReadOnly;
using ::corvane::tavrin::testing::TavrinDatabaseTest;
using ::corvane::tavrin::testing::TestDatabase;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Optional;
using ::testing::StartsWith;

const absl::Time kCutoff = kSeededAt + absl::Hours(48);

absl::Time At(absl::Duration after_seeding) { return kSeededAt + after_seeding; }

// SeedHistory has to run before ListAll, because it sets alice_, the user ListAll reads. Tests
// that do not need that history add users of their own.
class StoreTest : public TavrinDatabaseTest {
 protected:
  // A user's history exercising every rule of the page statement, and the
  // watched items it should list, in key order.
  std::vector<RemoteWatch> SeedHistory() {
    alice_ = db().AddUser("alice");
    int64_t bob = db().AddUser("bob");
    const absl::Time first_end = At(absl::Hours(1) + absl::Microseconds(123456));
    const absl::Time later_end = At(absl::Hours(5) + absl::Microseconds(654321));
    const absl::Time after_cutoff = kCutoff + absl::Seconds(1);

    // The later end date is inserted first, so taking the last row inserted instead of the maximum
    // would give first_end. Bob's end at 30 hours is later than both: were his row counted, The
    // Matrix would show 3 plays and his time.
    int64_t matrix = db().AddMovie("603", "The Matrix");
    db().WatchMovie(alice_, matrix, {.end_date = later_end});
    db().WatchMovie(alice_, matrix, {.end_date = first_end});
    db().WatchMovie(bob, matrix, {.end_date = At(absl::Hours(30))});
    int64_t heat = db().AddMovie("604", "Heat");
    db().WatchMovie(alice_, heat);
    db().WatchMovie(alice_, heat);
    // The next three are left out for one reason each: a Planning status, a created_at past the
    // cutoff, and a source other than tmdb.
    db().WatchMovie(alice_, db().AddMovie("605", "Dune"), {.status = "Planning"});
    db().WatchMovie(alice_, db().AddMovie("606", "Alien"), {.created_at = after_cutoff});
    db().WatchMovie(alice_, db().AddMovie("607", "Brazil", "manual"));
    // The second row drops out before aggregation, so it adds neither a play nor its end date: the
    // result is 1 play and no last-watched time.
    int64_t up = db().AddMovie("608", "Up");
    db().WatchMovie(alice_, up, {.created_at = kCutoff});  // at the cutoff counts
    db().WatchMovie(alice_, up, {.end_date = later_end, .created_at = after_cutoff});

    // Watching an episode names a season and no user, so whose watch it is follows from the
    // season: alice's two here, bob's own season 1 further down.
    int64_t s1 = db().AddSeason(alice_, "1399", 1);
    int64_t s10 = db().AddSeason(alice_, "1399", 10);
    int64_t pilot = db().AddEpisode("1399", "Winter Is Coming", 1, 1);
    db().WatchEpisode(s1, pilot, {.end_date = first_end});
    db().WatchEpisode(s1, pilot, {.end_date = later_end});
    db().WatchEpisode(s1, db().AddEpisode("1399", "The Kingsroad", 1, 2));
    db().WatchEpisode(s1, db().AddEpisode("1399", "Lord Snow", 1, 3), {.created_at = after_cutoff});
    db().WatchEpisode(s10, db().AddEpisode("1399", "Later", 10, 1), {.end_date = first_end});
    db().WatchEpisode(s1, db().AddEpisode("1399", "Elsewhere", 1, 4, "tvdb"));
    // An episode row without an item has no key to list under; it must vanish from the result
    // rather than fail the page.
    EXPECT_TRUE(db().Exec("INSERT INTO app_episode (item_id, related_season_id) VALUES (NULL, $1)",
                          {absl::StrCat(s1)})
                    .ok());
    db().WatchEpisode(db().AddSeason(bob, "1399", 1), pilot);

    // Keys compare byte by byte, not by season number: after the shared prefix episode:tmdb:1399:1
    // comes '0' (0x30) in season 10 and ':' (0x3A) in season 1, so 10:1 sorts ahead of 1:1.
    // Resuming after a key depends on this same order.
    return {
        {"episode:tmdb:1399:10:1", "episode", "1399", "Later", 10, 1, 1, first_end},
        {"episode:tmdb:1399:1:1", "episode", "1399", "Winter Is Coming", 1, 1, 2, later_end},
        {"episode:tmdb:1399:1:2", "episode", "1399", "The Kingsroad", 1, 2, 1, std::nullopt},
        {"movie:tmdb:603", "movie", "603", "The Matrix", 0, 0, 2, later_end},
        {"movie:tmdb:604", "movie", "604", "Heat", 0, 0, 2, std::nullopt},
        {"movie:tmdb:608", "movie", "608", "Up", 0, 0, 1, std::nullopt},
    };
  }

  // Every page of alice's listing, `limit` items at a time.
  std::vector<RemoteWatch> ListAll(Store& store, int limit) {
    // Each later call passes the last key of the page before, and the listing ends at an empty
    // page, not at a short one. Six items at limit 2 thus take four calls; the bound of 100 ends a
    // listing whose key fails to advance.
    std::vector<RemoteWatch> all;
    std::string after;
    for (int page = 0; page < 100; ++page) {
      // A cutoff between microseconds still counts the row at its microsecond.
      absl::StatusOr<std::vector<RemoteWatch>> watches =
          store.WatchedPage({}, alice_, kCutoff + absl::Nanoseconds(500), after, limit);
      EXPECT_TRUE(watches.ok()) << watches.status();
      if (!watches.ok() || watches->empty()) break;
      EXPECT_LE(watches->size(), static_cast<size_t>(limit));
      all.insert(all.end(), watches->begin(), watches->end());
      after = watches->back().ProviderItemKey;
    }
    return all;
  }

  int64_t alice_ = 0;
};

// The limits give one page that holds everything, then three full pages, then a page for each
// item, which makes every key serve once as the resume key.
TEST_F(StoreTest, ListsAggregatedWatchesInKeyOrderAcrossPages) {
  std::vector<RemoteWatch> expected = SeedHistory();
  std::unique_ptr<Store> store = OpenReadOnly(db());
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store->VerifySchema({}).ok());
  ASSERT_TRUE(store->ValidateUser({}, alice_).ok());
  for (int limit : {kMaxPageLimit, 2, 1}) {
    SCOPED_TRACE(absl::StrCat("limit ", limit));
    EXPECT_THAT(ListAll(*store, limit), ElementsAreArray(expected));
  }
  absl::StatusOr<std::vector<RemoteWatch>> before_everything =
      store->WatchedPage({}, alice_, kSeededAt - absl::Seconds(1), "", kMaxPageLimit);
  ASSERT_TRUE(before_everything.ok()) << before_everything.status();
  EXPECT_THAT(*before_everything, IsEmpty());
  EXPECT_TRUE(store->Close().ok());
}

// A read ahead holds its rows to the byte budget once it has the rows it
// must have, and says when it stopped short of the statement's end.
TEST_F(StoreTest, WindowStopsAtItsByteBudget) {
  std::vector<RemoteWatch> expected = SeedHistory();
  size_t four = 0;
  for (int i = 0; i < 4; ++i) four += MemoryBytes(expected[i]);
  struct Case {
    WindowLimits limits;
    size_t rows;
    bool cut_short;
  };
  // Traced in order: a zero budget still yields the 2 required rows; four rows exactly fill the
  // budget and the fifth would pass it; one byte less leaves out the fourth; the limit of 5 ends
  // the statement itself, which is not a cut; with room to spare, all 6 rows come.
  for (const Case& c : std::vector<Case>{
           {{.limit = 100, .min_rows = 2, .max_bytes = 0}, 2, true},
           {{.limit = 100, .min_rows = 0, .max_bytes = four}, 4, true},
           {{.limit = 100, .min_rows = 0, .max_bytes = four - 1}, 3, true},
           {{.limit = 5, .min_rows = 0, .max_bytes = four * 2}, 5, false},
           {{.limit = 100, .min_rows = 1, .max_bytes = four * 2}, 6, false},
       }) {
    SCOPED_TRACE(absl::StrCat("rows ", c.rows));
    // A fresh store for each case, since a cut read drops its connection and the next case would
    // find it unusable.
    std::unique_ptr<Store> store = OpenReadOnly(db());
    ASSERT_NE(store, nullptr);
    absl::StatusOr<WatchedRows> read = store->WatchedWindow({}, alice_, kCutoff, "", c.limits);
    ASSERT_TRUE(read.ok()) << read.status();
    EXPECT_THAT(read->rows, ElementsAreArray(expected.begin(), expected.begin() + c.rows));
    EXPECT_EQ(read->cut_short, c.cut_short);
    // A read cut short gave up its connection rather than read on.
    EXPECT_EQ(store->ValidateUser({}, alice_).ok(), !c.cut_short);
  }
}

// Results do not depend on the session's date, time zone or interval
// settings, nor on whether end dates are dates, local or zoned timestamps,
// nor on media ids being numbers.
TEST_F(StoreTest, ResultsDoNotDependOnSessionSettingsOrColumnTypes) {
  std::vector<RemoteWatch> expected = SeedHistory();
  // These are set before the store opens, so its session starts with them. Chatham's offset from
  // UTC is not a whole number of hours, so a value shifted by the session's zone could not pass
  // for the right one.
  db().SetReadOnlyRoleSetting("DateStyle", "SQL, DMY");
  db().SetReadOnlyRoleSetting("TimeZone", "Pacific/Chatham");
  db().SetReadOnlyRoleSetting("IntervalStyle", "sql_standard");
  {
    std::unique_ptr<Store> store = OpenReadOnly(db());
    ASSERT_NE(store, nullptr);
    EXPECT_THAT(ListAll(*store, kMaxPageLimit), ElementsAreArray(expected));
  }

  // AT TIME ZONE 'UTC' yields local timestamps that spell the same moments in UTC, so the expected
  // rows stay unchanged. The cast to bigint works because the seeded media ids are digits
  // throughout.
  ASSERT_TRUE(db().Exec("ALTER TABLE app_movie ALTER end_date TYPE timestamp "
                        "USING end_date AT TIME ZONE 'UTC';"
                        "ALTER TABLE app_episode ALTER end_date TYPE timestamp "
                        "USING end_date AT TIME ZONE 'UTC';"
                        "ALTER TABLE app_item ALTER media_id TYPE bigint USING media_id::bigint")
                  .ok());
  {
    std::unique_ptr<Store> store = OpenReadOnly(db());
    ASSERT_NE(store, nullptr);
    EXPECT_THAT(ListAll(*store, kMaxPageLimit), ElementsAreArray(expected));
  }

  ASSERT_TRUE(db().Exec("ALTER TABLE app_movie ALTER end_date TYPE date;"
                        "ALTER TABLE app_episode ALTER end_date TYPE date")
                  .ok());
  // A date has no time of day, so the store reports midnight UTC of that day. Truncating does not
  // reorder end dates, so the latest stays the latest, and absent times stay absent.
  for (RemoteWatch& w : expected) {
    if (w.LastWatched)
      w.LastWatched = absl::FromCivil(absl::ToCivilDay(*w.LastWatched, absl::UTCTimeZone()),
                                      absl::UTCTimeZone());
  }
  std::unique_ptr<Store> store = OpenReadOnly(db());
  ASSERT_NE(store, nullptr);
  EXPECT_THAT(ListAll(*store, kMaxPageLimit), ElementsAreArray(expected));
}

TEST_F(StoreTest, RowThatCannotBeReadFailsThePage) {
  int64_t user = db().AddUser("carol");
  db().WatchMovie(user, db().AddMovie("1", "Fine"));
  ASSERT_TRUE(db().Exec("ALTER TABLE app_item ALTER title DROP NOT NULL").ok());
  db().WatchMovie(user, db().AddMovie("2", ""));
  ASSERT_TRUE(db().Exec("UPDATE app_item SET title = NULL WHERE media_id = '2'").ok());
  std::unique_ptr<Store> store = OpenReadOnly(db());
  ASSERT_NE(store, nullptr);

  // Item 1 could be read, yet the page fails as a whole: returning it alone would hide that item 2
  // was lost.
  absl::StatusOr<std::vector<RemoteWatch>> page =
      store->WatchedPage({}, user, kCutoff, "", kMaxPageLimit);
  EXPECT_EQ(page.status().message(), "scan paged Tavrin watch state: column title is NULL");
  // The connection is left ready for the next statement.
  EXPECT_TRUE(store->ValidateUser({}, user).ok());
}

// Validation asks whether the user has a movie or season row, whatever its status, so it is wider
// than the listing: a season without episodes and a planned movie both pass and both list nothing.
TEST_F(StoreTest, ValidateUserCountsAnyMovieOrSeasonRow) {
  int64_t seasons_only = db().AddUser("seasons");
  db().AddSeason(seasons_only, "1399", 1);
  int64_t planned_only = db().AddUser("planner");
  db().WatchMovie(planned_only, db().AddMovie("605", "Dune"), {.status = "Planning"});
  int64_t nothing = db().AddUser("nobody");
  std::unique_ptr<Store> store = OpenReadOnly(db());
  ASSERT_NE(store, nullptr);

  for (int64_t user : {seasons_only, planned_only}) {
    EXPECT_TRUE(store->ValidateUser({}, user).ok());
    absl::StatusOr<std::vector<RemoteWatch>> page =
        store->WatchedPage({}, user, kCutoff, "", kMaxPageLimit);
    ASSERT_TRUE(page.ok()) << page.status();
    EXPECT_THAT(*page, IsEmpty());
  }
  EXPECT_EQ(store->ValidateUser({}, nothing).message(),
            absl::StrCat("Tavrin user ID ", nothing, " has no tracked media"));
  // The smallest int64_t has no literal of its own, as 9223372036854775808 does not fit before the
  // minus applies, hence the subtraction.
  EXPECT_EQ(store->ValidateUser({}, -9223372036854775807 - 1).message(),
            "Tavrin user ID -9223372036854775808 has no tracked media");
}

TEST(StoreSchemaTest, MissingColumnIsNamedWithItsTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"app_episode", "related_season_id"},
      {"app_movie", "id"},  // required although no statement reads it
      {"app_season", "related_tv_id"},
  };
  // Dropping a column is lasting, so each pair gets a database of its own with exactly that column
  // missing; the message can then name no other.
  for (const auto& [table, column] : cases) {
    SCOPED_TRACE(absl::StrCat(table, ".", column));
    absl::StatusOr<std::unique_ptr<TestDatabase>> db = TestDatabase::Create();
    ASSERT_TRUE(db.ok()) << db.status();
    (*db)->DropColumn(table, column);
    absl::StatusOr<std::unique_ptr<Store>> store = Store::Open({}, (*db)->ReadOnlyConfig());
    ASSERT_TRUE(store.ok()) << store.status();
    absl::Status verified = (*store)->VerifySchema({});
    EXPECT_EQ(verified.message(),
              absl::StrCat("required Tavrin column public.", table, ".", column, " was not found"));
    // The error is the store's own conclusion and not a refusal by the server, so it carries no
    // SQLSTATE, unlike the permission failures tested below.
    EXPECT_EQ(SqlState(verified), std::nullopt);
  }
}

// A role without rights sees no columns of a table, and a statement on it
// fails with the SQLSTATE the provider looks for. A page size out of range
// fails before anything reaches the server (which would answer 42501).
TEST_F(StoreTest, MissingPrivilegeFailsSchemaCheckAndCarries42501) {
  int64_t user = db().AddUser("alice");
  db().WatchMovie(user, db().AddMovie("603", "The Matrix"));
  db().RevokeSelect("app_movie");
  std::unique_ptr<Store> store = OpenReadOnly(db());
  ASSERT_NE(store, nullptr);

  EXPECT_EQ(store->VerifySchema({}).message(),
            "required Tavrin column public.app_movie.id was not found");

  absl::Status user_check = store->ValidateUser({}, user);
  EXPECT_THAT(std::string(user_check.message()),
              StartsWith("check Tavrin user: ERROR: permission denied"));
  EXPECT_THAT(SqlState(user_check), Optional(std::string("42501")));

  for (int limit : {0, -1, kMaxPageLimit + 1}) {
    EXPECT_EQ(store->WatchedPage({}, user, kCutoff, "", limit).status().message(),
              "remote page size must be between 1 and 101")
        << limit;
  }
  // The same store goes on after the failed user check: an error response ends the statement but
  // not the connection, so this statement gets its own answer from the server.
  absl::Status page = store->WatchedPage({}, user, kCutoff, "", kMaxPageLimit).status();
  EXPECT_THAT(std::string(page.message()),
              StartsWith("read paged Tavrin watch state: ERROR: permission denied"));
  EXPECT_THAT(SqlState(page), Optional(std::string("42501")));
}

// A page statement stuck behind another session's lock: the caller's
// deadline or cancellation ends it, and the server stops waiting too.
TEST_F(StoreTest, InterruptedStatementIsCancelledOnTheServer) {
  int64_t user = db().AddUser("alice");
  db().WatchMovie(user, db().AddMovie("603", "The Matrix"));

  struct Case {
    const char* name;
    bool cancel;  // otherwise a deadline
    const char* message;
  };
  for (const Case& c : {Case{"cancelled", true, "cancelled by the caller"},
                        Case{"deadline", false, "deadline exceeded"}}) {
    SCOPED_TRACE(c.name);
    // ACCESS EXCLUSIVE is the one table lock mode that conflicts with the lock a plain SELECT
    // takes. The transaction is left open, so the lock lasts until locker is destroyed at the end
    // of the pass.
    PGconnPtr locker(PQconnectdb(db().SuperuserConfig().DSN().c_str()));
    ASSERT_EQ(PQstatus(locker.get()), CONNECTION_OK) << PQerrorMessage(locker.get());
    PGresultPtr locked(
        PQexec(locker.get(), "BEGIN; LOCK TABLE app_movie IN ACCESS EXCLUSIVE MODE"));
    ASSERT_EQ(PQresultStatus(locked.get()), PGRES_COMMAND_OK);

    std::unique_ptr<Store> store = OpenReadOnly(db());
    ASSERT_NE(store, nullptr);
    DelayedFlag cancel(absl::Milliseconds(300));
    CallContext ctx;
    if (c.cancel) {
      ctx = CancelledBy(cancel.flag());
    } else {
      // The deadline is an absolute time, so it is taken after the store has opened; otherwise
      // connecting would use up part of the 300 milliseconds.
      ctx.deadline = absl::Now() + absl::Milliseconds(300);
    }
    absl::Status page = store->WatchedPage(ctx, user, kCutoff, "", kMaxPageLimit).status();
    EXPECT_EQ(page.message(), absl::StrCat("read paged Tavrin watch state: ", c.message));

    // Nothing of the read-only role waits for the lock any more, although
    // the lock is still held.
    int waiting = -1;
    // The server acts on a cancel request in its own time, so the count is polled: up to 200
    // rounds 50 milliseconds apart, about 10 seconds. Starting at -1 makes the loop run at least
    // once.
    for (int attempt = 0; attempt < 200 && waiting != 0; ++attempt) {
      absl::StatusOr<testing::Rows> rows = db().Query(
          "SELECT count(*) FROM pg_stat_activity WHERE usename = $1 AND wait_event_type = 'Lock'",
          {db().read_only_role()});
      ASSERT_TRUE(rows.ok()) << rows.status();
      waiting = std::stoi(*(*rows)[0][0]);
      if (waiting != 0) absl::SleepFor(absl::Milliseconds(50));
    }
    EXPECT_EQ(waiting, 0);
    // This call has no deadline and app_movie is still locked, so on a live connection it would
    // wait behind the lock; it fails because the interrupted read dropped the connection.
    EXPECT_FALSE(store->ValidateUser({}, user).ok());
    EXPECT_TRUE(store->Close().ok());
  }
}

// Tracker rows whose end date no Timestamp can hold: the item is listed,
// counted, and has no last-watched time; the years 1 and 9999 are kept.
TEST_F(StoreTest, EndDatesOutsideTheYearsOneTo9999AreAbsent) {
  const absl::TimeZone utc = absl::UTCTimeZone();
  const absl::Time first_instant = absl::FromCivil(absl::CivilSecond(1, 1, 1, 0, 0, 0), utc);
  const absl::Time last_instant =
      absl::FromCivil(absl::CivilSecond(9999, 12, 31, 23, 59, 59), utc) +
      absl::Microseconds(999999);
  // Each kept limit is paired with its nearest neighbour outside: year 10000 begins one
  // microsecond after last_instant, and the BC value lies one microsecond before first_instant. As
  // a date the last instant loses its time of day, so midnight is expected.
  struct Case {
    const char* end_date;  // SQL literal text; NULL-free
    std::optional<absl::Time> want;
    std::optional<absl::Time> want_as_date;  // when the column is a date
  } cases[] = {
      {"infinity", std::nullopt, std::nullopt},
      {"-infinity", std::nullopt, std::nullopt},
      {"10000-01-01 00:00:00+00", std::nullopt, std::nullopt},
      {"0001-12-31 23:59:59.999999+00 BC", std::nullopt, std::nullopt},
      {"0001-01-01 00:00:00+00", first_instant, first_instant},
      {"9999-12-31 23:59:59.999999+00", last_instant,
       absl::FromCivil(absl::CivilDay(9999, 12, 31), utc)},
  };
  const int64_t user = db().AddUser("alice");
  std::vector<std::string> keys;
  // Ids run from 100 to 105 and the extra movie is 200; with three digits throughout, the byte
  // order of the keys equals numeric order, so row i of the page belongs to cases[i].
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string id = absl::StrCat(100 + i);
    keys.push_back("movie:tmdb:" + id);
    const int64_t movie = db().AddMovie(id, "Movie");
    const int64_t watch = db().WatchMovie(user, movie);
    ASSERT_TRUE(db().Exec("UPDATE app_movie SET end_date = $1::timestamptz WHERE id = $2",
                          {cases[i].end_date, absl::StrCat(watch)})
                    .ok());
  }
  // An infinite end date beside a real one is still the latest.
  const int64_t twice = db().AddMovie("200", "Twice");
  // The maximum of the two is infinity, which is reported as absent; kSeededAt must not step in
  // for it.
  db().WatchMovie(user, twice, {.end_date = kSeededAt});
  const int64_t endless = db().WatchMovie(user, twice);
  ASSERT_TRUE(
      db().Exec("UPDATE app_movie SET end_date = 'infinity' WHERE id = $1", {absl::StrCat(endless)})
          .ok());

  // The timestamptz pass must come first: the change to date discards the time of day and is not
  // undone.
  for (bool as_date : {false, true}) {
    SCOPED_TRACE(as_date ? "date column" : "timestamptz column");
    if (as_date) {
      ASSERT_TRUE(db().Exec("ALTER TABLE app_movie ALTER end_date TYPE date").ok());
    }
    std::unique_ptr<Store> store = OpenReadOnly(db());
    ASSERT_NE(store, nullptr);
    absl::StatusOr<std::vector<RemoteWatch>> page =
        store->WatchedPage({}, user, kCutoff, "", kMaxPageLimit);
    ASSERT_TRUE(page.ok()) << page.status();
    ASSERT_EQ(page->size(), std::size(cases) + 1);
    for (size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(cases[i].end_date);
      EXPECT_EQ((*page)[i].ProviderItemKey, keys[i]);
      EXPECT_EQ((*page)[i].PlayCount, 1);
      EXPECT_EQ((*page)[i].LastWatched, as_date ? cases[i].want_as_date : cases[i].want);
    }
    EXPECT_EQ(page->back().ProviderItemKey, "movie:tmdb:200");
    EXPECT_EQ(page->back().PlayCount, 2);
    EXPECT_EQ(page->back().LastWatched, std::nullopt);
  }
}

// The second Close finds nothing left to close and still returns OK.
TEST_F(StoreTest, ClosedStoreRefusesOperations) {
  std::unique_ptr<Store> store = OpenReadOnly(db());
  ASSERT_NE(store, nullptr);
  EXPECT_TRUE(store->Close().ok());
  EXPECT_TRUE(store->Close().ok());
  EXPECT_THAT(store->VerifySchema({}).message(), HasSubstr("closed"));
}

}  // namespace
}  // namespace corvane::tavrin
