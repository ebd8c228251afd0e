/*
 * Gives each test a PostgreSQL database and login role of its own, and drops both afterwards.
 * Create reads the server's address from the environment, makes the two over a short-lived
 * superuser connection to "postgres", then opens the connection to the new database that seeding,
 * queries and fault set-up share. Statements pass through Run, which turns libpq results into
 * statuses; helpers that return no status report a test failure instead. The rest needs no
 * database: loopback listeners that never answer, and a login server that sends a SCRAM challenge
 * with a chosen iteration count.
 */
#include "internal/tavrin/testing/testdb.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "internal/tavrin/pg_error.h"
#include "internal/tavrin/testing/tavrin_schema_sql.h"
#include "pkg/errors/errors.h"

namespace corvane::tavrin::testing {
namespace {

absl::StatusOr<std::string> RequiredEnv(const char* name) {
  const char* value = std::getenv(name);
  // An empty variable counts as unset, so a half-configured environment fails here with the hint
  // and not later at connecting.
  if (value == nullptr || *value == '\0') {
    return errors::New(
        absl::StrCat(name,
                     " is not set: run the PostgreSQL tests under scripts/with-postgres, e.g. "
                     "scripts/with-postgres ctest --test-dir <build> -L postgres"));
  }
  return std::string(value);
}

absl::StatusOr<PGconnPtr> Connect(const Config& config) {
  PGconnPtr conn(PQconnectdb(config.DSN().c_str()));
  // PQconnectdb gives null when it is out of memory; a refused login gives an object with a bad
  // status, which holds the error text and so must live until the error is built.
  if (conn == nullptr || PQstatus(conn.get()) != CONNECTION_OK) {
    return errors::Wrap(ConnectionError(conn.get(), config.Password),
                        absl::StrCat("connect to test database ", config.Database));
  }
  return conn;
}

absl::StatusOr<PGresultPtr> Run(PGconn* conn, absl::string_view sql,
                                const std::vector<std::optional<std::string>>& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  // A missing value becomes a null pointer, which libpq sends as SQL NULL; an empty string stays
  // an empty string. The pointers refer to `params`, which outlives the call.
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  std::string text(sql);
  // PQexec accepts several statements in one text and gives the last one's result, while
  // PQexecParams takes a single statement. A script of many statements must therefore come without
  // parameters. Either way, values come back as text.
  PGresultPtr result(params.empty()
                         ? PQexec(conn, text.c_str())
                         : PQexecParams(conn, text.c_str(), static_cast<int>(values.size()),
                                        nullptr, values.data(), nullptr, nullptr, 0));
  if (result == nullptr) return ConnectionError(conn);
  ExecStatusType status = PQresultStatus(result.get());
  // Anything else is an error, an empty statement included.
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    return ResultError(result.get());
  }
  return result;
}

// Unique across processes running at once and across runs that crashed
// before dropping their databases.
std::string UniqueSuffix() {
  static std::atomic<int> counter{0};
  std::random_device random;
  // The pid separates running processes, the counter separates databases within one process, and
  // the random part covers a pid used again after a crash. An example is 4242_0_9f3a01bc.
  return absl::StrFormat("%d_%d_%08x", getpid(), counter.fetch_add(1),
                         static_cast<uint32_t>(random()));
}

std::string RandomPassword() {
  std::random_device random;
  return absl::StrFormat("ro-%08x%08x", static_cast<uint32_t>(random()),
                         static_cast<uint32_t>(random()));
}

std::string Text(int64_t n) { return absl::StrCat(n); }

}  // namespace

