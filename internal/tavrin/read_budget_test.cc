// The byte budget in libpq's socket reads, against the test PostgreSQL over
// plain TCP and over TLS (whose reads go through the same hook), and
// against a server that floods the login: a result within its budget is
// read, one beyond it drops the connection once the budget is spent.
#include <libpq-fe.h>

#include <string>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/tavrin/connector.h"
#include "internal/tavrin/pq_codec.h"
#include "internal/tavrin/pq_statement.h"
#include "internal/tavrin/read_budget.h"
#include "internal/tavrin/testing/fake_server.h"
#include "internal/tavrin/testing/notice_flood_server.h"
#include "internal/tavrin/testing/testdb.h"

namespace corvane::tavrin {
namespace {

using ::corvane::tavrin::testing::NoticeFloodServer;
using ::corvane::tavrin::testing::TavrinDatabaseTest;
using ::testing::HasSubstr;

class ReadBudgetTest : public TavrinDatabaseTest,
                       public ::testing::WithParamInterface<const char*> {};

TEST_P(ReadBudgetTest, ResultBeyondItsBudgetDropsTheConnection) {
  Config config = db().ReadOnlyConfig();
  config.SSLMode = GetParam();
  absl::StatusOr<Connector::Connection> connection =
      Connector::Default().Connect({}, config, config.DSN());
  ASSERT_TRUE(connection.ok()) << connection.status();
  ASSERT_EQ(PQsslInUse(connection->conn.get()) != 0, std::string(GetParam()) == "require");

  struct Case {
    size_t bytes;
    bool within;
  };
  for (const Case& c : {Case{kMaxResultBytes - 4096, true}, Case{4 * kMaxResultBytes, false}}) {
    SCOPED_TRACE(c.bytes);
    pq::Statement statement(connection->conn, {});
    ASSERT_TRUE(
        statement.Send("SELECT repeat('x', $1::int)", {pq::TextParam(absl::StrCat(c.bytes))}).ok());
    absl::StatusOr<PGresultPtr> row = statement.Next();
    if (c.within) {
      ASSERT_TRUE(row.ok()) << row.status();
      ASSERT_NE(*row, nullptr);
      EXPECT_EQ(PQgetlength(row->get(), 0, 0), static_cast<int>(c.bytes));
    } else {
      EXPECT_TRUE(absl::IsResourceExhausted(row.status())) << row.status();
      EXPECT_THAT(row.status().message(), HasSubstr("the server sent more than"));
      EXPECT_EQ(connection->conn, nullptr);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndTLS, ReadBudgetTest, ::testing::Values("disable", "require"),
                         [](const auto& info) { return std::string(info.param); });

// A login that brings far more than any real one ends at the login's
// budget, not when the server has had its say.
TEST(LoginReadBudgetTest, FloodedLoginEndsAtItsBudget) {
  absl::StatusOr<std::unique_ptr<NoticeFloodServer>> chatty =
      NoticeFloodServer::Start(8 * kMaxLoginBytes);
  ASSERT_TRUE(chatty.ok()) << chatty.status();
  Config config = testing::FakeServerConfig((*chatty)->port());
  config.SSLMode = "disable";
  absl::StatusOr<Connector::Connection> connection = Connector::Default().Connect(
      {.deadline = absl::Now() + absl::Seconds(20)}, config, config.DSN());
  ASSERT_FALSE(connection.ok());
  EXPECT_THAT(connection.status().message(), HasSubstr("bytes for the login"));
  EXPECT_EQ((*chatty)->flooded(), 0);
}

}  // namespace
}  // namespace corvane::tavrin
