// Test support: throwaway databases shaped like Tavrin's on the PostgreSQL
// server that scripts/with-postgres starts.
//
// TestDatabase::Create() makes a uniquely named database holding the
// tracker's tables (scripts/tavrin-schema.sql) and a login role of its own
// that may only SELECT them; the destructor drops both. Tests seed rows with
// the Add*/Watch* helpers and connect as the read-only role through
// ReadOnlyConfig(). Fixtures derive from TavrinDatabaseTest to get one
// database per test.
//
// A TestDatabase is not thread-safe; separate instances (also in separate
// processes) are independent.
#ifndef CORVANE_INTERNAL_TAVRIN_TESTING_TESTDB_H_
#define CORVANE_INTERNAL_TAVRIN_TESTING_TESTDB_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "gtest/gtest.h"
#include "internal/tavrin/config.h"
#include "internal/tavrin/pq_handles.h"
#include "internal/tavrin/testing/fake_server.h"
#include "pkg/posix/unique_fd.h"

namespace corvane::tavrin::testing {

// The server of scripts/with-postgres, from PGTEST_HOST, PGTEST_PORT,
// PGTEST_USER, PGTEST_PASSWORD and PGTEST_SSLROOTCERT.
struct TestServer {
  std::string host;
  int port = 0;
  std::string superuser;
  std::string superuser_password;
  std::string ssl_root_cert;  // CA of the server's certificate (verify-full)

  // Fails with a message naming scripts/with-postgres when the variables are
  // missing.
  static absl::StatusOr<TestServer> FromEnvironment();

  // The superuser's settings for `database`, sslmode "require".
  Config SuperuserConfig(absl::string_view database) const;
};

// The role whose members scripts/with-postgres's server takes only over TLS.
inline constexpr char kTLSOnlyGroup[] = "corvane_tls_only";

// Seeded rows are created at this instant unless a test says otherwise, so a
// cutoff of "now" sees them.
inline const absl::Time kSeededAt = absl::FromUnixSeconds(1704067200);  // 2024-01-01

struct MovieWatch {
  std::string status = "Completed";
  std::optional<absl::Time> end_date;
  absl::Time created_at = kSeededAt;
};

struct EpisodeWatch {
  std::optional<absl::Time> end_date;
  absl::Time created_at = kSeededAt;
};

// Rows of a query in text form; NULL is nullopt.
using Rows = std::vector<std::vector<std::optional<std::string>>>;

class TestDatabase {
 public:
  static absl::StatusOr<std::unique_ptr<TestDatabase>> Create();
  // The same on another server (one that a test runs itself).
  static absl::StatusOr<std::unique_ptr<TestDatabase>> Create(TestServer server);
  // The same with the database's encoding given: "SQL_ASCII", for one
  // without an encoding, which stores whatever bytes its clients send (the
  // superuser's session sends them unconverted). The locale is C.
  static absl::StatusOr<std::unique_ptr<TestDatabase>> CreateWithEncoding(
      absl::string_view encoding);
  ~TestDatabase();  // drops the database (closing other sessions) and role
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const TestServer& server() const { return server_; }
  const std::string& name() const { return name_; }
  const std::string& read_only_role() const { return role_; }
  const std::string& read_only_password() const { return role_password_; }

  // Settings of the read-only role for this database over TCP with sslmode
  // "require", reading tracker user `user_id`.
  Config ReadOnlyConfig(int64_t user_id = 0) const;
  Config SuperuserConfig() const { return server_.SuperuserConfig(name_); }

  // Runs SQL (one statement when there are parameters) as the superuser in
  // this database. Parameters travel as text; nullopt is NULL.
  absl::Status Exec(absl::string_view sql,
                    const std::vector<std::optional<std::string>>& params = {});
  absl::StatusOr<Rows> Query(absl::string_view sql,
                             const std::vector<std::optional<std::string>>& params = {});

  // Seeding. Each returns the new row's id; a failure fails the running test
  // and returns 0.
  int64_t AddUser(absl::string_view username);
  // An app_item of media type "movie".
  int64_t AddMovie(absl::string_view media_id, absl::string_view title,
                   absl::string_view source = "tmdb");
  // An app_item of media type "episode" of the series `series_media_id`.
  int64_t AddEpisode(absl::string_view series_media_id, absl::string_view title, int season_number,
                     int episode_number, absl::string_view source = "tmdb");
  // The user's app_season row (with its series' app_tv row and both items).
  int64_t AddSeason(int64_t user_id, absl::string_view series_media_id, int season_number);
  int64_t WatchMovie(int64_t user_id, int64_t item_id, const MovieWatch& watch = {});
  int64_t WatchEpisode(int64_t season_id, int64_t item_id, const EpisodeWatch& watch = {});