absl::StatusOr<TestServer> TestServer::FromEnvironment() {
  TestServer server;
  absl::StatusOr<std::string> host = RequiredEnv("PGTEST_HOST");
  if (!host.ok()) return host.status();
  absl::StatusOr<std::string> port = RequiredEnv("PGTEST_PORT");
  if (!port.ok()) return port.status();
  absl::StatusOr<std::string> user = RequiredEnv("PGTEST_USER");
  if (!user.ok()) return user.status();
  absl::StatusOr<std::string> password = RequiredEnv("PGTEST_PASSWORD");
  if (!password.ok()) return password.status();
  absl::StatusOr<std::string> root_cert = RequiredEnv("PGTEST_SSLROOTCERT");
  if (!root_cert.ok()) return root_cert.status();
  if (!absl::SimpleAtoi(*port, &server.port)) {
    return errors::New(absl::StrCat("PGTEST_PORT is not a number: ", errors::Quote(*port)));
  }
  server.host = *std::move(host);
  server.superuser = *std::move(user);
  server.superuser_password = *std::move(password);
  server.ssl_root_cert = *std::move(root_cert);
  return server;
}

Config TestServer::SuperuserConfig(absl::string_view database) const {
  Config config;
  config.Host = host;
  config.Port = port;
  config.Database = std::string(database);
  config.User = superuser;
  config.Password = superuser_password;
  config.SSLMode = "require";
  return config;
}

absl::StatusOr<std::unique_ptr<TestDatabase>> TestDatabase::Create() {
  absl::StatusOr<TestServer> server = TestServer::FromEnvironment();
  if (!server.ok()) return server.status();
  return Create(*std::move(server));
}

absl::StatusOr<std::unique_ptr<TestDatabase>> TestDatabase::CreateWithEncoding(
    absl::string_view encoding) {
  absl::StatusOr<TestServer> server = TestServer::FromEnvironment();
  if (!server.ok()) return server.status();
  // template0 is the template PostgreSQL lets be copied under another encoding, and the C locale
  // goes with any encoding. The leading space matters, as Create appends this text straight after
  // the database name.
  return Create(*std::move(server), absl::StrCat(" TEMPLATE template0 ENCODING ", Literal(encoding),
                                                 " LC_COLLATE 'C' LC_CTYPE 'C'"));
}

absl::StatusOr<std::unique_ptr<TestDatabase>> TestDatabase::Create(TestServer server) {
  return Create(std::move(server), "");
}

absl::StatusOr<std::unique_ptr<TestDatabase>> TestDatabase::Create(
    TestServer server, absl::string_view create_options) {
  // CREATE DATABASE has to be sent from some other database, so this connection goes to
  // "postgres"; it closes when Create returns.
  absl::StatusOr<PGconnPtr> admin = Connect(server.SuperuserConfig("postgres"));
  if (!admin.ok()) return admin.status();

  std::string suffix = UniqueSuffix();
  // Built before anything exists on the server, so that each early return below runs the
  // destructor. That one uses IF EXISTS, so it copes with a database that was made without its
  // role.
  std::unique_ptr<TestDatabase> db(new TestDatabase(std::move(server), "corvane_test_" + suffix,
                                                    "corvane_sync_" + suffix, RandomPassword()));
  // From here on the destructor drops whatever was made.
  absl::Status made =
      Run(admin->get(), absl::StrCat("CREATE DATABASE ", db->Identifier(db->name_), create_options),
          {})
          .status();
  if (made.ok()) {
    made = Run(admin->get(),
               absl::StrCat("CREATE ROLE ", db->Identifier(db->role_), " LOGIN PASSWORD ",
                            db->Literal(db->role_password_)),
               {})
               .status();
  }
  if (!made.ok()) return errors::Wrap(made, "create test database");

  absl::StatusOr<PGconnPtr> conn = Connect(db->SuperuserConfig());
  if (!conn.ok()) return conn.status();
  db->conn_ = *std::move(conn);
  made = Run(db->conn_.get(), kTavrinSchemaSql, {}).status();
  if (made.ok()) {
    // This grant covers the tables that exist when it runs, so it has to follow the schema. A
    // table that a test creates later needs a grant of its own.
    made = Run(db->conn_.get(),
               absl::StrCat("GRANT SELECT ON ALL TABLES IN SCHEMA public TO ",
                            db->Identifier(db->role_)),
               {})
               .status();
  }
  if (!made.ok()) return errors::Wrap(made, "create tracker schema");
  return db;
}

