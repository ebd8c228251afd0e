/*
 * Checks, against a running PostgreSQL server, what a client sees that logs in as the read-only
 * role of a throwaway database. The fixture supplies one database per test. Each test first
 * changes it through db(), then opens its own libpq connection from ReadOnlyConfig(), so seeding
 * and password changes come before the login.
 */
#include "internal/tavrin/testing/testdb.h"

#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/tavrin/pg_error.h"
#include "internal/tavrin/pq_handles.h"

namespace corvane::tavrin::testing {
namespace {

using ::testing::Optional;

class TestDatabaseTest : public TavrinDatabaseTest {};

// The read-only role sees the seeded rows and may change nothing.
TEST_F(TestDatabaseTest, ReadOnlyRoleReadsSeededRowsAndWritesNothing) {
  int64_t user = db().AddUser("alice");
  int64_t movie = db().AddMovie("603", "The Matrix");
  db().WatchMovie(user, movie, {.end_date = kSeededAt});
  int64_t season = db().AddSeason(user, "1399", 1);
  db().WatchEpisode(season, db().AddEpisode("1399", "Winter Is Coming", 1, 1));

  PGconnPtr conn(PQconnectdb(db().ReadOnlyConfig().DSN().c_str()));
  ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
  // Two scalar subqueries give one row with two columns. An episode row is tied to its user only
  // through its season, hence the join.
  std::string count_watches =
      "SELECT (SELECT count(*) FROM app_movie WHERE end_date IS NOT NULL), "
      "(SELECT count(*) FROM app_episode e JOIN app_season s "
      "ON s.id = e.related_season_id WHERE s.user_id = " +
      std::to_string(user) + ")";
  PGresultPtr read(PQexec(conn.get(), count_watches.c_str()));
  ASSERT_EQ(PQresultStatus(read.get()), PGRES_TUPLES_OK) << ResultError(read.get());
  EXPECT_STREQ(PQgetvalue(read.get(), 0, 0), "1");
  EXPECT_STREQ(PQgetvalue(read.get(), 0, 1), "1");

  PGresultPtr write(PQexec(conn.get(), "DELETE FROM app_movie"));
  // SQLSTATE 42501 is insufficient_privilege, so a delete that failed for another reason, or
  // succeeded, does not pass.
  EXPECT_THAT(SqlState(ResultError(write.get())), Optional(std::string("42501")));
}

TEST_F(TestDatabaseTest, PasswordWithQuotesAndBackslashesIsSetExactly) {
  // Once C++ escapes are resolved the password is a b'c\d"e, mixing characters that SQL literals
  // or libpq connection strings treat specially.
  db().SetReadOnlyPassword("a b'c\\d\"e");
  PGconnPtr conn(PQconnectdb(db().ReadOnlyConfig().DSN().c_str()));
  EXPECT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
}

}  // namespace
}  // namespace corvane::tavrin::testing