  // Schema and rights changes; a failure fails the running test.
  void DropColumn(absl::string_view table, absl::string_view column);
  void RevokeSelect(absl::string_view table);  // from the read-only role
  void SetReadOnlyPassword(absl::string_view password);
  // Makes the server take the read-only role only over TLS: a login without
  // it is refused by pg_hba.conf (SQLSTATE 28000), before the password.
  void RequireTLSForReadOnlyRole();
  // Makes every statement that reads `table` of schema public take a minute
  // (a row security policy that sleeps), for the read-only role.
  void SlowDownReads(absl::string_view table);
  // Puts `lines` at the top of the server's pg_hba.conf, where they decide
  // for the connections they match, and reloads the server's configuration,
  // returning once new connections see them. Lines name this database's own
  // roles, so that other tests' connections stay as they were; a later call
  // replaces them, and the destructor takes them out again. The test must
  // be able to write the file (root, or the server's own user). Fails the
  // running test on an error.
  void SetHbaLines(const std::vector<std::string>& lines);
  // The directory of the server's Unix socket, a --tavrin.host for local
  // connections. Fails the running test on an error.
  std::string SocketDirectory();
  // ALTER ROLE <read-only role> SET <setting> = <value>: applies to its new
  // sessions (DateStyle, TimeZone, IntervalStyle, ...).
  void SetReadOnlyRoleSetting(absl::string_view setting, absl::string_view value);

  // Text forms PostgreSQL reads back exactly (UTC, microseconds).
  static std::string TimestampText(absl::Time t);
  // An identifier or literal quoted for SQL text.
  static std::string Identifier(absl::string_view name);
  static std::string Literal(absl::string_view value);

 private:
  TestDatabase(TestServer server, std::string name, std::string role, std::string password);
  // `create_options` follow CREATE DATABASE's name.
  static absl::StatusOr<std::unique_ptr<TestDatabase>> Create(TestServer server,
                                                              absl::string_view create_options);
  int64_t InsertReturningId(absl::string_view sql,
                            const std::vector<std::optional<std::string>>& params);
  void ExecOrFail(absl::string_view sql);

  TestServer server_;
  std::string name_;
  std::string role_;
  std::string role_password_;
  PGconnPtr conn_;  // superuser session in this database
  bool has_hba_lines_ = false;
};

// One fresh database per test.
class TavrinDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override;
  TestDatabase& db() { return *db_; }

  std::unique_ptr<TestDatabase> db_;
};

// A listening TCP socket on `address` (a loopback IPv4 address: any of
// 127.0.0.0/8 stands for another machine) and its port.
absl::StatusOr<std::pair<posix::UniqueFd, int>> ListenOnLoopback(
    const std::string& address = "127.0.0.1");

// A loopback port that nobody listens on: connections to it are refused.
int ClosedLoopbackPort();

// A loopback TCP listener that completes connections but never reads or
// answers: a server that does not answer. Closed when destroyed.
class SilentListener {
 public:
  static absl::StatusOr<SilentListener> Start();
  int port() const { return port_; }

 private:
  SilentListener(posix::UniqueFd fd, int port) : fd_(std::move(fd)), port_(port) {}
  posix::UniqueFd fd_;
  int port_;
};

// A loopback server that speaks PostgreSQL's protocol only far enough to
// answer every login with a SCRAM-SHA-256 challenge of `iterations`
// iterations (the largest libpq takes is 2,147,483,647), and then waits:
// the client hashes the password that many times before it says anything
// more. Declines TLS. Stops and closes every connection when destroyed.
class HostileLoginServer {
 public:
  static absl::StatusOr<std::unique_ptr<HostileLoginServer>> Start(int64_t iterations = 2000000000);

  int port() const { return server_->port(); }
  // Challenges sent so far. Thread-safe.
  int challenges() const { return server_->answered(); }

 private:
  explicit HostileLoginServer(std::unique_ptr<FakeServer> server) : server_(std::move(server)) {}
  const std::unique_ptr<FakeServer> server_;
};

}  // namespace corvane::tavrin::testing

#endif  // CORVANE_INTERNAL_TAVRIN_TESTING_TESTDB_H_