TestDatabase::TestDatabase(TestServer server, std::string name, std::string role,
                           std::string password)
    : server_(std::move(server)),
      name_(std::move(name)),
      role_(std::move(role)),
      role_password_(std::move(password)) {}

TestDatabase::~TestDatabase() {
  // Has to come before conn_ is closed, because SetHbaLines asks for the file's path and reloads
  // the configuration over that connection.
  if (has_hba_lines_) SetHbaLines({});
  conn_.reset();
  absl::StatusOr<PGconnPtr> admin = Connect(server_.SuperuserConfig("postgres"));
  if (!admin.ok()) {
    ADD_FAILURE() << "drop test database " << name_ << ": " << admin.status();
    return;
  }
  // The database goes first: PostgreSQL refuses to drop a role that still holds privileges on
  // tables. The two are sent separately because DROP DATABASE cannot run in a transaction block,
  // and PQexec puts several statements of one text into one. FORCE ends sessions that a test left
  // open.
  for (const std::string& sql :
       {absl::StrCat("DROP DATABASE IF EXISTS ", Identifier(name_), " WITH (FORCE)"),
        absl::StrCat("DROP ROLE IF EXISTS ", Identifier(role_))}) {
    absl::Status dropped = Run(admin->get(), sql, {}).status();
    if (!dropped.ok()) ADD_FAILURE() << sql << ": " << dropped;
  }
}

Config TestDatabase::ReadOnlyConfig(int64_t user_id) const {
  // Starts from the superuser's settings, so host, port and TLS mode are the same, and replaces
  // the login. A config taken before SetReadOnlyPassword keeps the earlier password.
  Config config = server_.SuperuserConfig(name_);
  config.User = role_;
  config.Password = role_password_;
  config.UserID = user_id;
  return config;
}

absl::Status TestDatabase::Exec(absl::string_view sql,
                                const std::vector<std::optional<std::string>>& params) {
  return Run(conn_.get(), sql, params).status();
}

absl::StatusOr<Rows> TestDatabase::Query(absl::string_view sql,
                                         const std::vector<std::optional<std::string>>& params) {
  absl::StatusOr<PGresultPtr> result = Run(conn_.get(), sql, params);
  if (!result.ok()) return result.status();
  Rows rows;
  const PGresult* r = result->get();
  for (int row = 0; row < PQntuples(r); ++row) {
    auto& out = rows.emplace_back();
    for (int col = 0; col < PQnfields(r); ++col) {
      if (PQgetisnull(r, row, col)) {
        out.emplace_back(std::nullopt);
      } else {
        // The length is passed so that the bytes are copied as counted, without looking for a
        // terminator. NULL was set apart above, so an empty string here is a real value.
        out.emplace_back(std::string(PQgetvalue(r, row, col), PQgetlength(r, row, col)));
      }
    }
  }
  return rows;
}

int64_t TestDatabase::InsertReturningId(absl::string_view sql,
                                        const std::vector<std::optional<std::string>>& params) {
  absl::StatusOr<Rows> rows = Query(sql, params);
  int64_t id = 0;
  if (!rows.ok()) {
    ADD_FAILURE() << "seed: " << rows.status() << "\n" << sql;
  } else if (rows->size() != 1 || rows->front().empty() || !rows->front()[0] ||
             !absl::SimpleAtoi(*rows->front()[0], &id)) {
    ADD_FAILURE() << "seed: expected one id back from\n" << sql;
  }
  return id;
}

void TestDatabase::ExecOrFail(absl::string_view sql) {
  absl::Status status = Exec(sql);
  if (!status.ok()) ADD_FAILURE() << sql << ": " << status;
}

int64_t TestDatabase::AddUser(absl::string_view username) {
  return InsertReturningId("INSERT INTO app_user (username) VALUES ($1) RETURNING id",
                           {std::string(username)});
}

int64_t TestDatabase::AddMovie(absl::string_view media_id, absl::string_view title,
                               absl::string_view source) {
  return InsertReturningId(
      "INSERT INTO app_item (media_id, source, media_type, title) "
      "VALUES ($1, $2, 'movie', $3) RETURNING id",
      {std::string(media_id), std::string(source), std::string(title)});
}

int64_t TestDatabase::AddEpisode(absl::string_view series_media_id, absl::string_view title,
                                 int season_number, int episode_number, absl::string_view source) {
  // The episode carries its series' media_id; the season and episode numbers are what tell
  // episodes of one series apart.
  return InsertReturningId(
      "INSERT INTO app_item (media_id, source, media_type, title, season_number, episode_number) "
      "VALUES ($1, $2, 'episode', $3, $4, $5) RETURNING id",
      {std::string(series_media_id), std::string(source), std::string(title), Text(season_number),
       Text(episode_number)});
}

int64_t TestDatabase::AddSeason(int64_t user_id, absl::string_view series_media_id,
                                int season_number) {
  // Makes the series' item, the season's item, the user's series row and the season row in one
  // statement, so they appear together or not at all. The id returned is that of app_season, which
  // WatchEpisode takes, not an item's. Series "1399" with season 2 gives the titles "Series 1399"
  // and "Series 1399 season 2". The casts fix one type for parameters that are used both as column
  // values and in concatenation.
  return InsertReturningId(
      "WITH tv_item AS ("
      "  INSERT INTO app_item (media_id, source, media_type, title)"
      "  VALUES ($2::varchar, 'tmdb', 'tv', 'Series ' || $2::varchar) RETURNING id),"
      " season_item AS ("
      "  INSERT INTO app_item (media_id, source, media_type, title, season_number)"
      "  VALUES ($2::varchar, 'tmdb', 'season', 'Series ' || $2::varchar || ' season ' || "
      "$3::integer, $3::integer)"
      "  RETURNING id),"
      " tv AS ("
      "  INSERT INTO app_tv (item_id, user_id) SELECT id, $1::bigint FROM tv_item RETURNING id)"
      " INSERT INTO app_season (item_id, user_id, related_tv_id)"
      " SELECT season_item.id, $1::bigint, tv.id FROM season_item, tv RETURNING id",
      {Text(user_id), std::string(series_media_id), Text(season_number)});
}

int64_t TestDatabase::WatchMovie(int64_t user_id, int64_t item_id, const MovieWatch& watch) {
  // Left unset, the end date is stored as NULL, while created_at is written in every case.
  std::optional<std::string> end_date;
  if (watch.end_date) end_date = TimestampText(*watch.end_date);
  return InsertReturningId(
      "INSERT INTO app_movie (item_id, user_id, status, end_date, created_at) "
      "VALUES ($1, $2, $3, $4, $5) RETURNING id",
      {Text(item_id), Text(user_id), watch.status, end_date, TimestampText(watch.created_at)});
}

int64_t TestDatabase::WatchEpisode(int64_t season_id, int64_t item_id, const EpisodeWatch& watch) {
  std::optional<std::string> end_date;
  if (watch.end_date) end_date = TimestampText(*watch.end_date);
  // No user is given here: the episode belongs to one through its season's row.
  return InsertReturningId(
      "INSERT INTO app_episode (item_id, related_season_id, end_date, created_at) "
      "VALUES ($1, $2, $3, $4) RETURNING id",
      {Text(item_id), Text(season_id), end_date, TimestampText(watch.created_at)});
}

void TestDatabase::DropColumn(absl::string_view table, absl::string_view column) {
  ExecOrFail(absl::StrCat("ALTER TABLE public.", Identifier(table), " DROP COLUMN ",
                          Identifier(column), " CASCADE"));
}

void TestDatabase::RevokeSelect(absl::string_view table) {
  // Takes back what Create granted. The table still exists and stays in the catalogue, so the
  // role's reads fail for lack of permission and not for a missing table.
  ExecOrFail(absl::StrCat("REVOKE ALL ON public.", Identifier(table), " FROM ", Identifier(role_)));
}

void TestDatabase::RequireTLSForReadOnlyRole() {
  ExecOrFail(absl::StrCat("GRANT ", Identifier(kTLSOnlyGroup), " TO ", Identifier(role_)));
}

void TestDatabase::SetReadOnlyPassword(absl::string_view password) {
  ExecOrFail(absl::StrCat("ALTER ROLE ", Identifier(role_), " PASSWORD ", Literal(password)));
  // Keeps later ReadOnlyConfig calls in step with the server.
  role_password_ = std::string(password);
}

namespace {

// When the server last loaded its configuration, as a new session sees it:
// sessions start with the postmaster's configuration.
absl::StatusOr<std::string> ConfigurationLoadTime(const TestServer& server) {
  absl::StatusOr<PGconnPtr> conn = Connect(server.SuperuserConfig("postgres"));
  if (!conn.ok()) return conn.status();
  absl::StatusOr<PGresultPtr> result = Run(conn->get(), "SELECT pg_conf_load_time()::text", {});
  if (!result.ok()) return result.status();
  return std::string(PQgetvalue(result->get(), 0, 0));
}

// Replaces the lines between this database's markers (adding them at the
// top when there are none) under an exclusive lock that the tests of every
// process take, and swaps the file in whole, so that the server never
// reads half of it.
absl::Status RewriteHba(const std::string& path, const std::string& begin, const std::string& end,
                        const std::vector<std::string>& lines) {
  // The lock is on a file beside the real one because the rename below replaces the real one: a
  // process holding a lock on the old file would not keep out one that opened the new. Closing the
  // descriptor on return releases it.
  posix::UniqueFd lock(::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock.valid() || ::flock(lock.get(), LOCK_EX) != 0) {
    return errors::FromErrno(errno, "lock " + path);
  }
  struct stat owner;
  if (::stat(path.c_str(), &owner) != 0) return errors::FromErrno(errno, "stat " + path);
  std::stringstream old_text;
  old_text << std::ifstream(path).rdbuf();
  std::string kept;
  bool inside = false;
  // Both marker lines fall inside the dropped part, as the flag is set before the copy and cleared
  // after it. Lines A, begin, B, end, C leave A and C. Blank lines are dropped too.
  for (absl::string_view line : absl::StrSplit(old_text.str(), '\n', absl::SkipEmpty())) {
    if (line == begin) inside = true;
    if (!inside) absl::StrAppend(&kept, line, "\n");
    if (line == end) inside = false;
  }
  std::string text;
  // The block goes above the kept lines because PostgreSQL uses the first pg_hba.conf record that
  // matches. With no lines the markers are left out as well, which is how the destructor removes
  // the block.
  if (!lines.empty()) {
    absl::StrAppend(&text, begin, "\n");
    for (const std::string& line : lines) absl::StrAppend(&text, line, "\n");
    absl::StrAppend(&text, end, "\n");
  }
  text += kept;
  // Placed in the same directory so that the rename stays within one file system and replaces the
  // file in one step.
  const std::string temporary = absl::StrCat(path, ".", ::getpid());
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << text;
    if (!out.flush()) return errors::New("write " + temporary);
  }
  // The new file takes over the old one's owner and permissions before the swap, so that the
  // server can still read it. The mask drops the file-type bits of st_mode.
  if (::chown(temporary.c_str(), owner.st_uid, owner.st_gid) != 0 ||
      ::chmod(temporary.c_str(), owner.st_mode & 07777) != 0 ||
      ::rename(temporary.c_str(), path.c_str()) != 0) {
    // Saved first, since unlink may overwrite errno.
    const int err = errno;
    ::unlink(temporary.c_str());
    return errors::FromErrno(err, "replace " + path);
  }
  return absl::OkStatus();
}

}  // namespace

void TestDatabase::SetHbaLines(const std::vector<std::string>& lines) {
  absl::StatusOr<Rows> file = Query("SHOW hba_file");
  if (!file.ok() || file->empty() || !(*file)[0][0]) {
    ADD_FAILURE() << "SHOW hba_file: " << file.status();
    return;
  }
  // The name is unique to this database, so tests running side by side leave each other's blocks
  // alone.
  const std::string marker = absl::StrCat("# lines of test database ", name_);
  absl::Status written = RewriteHba(*(*file)[0][0], marker + " begin", marker + " end", lines);
  if (!written.ok()) {
    ADD_FAILURE() << written;
    return;
  }
  // Set before the wait for the reload, so that the destructor removes the lines even when that
  // wait fails.
  has_hba_lines_ = !lines.empty();
  // Loaded once a new session shows a later load than one begun after the
  // file changed.
  absl::StatusOr<std::string> before = ConfigurationLoadTime(server_);
  if (!before.ok()) {
    ADD_FAILURE() << before.status();
    return;
  }
  ExecOrFail("SELECT pg_reload_conf()");
  const absl::Time give_up = absl::Now() + absl::Seconds(60);
  for (;;) {
    absl::StatusOr<std::string> now = ConfigurationLoadTime(server_);
    // A reload asked for by another process serves as well, since `before` was read after the file
    // was replaced. A failed connection is tried again until the deadline.
    if (now.ok() && *now != *before) return;
    if (absl::Now() > give_up) {
      ADD_FAILURE() << "the server did not reload pg_hba.conf: "
                    << (now.ok() ? *now : now.status().ToString());
      return;
    }
    absl::SleepFor(absl::Milliseconds(20));
  }
}

void TestDatabase::SlowDownReads(absl::string_view table) {
  const std::string name = absl::StrCat("public.", Identifier(table));
  // Superusers and the table's owner bypass row-level security, so this object's own connection
  // stays fast while the read-only role waits 60 seconds for each reading statement.
  ExecOrFail(absl::StrCat("ALTER TABLE ", name, " ENABLE ROW LEVEL SECURITY"));
  // An uncorrelated sub-select runs once per statement.
  ExecOrFail(absl::StrCat("CREATE POLICY slow ON ", name,
                          " FOR SELECT USING ((SELECT true FROM pg_sleep(60)))"));
}

void TestDatabase::SetReadOnlyRoleSetting(absl::string_view setting, absl::string_view value) {
  // Applies to sessions the role starts afterwards; those already open keep their value.
  ExecOrFail(absl::StrCat("ALTER ROLE ", Identifier(role_), " SET ", Identifier(setting), " = ",
                          Literal(value)));
}

std::string TestDatabase::SocketDirectory() {
  absl::StatusOr<Rows> rows =
      Query("SELECT trim(split_part(current_setting('unix_socket_directories'), ',', 1))");
  if (!rows.ok() || rows->empty() || !(*rows)[0][0]) {
    ADD_FAILURE() << "no socket directory: " << rows.status();
    return "";
  }
  return *(*rows)[0][0];
}

std::string TestDatabase::TimestampText(absl::Time t) {
  // Six fixed decimals match the microseconds of timestamptz, and the written offset makes the
  // value independent of the session's time zone, as in 2024-01-02 03:04:05.000000+00.
  return absl::FormatTime("%Y-%m-%d %H:%M:%E6S+00", t, absl::UTCTimeZone());
}

std::string TestDatabase::Identifier(absl::string_view name) {
  // Quoting keeps upper case and odd characters as they are; a quote inside is doubled, so a"b
  // becomes "a""b".
  return absl::StrCat("\"", absl::StrReplaceAll(name, {{"\"", "\"\""}}), "\"");
}

std::string TestDatabase::Literal(absl::string_view value) {
  // The E form gives backslashes the same meaning whatever standard_conforming_strings says. Both
  // replacements happen in one pass, so the backslash put before a quote is not doubled again:
  // it's becomes E'it\'s'.
  return absl::StrCat("E'", absl::StrReplaceAll(value, {{"\\", "\\\\"}, {"'", "\\'"}}), "'");
}

void TavrinDatabaseTest::SetUp() {
  absl::StatusOr<std::unique_ptr<TestDatabase>> db = TestDatabase::Create();
  // A fatal failure in SetUp makes GoogleTest skip the test body, so tests can use db_ without
  // checking it for null.
  ASSERT_TRUE(db.ok()) << db.status();
  db_ = *std::move(db);
}

absl::StatusOr<std::pair<posix::UniqueFd, int>> ListenOnLoopback(const std::string& address) {
  posix::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return errors::FromErrno(errno, "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    return errors::New(absl::StrCat("not an IPv4 address: ", address));
  }
  addr.sin_port = 0;
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    return errors::FromErrno(errno, absl::StrCat("bind ", address));
  }
  // The kernel completes connections into the backlog without accept().
  if (listen(fd.get(), 16) != 0) return errors::FromErrno(errno, "listen");
  socklen_t len = sizeof(addr);
  // Port 0 let the kernel choose one at bind; this reads back which, in network byte order.
  if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return errors::FromErrno(errno, "getsockname");
  }
  return std::make_pair(std::move(fd), static_cast<int>(ntohs(addr.sin_port)));
}

int ClosedLoopbackPort() {
  absl::StatusOr<std::pair<posix::UniqueFd, int>> listening = ListenOnLoopback();
  if (!listening.ok()) {
    ADD_FAILURE() << "no free loopback port: " << listening.status();
    return 1;
  }
  return listening->second;  // the socket closes here
}

absl::StatusOr<SilentListener> SilentListener::Start() {
  absl::StatusOr<std::pair<posix::UniqueFd, int>> listening = ListenOnLoopback();
  if (!listening.ok()) return listening.status();
  // Nothing here accepts: clients connect through the backlog, can send, and get no reply.
  return SilentListener(std::move(listening->first), listening->second);
}

namespace {

// Takes one client through startup to a challenge of `iterations`; false
// when it left on the way.
bool Challenge(int fd, int64_t iterations) {
  if (!ReadStartup(fd)) return false;
  std::string sasl;
  AppendUint32(sasl, 10);  // AuthenticationSASL
  // The length is given because the text holds two NULs: 13 characters of name, its terminator,
  // and the empty name that ends the list of mechanisms.
  sasl.append("SCRAM-SHA-256\0\0", 15);
  if (!WriteFully(fd, Message('R', sasl))) return false;

  // SASLInitialResponse: mechanism, length, "n,,n=,r=<client nonce>".
  char header[5];
  if (!ReadFully(fd, header, sizeof(header)) || header[0] != 'p') return false;
  // The length counts its own four bytes, so 54 means a body of 50. The upper bound keeps a client
  // from making this allocate at will.
  uint32_t length = ReadUint32(header + 1);
  if (length < 4 || length > 10000) return false;
  std::string body(length - 4, '\0');
  if (!ReadFully(fd, body.data(), body.size())) return false;
  size_t nonce_at = body.find(",r=");
  if (nonce_at == std::string::npos) return false;
  // From "n,,n=,r=abc" this takes "abc"; a comma, if one follows, ends the nonce.
  std::string nonce = body.substr(nonce_at + 3);
  nonce = nonce.substr(0, nonce.find(','));

  std::string challenge;
  AppendUint32(challenge, 11);  // AuthenticationSASLContinue
  // A SCRAM client checks that the server's nonce begins with its own before it derives any key,
  // so the client's part is echoed first. Otherwise it would give up without ever acting on the
  // iteration count.
  absl::StrAppend(&challenge, "r=", nonce, "HostileServerNonce,s=c2FsdHNhbHQ=,i=", iterations);
  return WriteFully(fd, Message('R', challenge));
}

}  // namespace

absl::StatusOr<std::unique_ptr<HostileLoginServer>> HostileLoginServer::Start(int64_t iterations) {
  // A client that stalls cannot hold up the next one for long; a challenged
  // client's connection stays open, as a server that waits for the proof.
  absl::StatusOr<std::unique_ptr<FakeServer>> server =
      FakeServer::Start([iterations](int fd) { return Challenge(fd, iterations); },
                        absl::Seconds(5), FakeServer::AfterAnswer::kKeepOpen);
  if (!server.ok()) return server.status();
  return std::unique_ptr<HostileLoginServer>(new HostileLoginServer(*std::move(server)));
}

}  // namespace corvane::tavrin::testing
