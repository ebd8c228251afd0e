// The administrator's commands through the real corvane-plugin-host
// executable, which launches the real plug-in, against a PostgreSQL database
// of scripts/with-postgres.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <libpq-fe.h>
#include <nlohmann/json.hpp>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "absl/time/clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/provider/provider.h"
#include "internal/tavrin/pq_handles.h"
#include "internal/tavrin/testing/testdb.h"
#include "pkg/pluginhost/plugin_process.h"

namespace corvane::tools::plugin_host {
namespace {

using tavrin::testing::EpisodeWatch;
using tavrin::testing::MovieWatch;
using tavrin::testing::TavrinDatabaseTest;
using tavrin::testing::TestDatabase;
using ::testing::HasSubstr;
using ::testing::Not;

// Name of the environment variable that carries the password to the tool. The cases pass the name
// in --password-env and PasswordEnv sets the value, so both have to use this one constant.
constexpr char kPasswordVariable[] = "CORVANE_TEST_DB_PASSWORD";

// What one run of the tool left behind. The status stays -1 when the tool could not be started or
// waited for. No case expects -1, so the caller's status check fails too instead of passing on an
// empty result.
struct ToolResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the tool to its end (standard input is /dev/null, not a terminal).
ToolResult RunTool(const std::vector<std::string>& args,
                   const pluginhost::EnvironmentChanges& env = {}) {
  ToolResult result;
  // Failures in here are reported with EXPECT because GoogleTest's fatal ASSERT macros need a
  // function that returns void. The code therefore has to leave by hand before it uses a process
  // that never started.
  auto tool = pluginhost::PluginProcess::Start(CORVANE_PLUGIN_HOST, args, env);
  EXPECT_TRUE(tool.ok()) << tool.status();
  if (!tool.ok()) return result;
  // The limit turns a tool that hangs into a failed test instead of a stuck one. The output is
  // read after the wait, so it covers what the tool wrote up to its end.
  absl::StatusOr<int> status = (*tool)->Wait(absl::Seconds(60));
  EXPECT_TRUE(status.ok()) << status.status();
  result.status = status.value_or(-1);
  result.out = (*tool)->Stdout();
  result.err = (*tool)->Stderr();
  return result;
}

// One item as every output format gives it.
struct Item {
  // All fields are text, so that one expected list serves every format, and a value that is absent
  // or null is the empty string. The order is that of the CSV columns. FromCsv and FromTable fill
  // the fields by position, so a reordering here has to be followed there.
  std::string key, type, title, tmdb, season, episode, plays, last_watched;
  friend bool operator==(const Item&, const Item&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Item& i) {
    return os << i.key << "|" << i.type << "|" << i.title << "|" << i.tmdb << "|" << i.season << "|"
              << i.episode << "|" << i.plays << "|" << i.last_watched;
  }
};

std::vector<Item> FromJsonLines(const std::string& text) {
  std::vector<Item> items;
  // The line break after the last object leaves an empty piece behind it. SkipEmpty drops that
  // piece, which would otherwise be reported as bad JSON.
  for (absl::string_view line : absl::StrSplit(text, '\n', absl::SkipEmpty())) {
    // The last argument turns exceptions off: a line that does not parse gives a discarded value.
    // Such a line fails the test and is left out of the result, so the number of items can be
    // smaller than the number of lines.
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << line;
    if (j.is_discarded()) continue;
    // Brings a JSON value to the text that CSV shows. A string comes without its quotes and a
    // number as its digits, so a season_number of 1 becomes "1". A missing name and a null both
    // become "", so this reader does not tell them apart.
    auto text_of = [&j](const char* name) -> std::string {
      if (!j.contains(name) || j[name].is_null()) return "";
      return j[name].is_string() ? j[name].get<std::string>() : j[name].dump();
    };
    items.push_back({text_of("provider_item_key"), text_of("media_type"), text_of("title"),
                     text_of("tmdb_id"), text_of("season_number"), text_of("episode_number"),
                     text_of("play_count"), text_of("last_watched_at")});
  }
  return items;
}

// An RFC 4180 reader: quoted fields may hold commas, quotes (doubled) and
// line breaks; records end with CRLF.
std::vector<std::vector<std::string>> ParseCsv(const std::string& text) {
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> record;
  std::string field;
  // True while i is between an opening quote and its closing one. Commas and line breaks are then
  // plain data.
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // This test has to come before the one for a closing quote. In "a""b" the second quote is
      // followed by another, so one quote is added and the extra step of i passes over its twin,
      // giving a"b. A quote followed by anything else ends the quoted part.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"' && field.empty()) {
      // A quote opens a quoted field just at the field's start. One that follows other characters
      // falls through to the last branch and fails the test.
      quoted = true;
    } else if (c == ',') {
      record.push_back(std::move(field));
      // A moved-from string is valid but has no specified content, so it is cleared before the
      // next field is collected. The same holds for field and record at the end of a record.
      field.clear();
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      // CR and LF count as the end of a record only as a pair outside quotes. The last field has
      // no comma after it, so it is stored here, and i then steps over the LF.
      record.push_back(std::move(field));
      field.clear();
      records.push_back(std::move(record));
      record.clear();
      ++i;
    } else {
      // Line breaks and quotes belong inside quoted fields only.
      if (c == '\r' || c == '\n' || c == '"') ADD_FAILURE() << "bare " << int(c) << " at " << i;
      field += c;
    }
  }
  // At the end of the text nothing may be left over. An open quote or a record without its CRLF
  // fails the test, and such a record is missing from the result.
  EXPECT_FALSE(quoted) << "unterminated quoted field";
  EXPECT_TRUE(field.empty() && record.empty()) << "last record without CRLF";
  return records;
}

std::vector<Item> FromCsv(const std::string& text) {
  std::vector<std::vector<std::string>> records = ParseCsv(text);
  EXPECT_FALSE(records.empty());
  // EXPECT_FALSE reports the failure but does not stop the function, so this return keeps
  // records[0] from being read in an empty vector.
  if (records.empty()) return {};
  EXPECT_THAT(records[0], ::testing::ElementsAre("provider_item_key", "media_type", "title",
                                                 "tmdb_id", "season_number", "episode_number",
                                                 "play_count", "last_watched_at"));
  std::vector<Item> items;
  for (size_t i = 1; i < records.size(); ++i) {
    const auto& r = records[i];
    // A row of another width is reported and skipped, because the line that builds the item reads
    // r[0] to r[7] without looking at the size.
    EXPECT_EQ(r.size(), 8u);
    if (r.size() != 8) continue;
    items.push_back({r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]});
  }
  return items;
}

// Code points of UTF-8 text, each as its bytes.
std::vector<std::string> CodePoints(absl::string_view text) {
  std::vector<std::string> points;
  for (char c : text) {
    // UTF-8 continuation bytes have the form 10xxxxxx, which the mask 0xC0 reduces to 0x80. The é
    // of "Amélie" is the two bytes C3 A9: C3 starts a new point and A9 is appended to it. A
    // continuation byte at the very start has nothing to join and becomes a point of its own.
    if ((static_cast<unsigned char>(c) & 0xC0) == 0x80 && !points.empty()) {
      points.back() += c;
    } else {
      points.emplace_back(1, c);
    }
  }
  return points;
}

// Columns lie where the header's names begin (counts fit under their names).
std::vector<Item> FromTable(const std::string& text) {
  std::vector<std::string> lines = absl::StrSplit(text, '\n', absl::SkipEmpty());
  EXPECT_FALSE(lines.empty());
  if (lines.empty()) return {};
  const std::vector<std::string> names = {"TYPE",  "TITLE",        "SEASON", "EPISODE",
                                          "PLAYS", "LAST WATCHED", "KEY"};
  std::vector<size_t> starts;
  // The header names are ASCII, so a byte offset in the header is also a column number. The rows
  // are cut by code points for that reason: counted in bytes, every cell after "Amélie" would be
  // shifted by one.
  for (const std::string& name : names) starts.push_back(lines[0].find(name));
  std::vector<Item> items;
  for (size_t l = 1; l < lines.size(); ++l) {
    std::vector<std::string> points = CodePoints(lines[l]);
    std::vector<std::string> cells;
    for (size_t c = 0; c < starts.size(); ++c) {
      // A cell ends where the next header name begins, and the last one, KEY, runs to the end of
      // the line.
      size_t end = c + 1 < starts.size() ? starts[c + 1] : points.size();
      std::string cell;
      // A row may be shorter than the header's columns, so p is also held below the number of
      // points. A column past the end of the row comes out empty.
      for (size_t p = starts[c]; p < end && p < points.size(); ++p) cell += points[p];
      // Padding goes from both ends while blanks inside stay. The case that expects "Two  Lines"
      // with two blanks depends on this.
      cells.push_back(std::string(absl::StripAsciiWhitespace(cell)));
    }
    // The table has no tmdb column; the key ends with it (movies) or holds it.
    std::vector<std::string> key_parts = absl::StrSplit(cells[6], ':');
    // Puts the table's own column order into that of Item. Splitting movie:tmdb:949 gives 949 at
    // index 2, and episode:tmdb:1396:1:10 gives 1396 there, the show's id rather than the season
    // or episode.
    items.push_back({cells[6], cells[0], cells[1], key_parts.size() > 2 ? key_parts[2] : "",
                     cells[2], cells[3], cells[4], cells[5]});
  }
  return items;
}

// Fixture for commands that talk to the test database. It turns the database's read-only
// configuration into the tool's flags and hands the password over separately through the
// environment, so it does not appear among the arguments.
class AdminCommandTest : public TavrinDatabaseTest {
 protected:
  // Settings flags of the read-only role for tracker user `user_id`.
  std::vector<std::string> SettingFlags(int64_t user_id) {
    tavrin::Config c = db().ReadOnlyConfig(user_id);
    return {"--tavrin.host=" + c.Host,         absl::StrCat("--tavrin.port=", c.Port),
            "--tavrin.database=" + c.Database, "--tavrin.user=" + c.User,
            "--tavrin.sslmode=" + c.SSLMode,   absl::StrCat("--tavrin.user_id=", c.UserID)};
  }

  // A database of its own for each case, which it may change: user alice
  // with a watched movie. Returns alice's id.
  int64_t RenewDatabase() {
    // The fixture's old database is let go before a new one is made. Ids, names and passwords
    // taken from the old one mean nothing afterwards, so the case loops call this first and ask
    // db() for everything else later.
    db_ = nullptr;
    db_ = *TestDatabase::Create();
    const int64_t alice = db().AddUser("alice");
    db().WatchMovie(alice, db().AddMovie("603", "The Matrix"));
    return alice;
  }

  // An empty argument stands for the role's own password, so this helper cannot pass an empty one;
  // the blank-password case uses two spaces. The password is read from db() at the time of the
  // call, so call it after RenewDatabase.
  pluginhost::EnvironmentChanges PasswordEnv(std::string password = "") {
    return {{kPasswordVariable, password.empty() ? db().read_only_password() : password}};
  }

  // The command comes first, then the settings of the test database, then extra. The order
  // matters: a case such as --tavrin.port=0 repeats a flag already given by SettingFlags and
  // counts on the later one winning.
  ToolResult Run(const std::string& command, int64_t user_id, std::vector<std::string> extra,
                 const pluginhost::EnvironmentChanges& env) {
    std::vector<std::string> args = {command};
    for (std::string& flag : SettingFlags(user_id)) args.push_back(std::move(flag));
    for (std::string& flag : extra) args.push_back(std::move(flag));
    return RunTool(args, env);
  }
};

TEST_F(AdminCommandTest, CheckGivesAPlainVerdictForEachOutcome) {
  const std::string password_env = absl::StrCat("--password-env=", kPasswordVariable);
  // The listener has to exist before the table of cases, which puts its port into a flag, and it
  // stays open until the test ends. The check after it keeps silent->port() from being used when
  // the start failed.
  absl::StatusOr<tavrin::testing::SilentListener> silent = tavrin::testing::SilentListener::Start();
  ASSERT_TRUE(silent.ok()) << silent.status();
  struct Case {
    const char* name;
    // Changes the freshly made database before the tool runs. A nullptr in the table makes an
    // empty function, which must not be called, so the loop tests it first.
    std::function<void(TestDatabase&)> arrange;
    std::vector<std::string> flags;
    std::string password;  // empty: the role's own
    int status;
    // Each text has to appear somewhere in standard output; their order is not checked.
    std::vector<std::string> says;
  } cases[] = {
      {"connected", nullptr, {}, "", 0, {"OK: connected as Tavrin user", "(tavrin:"}},
      {"connected with mutual TLS over a multiplexed connection",
       nullptr,
       {"--tls", "--multiplex"},
       "",
       0,
       {"OK: connected as Tavrin user"}},
      {"wrong password",
       nullptr,
       {},
       "not-the-password",
       1,
       {"FAILED: the server refused role", "the server does not tell which"}},
      {"role may not connect",
       [](TestDatabase& db) {
         // PostgreSQL gives CONNECT on a new database to PUBLIC by default, so taking it from
         // PUBLIC is what shuts the role out. An ASSERT in this lambda returns from the lambda
         // alone, and the tool is still run afterwards.
         ASSERT_TRUE(db.Exec(absl::StrCat("REVOKE CONNECT ON DATABASE ",
                                          TestDatabase::Identifier(db.name()), " FROM PUBLIC"))
                         .ok());
       },
       {},
       "",
       1,
       {"FAILED: role ", "may not connect to database",
        "What to do:", "GRANT CONNECT ON DATABASE"}},
      {"unreachable database",
       nullptr,
       {absl::StrCat("--tavrin.port=", tavrin::testing::ClosedLoopbackPort())},
       "",
       1,
       {"FAILED: nothing listens on 127.0.0.1:", "(connection refused)"}},
      {"missing database",
       nullptr,
       {"--tavrin.database=no_such_database"},
       "",
       1,
       {"FAILED: database no_such_database does not exist", "--tavrin.database"}},
      // Read as the plug-in reads it: trimmed.
      {"host with a leading space",
       nullptr,
       {"--tavrin.host= 127.0.0.1", "--tavrin.database=no_such_database"},
       "",
       1,
       {"FAILED: database no_such_database does not exist on 127.0.0.1:"}},
      {"server that never answers",
       nullptr,
       {absl::StrCat("--tavrin.port=", silent->port()), "--timeout=2s"},
       "",
       1,
       {"FAILED: 127.0.0.1:", "does not answer as PostgreSQL"}},
      {"incompatible schema",
       [](TestDatabase& db) { db.DropColumn("app_episode", "related_season_id"); },
       {},
       "",
       1,
       {"FAILED: column public.app_episode.related_season_id is missing"}},
      {"user without tracked media",
       nullptr,
       {"--tavrin.user_id=999999"},
       "",
       1,
       {"FAILED: Tavrin user 999999 does not exist", "--tavrin.user_id", "tracked entries"}},
      {"port out of range",
       nullptr,
       {"--tavrin.port=0"},
       "",
       1,
       {"FAILED: bad setting", "tavrin.port must be an integer between 1 and 65535"}},
      {"sslmode outside the schema's choices",
       nullptr,
       {"--tavrin.sslmode=sometimes"},
       "",
       1,
       {"FAILED: bad setting", "tavrin.sslmode", "disable, require, verify-ca, verify-full"}},
      {"blank password", nullptr, {}, "  ", 1, {"FAILED: no password"}},
      // Any password opens the database: the plug-in refuses the profile.
      {"server that does not ask for the password",
       [](TestDatabase& db) {
         // With trust the server admits the role whatever password is sent. The login therefore
         // succeeds, and the case expects check to fail nevertheless, since the password proves
         // nothing.
         db.SetHbaLines({"host all " + db.read_only_role() + " 127.0.0.1/32 trust"});
       },
       {},
       "any password at all",
       1,
       {"FAILED: the server let role ", "without asking for its password",
        "every profile of the media server", "scram-sha-256"}},
      // The profile's tests pass; the listing's page outlives the role's limit.
      {"listing cut short by statement_timeout",
       [](TestDatabase& db) {
         db.SlowDownReads("app_item");
         // The limit is put on the role, and the expected text says so. The import test further
         // down puts it on the database and expects that place to be named instead.
         db.SetReadOnlyRoleSetting("statement_timeout", "1s");
       },
       {},
       "",
       1,
       {"FAILED: the server cancelled the listing's statement: statement_timeout is 1s, set on "
        "role ",
        "RESET statement_timeout"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases drop columns, revoke rights and rewrite pg_hba.conf, so none of them may inherit
    // the database of the one before.
    const int64_t user = RenewDatabase();
    if (c.arrange) c.arrange(db());
    // The case is const, so its flags are copied before the password flag is added.
    std::vector<std::string> flags = c.flags;
    flags.push_back(password_env);
    // PasswordEnv runs after RenewDatabase and arrange, so an empty c.password picks up the
    // password of the database this case uses.
    ToolResult r = Run("check", user, flags, PasswordEnv(c.password));
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    for (const std::string& text : c.says) {
      EXPECT_THAT(r.out, HasSubstr(text)) << r.err;
    }
    // A refusal is one line naming the cause and one of what to do.
    if (c.status == 1) {
      // Counts line breaks on standard output alone, so both the cause and the advice have to end
      // with one and nothing else may be printed there.
      EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
    }
    if (c.status == 0) {
      // The id is shown twice, as a number and inside the profile's name: for user 7 the text is
      // "Tavrin user 7 (tavrin:7)".
      EXPECT_THAT(r.out, HasSubstr(absl::StrCat("Tavrin user ", user, " (tavrin:", user, ")")));
    }
    // The password is never shown, nor the transport's words for a time-out.
    EXPECT_THAT(r.out + r.err, ::testing::Not(HasSubstr(db().read_only_password())));
    EXPECT_THAT(r.out + r.err, ::testing::Not(HasSubstr("Deadline")));
  }
}

// The mistakes an administrator made following the README, each named by
// its true cause: a mistyped database behind a database-specific
// pg_hba.conf line, a PGSSLROOTCERT that names a missing file, sslmode
// disable where pg_hba.conf has no line for the role at all, and a zoned
// IPv6 address.
TEST_F(AdminCommandTest, CheckNamesTheTrueCauseOfEachMistake) {
  const std::string password_env = absl::StrCat("--password-env=", kPasswordVariable);
  struct Case {
    // Both arguments are open to change: the database is arranged on the server and env is what
    // the tool will see. The returned flags come after the fixture's own and so override them.
    const char* name;
    // Sets the server up; gives the flags and the environment of the run.
    std::function<std::vector<std::string>(TestDatabase&, pluginhost::EnvironmentChanges&)> arrange;
    std::vector<std::string> says;
    // Words that belong to a different, wrong explanation. They guard against an answer that names
    // the right cause and a misleading one beside it.
    std::vector<std::string> not_says;
  } cases[] = {
      {"mistyped database",
       [](TestDatabase& db, pluginhost::EnvironmentChanges&) {
         const std::string& role = db.read_only_role();
         // PostgreSQL uses the first pg_hba.conf line that matches and checks it before it looks
         // whether the database exists. The role may enter its own database and postgres; any
         // other name meets the reject line. The server's refusal thus speaks of pg_hba.conf
         // although the real mistake is the added "x", and the tool has to find that out.
         db.SetHbaLines({"hostssl " + db.name() + " " + role + " 127.0.0.1/32 scram-sha-256",
                         "hostssl postgres " + role + " 127.0.0.1/32 scram-sha-256",
                         "host all " + role + " 127.0.0.1/32 reject"});
         return std::vector<std::string>{"--tavrin.database=" + db.name() + "x"};
       },
       {"FAILED: database corvane_test_", "x does not exist on 127.0.0.1:",
        "(the nearest name there is corvane_test_", "--tavrin.database=corvane_test_"},
       {"pg_hba.conf"}},
      {"PGSSLROOTCERT naming a missing file",
       [](TestDatabase&, pluginhost::EnvironmentChanges& env) {
         // The variable is set for the tool's process, not for the test's. As it is set but names
         // no readable file, the answer must quote the path and must not call it unset.
         env["PGSSLROOTCERT"] = "/nonexistent/ca.crt";
         return std::vector<std::string>{"--tavrin.sslmode=verify-full"};
       },
       {"FAILED: sslmode verify-full needs a CA certificate",
        "PGSSLROOTCERT names /nonexistent/ca.crt, which cannot be read (No such file or "
        "directory)"},
       {"unset"}},
      {"sslmode disable, no pg_hba.conf line for the role",
       [](TestDatabase& db, pluginhost::EnvironmentChanges&) {
         // A host line matches connections with and without TLS, so turning TLS on would not help
         // by itself. That is why the text "only over TLS" would be wrong here.
         db.SetHbaLines({"host all " + db.read_only_role() + " 127.0.0.1/32 reject"});
         return std::vector<std::string>{"--tavrin.sslmode=disable"};
       },
       {"or pg_hba.conf admits no connection of the role to it",
        "and use --tavrin.sslmode=verify-full"},
       {"only over TLS"}},
      {"far name for a database",
       [](TestDatabase& db, pluginhost::EnvironmentChanges&) {
         const std::string& role = db.read_only_role();
         // The same rules as for the mistyped database, but with a name that resembles none on the
         // server. The missing database is still to be named, without a far-fetched suggestion and
         // without offering postgres, the other database the role can enter.
         db.SetHbaLines({"hostssl " + db.name() + " " + role + " 127.0.0.1/32 scram-sha-256",
                         "hostssl postgres " + role + " 127.0.0.1/32 scram-sha-256",
                         "host all " + role + " 127.0.0.1/32 reject"});
         return std::vector<std::string>{"--tavrin.database=accounts"};
       },
       {"FAILED: database accounts does not exist on 127.0.0.1:"},
       {"nearest", "--tavrin.database=postgres"}},
      {"mistyped role behind a line for the role",
       [](TestDatabase& db, pluginhost::EnvironmentChanges&) {
         const std::string mistyped = db.read_only_role() + "x";
         // The mistyped role is turned away by its own reject line before a password is exchanged.
         // The server's answer does not settle whether that role exists, so the expected text says
         // "either".
         db.SetHbaLines(
             {"hostssl " + db.name() + " " + db.read_only_role() + " 127.0.0.1/32 scram-sha-256",
              "host all " + mistyped + " 127.0.0.1/32 reject"});
         return std::vector<std::string>{"--tavrin.user=" + mistyped};
       },
       {"either role corvane_sync_", "x does not exist", "--tavrin.user"},
       {}},
      // Debian's stock local line; the test runs as another OS user than the
      // role.
      {"peer authentication on the local socket",
       [](TestDatabase& db, pluginhost::EnvironmentChanges&) {
         // A local line applies to Unix-domain sockets, and libpq uses such a socket when the host
         // is a directory path. Peer authentication compares the operating system's user name with
         // the role, so no password can help.
         db.SetHbaLines({"local all " + db.read_only_role() + " peer"});
         return std::vector<std::string>{"--tavrin.host=" + db.SocketDirectory(),
                                         "--tavrin.sslmode=disable"};
       },
       {"FAILED: a pg_hba.conf line for local connections matched role ", "peer authentication",
        "scram-sha-256"},
       {"does not exist"}},
      // The role may read only what the plug-in reads (setup-sql's grants),
      // not Tavrin's users.
      {"user without tracked media, app_user not readable",
       [](TestDatabase& db, pluginhost::EnvironmentChanges&) {
         // Without this right the tool cannot look up whether the user exists, so the text has to
         // leave both possibilities open. Bob has no entries, while alice has the one movie from
         // RenewDatabase, which gives the " (1)." in the list.
         db.RevokeSelect("app_user");
         const int64_t bob = db.AddUser("bob");
         return std::vector<std::string>{absl::StrCat("--tavrin.user_id=", bob)};
       },
       {"has no tracked movies or shows, or does not exist",
        "users with tracked media (tracked entries): ", " (1)."},
       {"No Tavrin user"}},
      {"link-local address without its interface",
       [](TestDatabase&, pluginhost::EnvironmentChanges&) {
         return std::vector<std::string>{"--tavrin.host=fe80::1"};
       },
       {"a link-local address needs the interface it is on", "--tavrin.host=fe80::1%eth0"},
       {"Invalid argument"}},
      {"zoned IPv6 address",
       [](TestDatabase&, pluginhost::EnvironmentChanges&) {
         // The part after % names the interface, here the loopback one. The time limit keeps the
         // case short on machines where the address stays silent.
         return std::vector<std::string>{"--tavrin.host=fe80::1%lo", "--timeout=5s"};
       },
       // Unreachable, refused or silent, depending on the machine's routes.
       {"FAILED: ", "fe80::1%lo:"},
       {"no usable address"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t user = RenewDatabase();
    // The environment is built before arrange, which may add variables to it, and after
    // RenewDatabase, whose password it holds.
    pluginhost::EnvironmentChanges env = PasswordEnv();
    std::vector<std::string> flags = c.arrange(db(), env);
    flags.push_back(password_env);
    ToolResult r = Run("check", user, flags, env);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    for (const std::string& text : c.says) EXPECT_THAT(r.out, HasSubstr(text)) << r.err;
    for (const std::string& text : c.not_says) EXPECT_THAT(r.out, Not(HasSubstr(text)));
  }
}

// The grants of a missing-privilege finding, as check prints them.
std::string GrantsOf(const std::string& out) {
  const std::string start = "As the database owner run: ";
  const size_t from = out.find(start);
  // Without the opening phrase there is nothing to cut out and the result is empty. If just the
  // closing phrase is missing, substr runs to the end of the text.
  if (from == std::string::npos) return "";
  const size_t to = out.find(" (or apply what corvane-plugin-host setup-sql", from);
  return out.substr(from + start.size(), to - from - start.size());
}

TEST_F(AdminCommandTest, CheckNamesEveryMissingPrivilegeAtOnce) {
  const int64_t user = db().AddUser("alice");
  db().WatchMovie(user, db().AddMovie("603", "The Matrix"));
  // Takes away table rights but leaves the right to connect, so check gets as far as reading the
  // tables and has four gaps to report.
  ASSERT_TRUE(db().Exec(absl::StrCat("REVOKE ALL ON ALL TABLES IN SCHEMA public FROM ",
                                     TestDatabase::Identifier(db().read_only_role())))
                  .ok());
  const std::vector<std::string> flags = {absl::StrCat("--password-env=", kPasswordVariable)};
  ToolResult refused = Run("check", user, flags, PasswordEnv());
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  for (const char* table : {"app_item", "app_movie", "app_season", "app_episode"}) {
    // The bracket after the name ties the match to the whole table name. All four have to show up
    // in a single run, so stopping at the first missing right would fail.
    EXPECT_THAT(refused.out, HasSubstr(absl::StrCat("SELECT on public.", table, " (")));
  }
  EXPECT_EQ(std::count(refused.out.begin(), refused.out.end(), '\n'), 2) << refused.out;
  // The statements given are all it takes.
  const std::string grants = GrantsOf(refused.out);
  // Runs the tool's own advice word for word. The second check must then succeed, which proves
  // that the printed grants are sufficient and are valid SQL.
  ASSERT_TRUE(db().Exec(grants).ok()) << grants;
  ToolResult connected = Run("check", user, flags, PasswordEnv());
  EXPECT_EQ(connected.status, 0) << connected.out << connected.err;
}

// A session of `role` in the test database; fails the test when it cannot log in.
tavrin::PGconnPtr ConnectAs(const TestDatabase& db, const std::string& role,
                            const std::string& password) {
  const tavrin::Config c = db.ReadOnlyConfig();
  // The arrays below hold bare pointers, so this string and the configuration c have to be named
  // variables that live until the connection call returns.
  const std::string port = absl::StrCat(c.Port);
  const char* keys[] = {"host", "port", "dbname", "user", "password", "sslmode", nullptr};
  const char* values[] = {c.Host.c_str(), port.c_str(),     c.Database.c_str(),
                          role.c_str(),   password.c_str(), c.SSLMode.c_str(),
                          nullptr};
  // libpq reads keys and values in parallel up to the nullptr. The final 0 turns off the expansion
  // of dbname, so a database name is taken literally and not as a connection string.
  tavrin::PGconnPtr conn(PQconnectdbParams(keys, values, 0));
  // A failed login still yields a connection object, whose status and message tell why. The test
  // is marked as failed but goes on, and the caller gets the broken session.
  EXPECT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
  return conn;
}

// The SQLSTATE of running `sql` (empty when it succeeds).
std::string SqlState(PGconn* conn, const std::string& sql) {
  tavrin::PGresultPtr result(PQexec(conn, sql.c_str()));
  const ExecStatusType status = PQresultStatus(result.get());
  // Two codes mean success: one for commands without rows, one for queries that return rows, even
  // if there are none.
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return "";
  const char* state = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
  // An error raised in libpq itself, such as a lost connection, carries no SQLSTATE. The "?" keeps
  // it apart from success and matches no expected code.
  return state != nullptr ? state : "?";
}

// setup-sql's script, applied to a Tavrin database as its owner, with a
// password set, is all a role needs; it can read nothing else and write
// nothing. Names that need quoting stay whole.
TEST_F(AdminCommandTest, SetupSqlGrantsExactlyWhatThePluginReads) {
  const int64_t user = db().AddUser("alice");
  db().WatchMovie(user, db().AddMovie("603", "The Matrix"));
  // Roles belong to the whole PostgreSQL server and not to one database, so the unique part of the
  // database's name goes into the role names to keep parallel runs from clashing.
  const std::string suffix(absl::StripPrefix(db().name(), "corvane_test_"));
  // The second name holds a blank, double quotes, something that looks like a dollar-quote tag, a
  // backslash and a single quote. Each would break a script that quotes names in the wrong way for
  // the place where they stand.
  for (const std::string& role :
       {absl::StrCat("setup_", suffix), absl::StrCat("Sync \"", suffix, "\" $corvane$ \\ 'x")}) {
    SCOPED_TRACE(role);
    const std::string quoted = TestDatabase::Identifier(role);
    // Runs at the end of each round, also when an ASSERT leaves the test early. DROP OWNED comes
    // first because PostgreSQL refuses to drop a role that still holds privileges. The session
    // opened below is declared later and so is closed before this runs.
    absl::Cleanup drop = [&] {
      EXPECT_TRUE(db().Exec(absl::StrCat("DROP OWNED BY ", quoted, "; DROP ROLE ", quoted)).ok());
    };
    // A value with blanks around it, as the plug-in reads it.
    ToolResult setup = RunTool({"setup-sql", "--tavrin.user=" + role,
                                absl::StrCat("--tavrin.database= ", db().name(), " ")});
    ASSERT_EQ(setup.status, 0) << setup.err;
    EXPECT_EQ(setup.err, "");
    EXPECT_THAT(setup.out, HasSubstr("\\password " + quoted));
    EXPECT_THAT(setup.out, HasSubstr("pg_hba.conf"));
    // Twice: running it again does no harm.
    for (int i = 0; i < 2; ++i) {
      // In the second round the role and its grants are already there, so the script has to cope
      // with an existing role.
      ASSERT_TRUE(db().Exec(setup.out).ok()) << setup.out;
    }
    const std::string password = "set-up password";
    // The script is not expected to set a password, it just points to \password, so the test sets
    // one here before the role logs in.
    ASSERT_TRUE(db().Exec(absl::StrCat("ALTER ROLE ", quoted, " PASSWORD ",
                                       TestDatabase::Literal(password)))
                    .ok());

    // Both the profile's test and the listing's statement.
    for (const char* command : {"check", "import"}) {
      ToolResult r =
          Run(command, user,
              {"--tavrin.user=" + role, absl::StrCat("--password-env=", kPasswordVariable)},
              PasswordEnv(password));
      EXPECT_EQ(r.status, 0) << command << "\n" << r.out << r.err;
    }

    tavrin::PGconnPtr conn = ConnectAs(db(), role, password);
    // The cases share one session and depend on their order. The first INSERT fails with 25006, a
    // read-only transaction. After the SET has lifted that default, the same INSERT must fail with
    // 42501, a missing privilege, so the read-only setting is not the sole barrier. The refusal of
    // notes shows that the grant on app_movie must not cover the whole table.
    struct Case {
      const char* sql;
      const char* state;  // "" for success
    } cases[] = {
        {"SELECT id, media_id, title FROM app_item", ""},
        {"SELECT notes FROM app_movie", "42501"},
        {"SELECT * FROM app_user", "42501"},
        {"SELECT * FROM app_tv", "42501"},
        {"INSERT INTO app_user (username) VALUES ('mallory')", "25006"},
        {"SET default_transaction_read_only = off", ""},
        {"INSERT INTO app_user (username) VALUES ('mallory')", "42501"},
        {"UPDATE app_item SET title = 'x'", "42501"},
        {"CREATE TABLE public.mine (id int)", "42501"},
    };
    for (const Case& c : cases) {
      EXPECT_EQ(SqlState(conn.get(), c.sql), c.state) << c.sql;
    }
  }
}

// A title that a spreadsheet would run as a formula.
constexpr char kFormula[] = "=HYPERLINK(\"http://x\",\"y\")";

// Fixture with a known watch history and, in want_, the listing it must give. Tests that need a
// long listing add rows with AddMovies, which want_ does not include.
class ImportTest : public AdminCommandTest {
 protected:
  // Movies and episodes whose titles need quoting in CSV and cleaning in a
  // table, watched more than once, without an end date, and rows that the
  // listing leaves out.
  void SetUp() override {
    AdminCommandTest::SetUp();
    user_ = db().AddUser("alice");
    const absl::Time t1 = absl::FromUnixSeconds(1700000000);
    // The two moments are 2023-11-14T22:13:20Z and 2024-03-09T16:00:00.25Z. The quarter second
    // checks that fractions survive, written without trailing zeros.
    const absl::Time t2 = absl::FromUnixSeconds(1710000000) + absl::Milliseconds(250);
    int64_t heat = db().AddMovie("949", "Heat");
    // Two watches of one film must become a single item with two plays and the later of the two
    // dates.
    db().WatchMovie(user_, heat, MovieWatch{.end_date = t1});
    db().WatchMovie(user_, heat, MovieWatch{.end_date = t2});
    db().WatchMovie(user_, db().AddMovie("194", "Amélie, \"Le fabuleux destin\""),
                    MovieWatch{.end_date = t1});
    // A watch without an end date still counts as a play but leaves last_watched empty.
    db().WatchMovie(user_, db().AddMovie("77", "Two\r\nLines"), MovieWatch{});
    db().WatchMovie(user_, db().AddMovie("8", kFormula), MovieWatch{});
    // This row and the next must stay out of the listing: the first is merely planned, the second
    // has an id from a source other than tmdb.
    db().WatchMovie(user_, db().AddMovie("5", "Planned"), MovieWatch{.status = "Planning"});
    db().WatchMovie(user_, db().AddMovie("tt1", "Elsewhere", "imdb"), MovieWatch{.end_date = t1});
    int64_t season = db().AddSeason(user_, "1396", 1);
    int64_t pilot = db().AddEpisode("1396", "Breaking Bad", 1, 1);
    // The newest of the three watches is neither the first nor the last inserted, so the expected
    // date can come only from comparing them, not from taking the row at either end.
    db().WatchEpisode(season, pilot, EpisodeWatch{.end_date = t1});
    db().WatchEpisode(season, pilot, EpisodeWatch{.end_date = t2});
    db().WatchEpisode(season, pilot, EpisodeWatch{.end_date = t1});
    db().WatchEpisode(season, db().AddEpisode("1396", "Breaking Bad", 1, 10), EpisodeWatch{});
    // The order counts, since the lists are compared element by element. It is the text order of
    // the keys: 1:1 comes before 1:10, and 194, 77, 8, 949 are not in numeric order. The format
    // test changes entries 3 and 4 by index, so a new row before them has to be followed there.
    want_ = {
        {"episode:tmdb:1396:1:1", "episode", "Breaking Bad", "1396", "1", "1", "3",
         "2024-03-09T16:00:00.25Z"},
        {"episode:tmdb:1396:1:10", "episode", "Breaking Bad", "1396", "1", "10", "1", ""},
        {"movie:tmdb:194", "movie", "Amélie, \"Le fabuleux destin\"", "194", "", "", "1",
         "2023-11-14T22:13:20Z"},
        {"movie:tmdb:77", "movie", "Two\r\nLines", "77", "", "", "1", ""},
        {"movie:tmdb:8", "movie", kFormula, "8", "", "", "1", ""},
        {"movie:tmdb:949", "movie", "Heat", "949", "", "", "2", "2024-03-09T16:00:00.25Z"},
    };
  }

  // `n` more watched movies of the user.
  void AddMovies(int n) {
    // One statement adds both halves. The inner INSERT makes the items m1 to mN and returns their
    // ids, and the outer one adds a watched movie for each id, so thousands of rows cost one round
    // trip.
    ASSERT_TRUE(db().Exec("WITH items AS ("
                          "  INSERT INTO app_item (media_id, source, media_type, title)"
                          "  SELECT 'm' || n, 'tmdb', 'movie', 'Movie ' || n"
                          "  FROM generate_series(1, $2::int) AS n RETURNING id)"
                          " INSERT INTO app_movie (item_id, user_id, end_date, created_at)"
                          " SELECT id, $1::bigint, '2024-01-01Z', '2024-01-01Z' FROM items",
                          {absl::StrCat(user_), absl::StrCat(n)})
                    .ok());
  }

  // A full argument list that begins with the command, for tests that start the process themselves
  // and cannot use Run.
  std::vector<std::string> ImportFlags() {
    std::vector<std::string> args = {"import"};
    for (std::string& flag : SettingFlags(user_)) args.push_back(std::move(flag));
    args.push_back(absl::StrCat("--password-env=", kPasswordVariable));
    return args;
  }

  int64_t user_ = 0;
  std::vector<Item> want_;
};

// A refusal is explained as check explains it, on standard error.
TEST_F(ImportTest, NamesTheCauseOfARefusal) {
  ToolResult r = Run(
      "import", user_,
      {"--tavrin.database=no_such_database", absl::StrCat("--password-env=", kPasswordVariable)},
      PasswordEnv());
  EXPECT_EQ(r.status, 1) << r.err;
  // Standard output is kept for the listing, so a refusal must leave it empty; otherwise a program
  // reading the listing would take the message for data.
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("FAILED: database no_such_database does not exist"));
}

// A server-side limit that ends the listing is named with its value and
// where it is set.
TEST_F(ImportTest, NamesTheServerLimitThatCutTheListingShort) {
  db().SlowDownReads("app_item");
  // A setting on a database takes effect for sessions opened afterwards, so it has to be made
  // before the tool connects.
  ASSERT_TRUE(db().Exec(absl::StrCat("ALTER DATABASE ", TestDatabase::Identifier(db().name()),
                                     " SET statement_timeout = '1500ms'"))
                  .ok());
  ToolResult r =
      Run("import", user_, {absl::StrCat("--password-env=", kPasswordVariable)}, PasswordEnv());
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr(absl::StrCat("FAILED: the server cancelled the listing's "
                                            "statement: statement_timeout is 1500ms, set on "
                                            "database ",
                                            db().name())));
  // The advice sets the limit on the role although it was found on the database. In PostgreSQL a
  // role's setting overrides the database's, and 0 switches the limit off.
  EXPECT_THAT(r.err,
              HasSubstr(absl::StrCat("ALTER ROLE ", TestDatabase::Identifier(db().read_only_role()),
                                     " SET statement_timeout = 0;")));
}

// More than a pipe holds, so that the writer meets the closed end whenever
// the reader leaves.
TEST_F(ImportTest, AReaderThatGoesAwayEndsItQuietly) {
  AddMovies(4000);
  // The first reader exits without reading at all, the second after one line, so the writer loses
  // its reader before and after output has begun to flow.
  for (const char* reader : {"true", "head -n 1 >/dev/null"}) {
    SCOPED_TRACE(reader);
    // With bash -c the first argument after the script becomes $0 and the others "$@", so the tool
    // is started with its arguments unchanged and needs no quoting. PIPESTATUS[0] is the tool's
    // status; without it the reader's status would be seen.
    std::vector<std::string> args = {
        "-c", absl::StrCat("\"$0\" \"$@\" | ", reader, "; echo \"${PIPESTATUS[0]}\""),
        CORVANE_PLUGIN_HOST};
    for (std::string& arg : ImportFlags()) args.push_back(std::move(arg));
    auto shell = pluginhost::PluginProcess::Start("/bin/bash", args, PasswordEnv());
    ASSERT_TRUE(shell.ok()) << shell.status();
    absl::StatusOr<int> status = (*shell)->Wait(absl::Seconds(60));
    ASSERT_TRUE(status.ok()) << status.status();
    // This is the status of the shell, that is of its final echo. The tool's own status is in the
    // output below.
    EXPECT_EQ(*status, 0);
    EXPECT_EQ((*shell)->Stderr(), "");
    // Bash reports a process ended by signal N as 128 + N, so with SIGPIPE at 13 the line reads
    // 141. Together with the empty standard error this is what quietly means here.
    EXPECT_EQ((*shell)->Stdout(), absl::StrCat(128 + SIGPIPE, "\n"));
  }
}

TEST_F(ImportTest, WritesTheWholeHistoryInEachFormat) {
  // The process id keeps test processes that run at the same time from writing to one file.
  const std::string output = absl::StrCat(::testing::TempDir(), "/import-", ::getpid(), ".out");
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    bool to_file;
    std::function<std::vector<Item>(const std::string&)> parse;
    bool table;
    // Has a default so that just the CSV row needs to give it. It marks the format in which a
    // formula gets an apostrophe.
    bool csv = false;
  } cases[] = {
      {"JSON Lines by default", {}, false, FromJsonLines, false},
      {"JSON Lines over mutual TLS and multiplexing",
       {"--tls", "--multiplex"},
       true,
       FromJsonLines,
       false},
      {"CSV", {"--format=csv"}, true, FromCsv, false, true},
      {"table", {"--format", "table"}, false, FromTable, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> flags = c.flags;
    // A small page forces the listing through several requests: six items at two a page make the
    // three pages that the summary must report.
    flags.push_back("--page-size=2");
    flags.push_back(absl::StrCat("--password-env=", kPasswordVariable));
    if (c.to_file) flags.push_back("--output=" + output);
    ToolResult r = Run("import", user_, flags, PasswordEnv());
    ASSERT_EQ(r.status, 0) << r.err;
    std::string text = r.out;
    if (c.to_file) {
      EXPECT_EQ(r.out, "");
      // Binary mode and the stream-buffer iterators take over every byte, including blanks and the
      // CRLF that ParseCsv insists on.
      std::ifstream in(output, std::ios::binary);
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::vector<Item> want = want_;
    // A table shows a line break inside a title as blanks.
    if (c.table) want[3].title = "Two  Lines";
    // CSV shows the formula as text: a spreadsheet hides the apostrophe.
    if (c.csv) want[4].title = absl::StrCat("'", kFormula);
    EXPECT_EQ(c.parse(text), want) << text;
    // The summary goes to standard error, so it cannot mix with the listing. The nine plays are 3
    // + 1 for the episodes and 1 + 1 + 1 + 2 for the movies.
    EXPECT_THAT(r.err, HasSubstr("imported 6 items in 3 pages: 4 movies, 2 episodes, 9 plays"));
    EXPECT_THAT(r.err, HasSubstr("newest watch: 2024-03-09T16:00:00.25Z"));
  }
  std::remove(output.c_str());
}

// The import stops part-way; what was written stays whole.
TEST_F(ImportTest, StopsPartWayWithCompleteOutput) {
  // With the fixture's six items this makes 606 pages of one item, so that the import is still
  // running when it is stopped after its first line.
  AddMovies(600);
  struct Case {
    const char* name;
    std::function<void(pluginhost::PluginProcess&)> stop;
    int status;
    std::string says;
  } cases[] = {
      {"interrupted", [](pluginhost::PluginProcess& tool) { tool.Signal(SIGINT); }, 130,
       "interrupted"},
      {"read access revoked", [this](pluginhost::PluginProcess&) { db().RevokeSelect("app_item"); },
       1, "needs: SELECT on public.app_item ("},
  };
  // The cases share one database and their order matters: the second takes the read access away
  // and nothing gives it back, so it has to be the last.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = ImportFlags();
    args.push_back("--page-size=1");
    // Every page goes to the database, so the revoked access shows on the
    // next page rather than once the read-ahead window runs out.
    pluginhost::EnvironmentChanges env = PasswordEnv();
    env[std::string(provider::kReadAheadVariable)] = "2";
    auto tool = pluginhost::PluginProcess::Start(CORVANE_PLUGIN_HOST, args, env);
    ASSERT_TRUE(tool.ok()) << tool.status();
    const absl::Time deadline = absl::Now() + absl::Seconds(30);
    // Waits for one complete line, so the stop comes after output has begun. The deadline ends the
    // loop if no line arrives, and the checks below then report what went wrong.
    while ((*tool)->Stdout().find('\n') == std::string::npos && absl::Now() < deadline) {
      absl::SleepFor(absl::Milliseconds(5));
    }
    c.stop(**tool);
    absl::StatusOr<int> status = (*tool)->Wait(absl::Seconds(60));
    ASSERT_TRUE(status.ok()) << status.status();
    const std::string err = (*tool)->Stderr();
    // An interrupted run is expected to end with 130, that is 128 plus SIGINT's number 2, as
    // shells report it. A loss of access is an ordinary failure with status 1.
    EXPECT_EQ(*status, c.status) << err;
    EXPECT_THAT(err, HasSubstr(c.says));
    EXPECT_THAT(err, HasSubstr("import stopped after"));
    const std::string out = (*tool)->Stdout();
    // Has to be an ASSERT, since back() on an empty string is undefined.
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n');
    const size_t lines = std::count(out.begin(), out.end(), '\n');
    // FromJsonLines leaves out a line that does not parse, so equal counts mean that no record was
    // cut in the middle.
    EXPECT_EQ(FromJsonLines(out).size(), lines);
    // A complete import would give exactly 606 lines. Fewer lines prove that it was really stopped
    // part-way.
    EXPECT_LT(lines, want_.size() + 600);
  }
}

// Given a role that could write, the script changes nothing and says why:
// the superuser, the owner of Tavrin's tables, roles that may act as that
// owner or as a predefined role that writes, and roles that write through
// a grant the script does not take (a group's, PUBLIC's).
TEST_F(AdminCommandTest, SetupSqlRefusesARoleThatCouldWrite) {
  const std::string suffix(absl::StripPrefix(db().name(), "corvane_test_"));
  auto named = [&](absl::string_view what) { return absl::StrCat(what, "_", suffix); };
  const std::string owner = named("owner"), owners_member = named("owners_member"),
                    data_writer = named("data_writer"), group = named("writers"),
                    group_member = named("writers_member"), public_writer = named("public_writer");
  auto id = [](const std::string& name) { return TestDatabase::Identifier(name); };
  // The order within the script matters: a role has to exist before a table is given to it or
  // another role is made its member. The last role gets nothing but LOGIN, as its right to write
  // comes from PUBLIC in its own case.
  ASSERT_TRUE(
      db().Exec(absl::StrCat("CREATE ROLE ", id(owner), "; ALTER TABLE app_tv OWNER TO ", id(owner),
                             ";", "CREATE ROLE ", id(owners_member), " LOGIN IN ROLE ", id(owner),
                             ";", "CREATE ROLE ", id(data_writer),
                             " LOGIN IN ROLE pg_write_all_data;", "CREATE ROLE ", id(group),
                             "; GRANT INSERT ON app_user TO ", id(group), ";",
                             // Without inheriting: SET ROLE still makes it the group.
                             "CREATE ROLE ", id(group_member), " LOGIN NOINHERIT IN ROLE ",
                             id(group), ";", "CREATE ROLE ", id(public_writer), " LOGIN"))
          .ok());
  absl::Cleanup drop = [&] {
    // PostgreSQL does not drop a role that owns a table or holds a privilege, so the table goes
    // back and the grant is revoked before DROP ROLE.
    EXPECT_TRUE(
        db().Exec(absl::StrCat("ALTER TABLE app_tv OWNER TO CURRENT_USER;",
                               "REVOKE INSERT ON app_user FROM ", id(group), ";", "DROP ROLE ",
                               id(owners_member), ", ", id(data_writer), ", ", id(group_member),
                               ", ", id(public_writer), ", ", id(group), ", ", id(owner)))
            .ok());
  };
  struct Case {
    std::string role;
    std::string why;
    std::string before;  // SQL run as the superuser first, undone after
    std::string after;
  } cases[] = {
      {db().server().superuser, "it is a superuser or a member of one", "", ""},
      {owner, "it owns a table of this database or is a member of its owner", "", ""},
      {owners_member, "it owns a table of this database or is a member of its owner", "", ""},
      {data_writer, "it is a member of pg_write_all_data", "", ""},
      {group_member, "could write to app_user, through a grant to PUBLIC or to a role", "", ""},
      {public_writer, "could write to app_movie, through a grant to PUBLIC",
       "GRANT UPDATE ON app_movie TO PUBLIC", "REVOKE UPDATE ON app_movie FROM PUBLIC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role);
    if (!c.before.empty()) {
      ASSERT_TRUE(db().Exec(c.before).ok());
    }
    ToolResult setup =
        RunTool({"setup-sql", "--tavrin.user=" + c.role, "--tavrin.database=" + db().name()});
    // Printing the script succeeds even for an unsuitable role: the tool is given no host and no
    // password here. The refusal has to come from the script itself when it is run.
    ASSERT_EQ(setup.status, 0) << setup.err;
    absl::Status applied = db().Exec(setup.out);
    // The message of a successful status is empty, so this also fails if the script was accepted.
    EXPECT_THAT(applied.message(), HasSubstr(c.why));
    EXPECT_THAT(applied.message(), HasSubstr("the plug-in needs a role of its own"));
    // The session is left in the script's failed transaction.
    ASSERT_TRUE(db().Exec("ROLLBACK").ok());
    if (!c.after.empty()) {
      ASSERT_TRUE(db().Exec(c.after).ok());
    }
    // Looks for settings stored for the role, such as a read-only default. Finding none shows that
    // the failed script left nothing behind on a role that others may be using.
    absl::StatusOr<tavrin::testing::Rows> settings = db().Query(
        "SELECT 1 FROM pg_db_role_setting s JOIN pg_roles r ON r.oid = s.setrole"
        " WHERE r.rolname = $1",
        {c.role});
    ASSERT_TRUE(settings.ok()) << settings.status();
    EXPECT_TRUE(settings->empty());
  }
}

TEST_F(AdminCommandTest, PasswordSourcesAndUsage) {
  const int64_t user = db().AddUser("alice");
  db().WatchMovie(user, db().AddMovie("603", "The Matrix"));
  const std::string file = absl::StrCat(::testing::TempDir(), "/password-", ::getpid());
  {
    std::ofstream out(file);
    out << db().read_only_password() << "\n";
  }
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    // The table expects 0 for a connection, 2 for wrong usage or an unreadable password source and
    // 3 when the plug-in cannot be started.
    int status;
    std::string says;
  } cases[] = {
      {"password file, final line break dropped", {"--password-file", file}, 0, "OK: connected"},
      {"password from the environment",
       {absl::StrCat("--password-env=", kPasswordVariable)},
       0,
       "OK: connected"},
      {"no terminal to ask on", {}, 2, "give --password-file or --password-env"},
      {"password on the command line", {"--password=secret"}, 2, "not taken on the command line"},
      {"missing password file", {"--password-file=/nonexistent/pw"}, 2, "/nonexistent/pw"},
      {"unset variable",
       {"--password-env=CORVANE_UNSET_VARIABLE"},
       2,
       "CORVANE_UNSET_VARIABLE is not set"},
      {"unknown flag", {"--colour"}, 2, "unknown flag --colour"},
      {"import flag on check", {"--format=csv"}, 2, "belongs to the import command"},
      {"setting the plug-in does not have",
       {"--tavrin.colour=red", "--password-file", file},
       2,
       "unknown setting --tavrin.colour"},
      {"plug-in that cannot be started",
       {"--password-file", file, "/nonexistent/plugin"},
       3,
       "/nonexistent/plugin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The password variable is set in every case, also where no flag names it. The case without
    // flags must still be refused, so the tool may not pick up a password nobody pointed it to.
    ToolResult r = Run("check", user, c.flags, PasswordEnv());
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_THAT(r.out + r.err, HasSubstr(c.says));
  }
  std::remove(file.c_str());

  // Help must work without settings, a password or a database.
  ToolResult help = RunTool({"import", "--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* flag : {"--tavrin.user_id", "--password-file", "--password-env", "--tls",
                           "--multiplex", "--format", "--output", "--page-size", "Exit status"}) {
    EXPECT_THAT(help.out, HasSubstr(flag));
  }
  // The help has to tell of the apostrophe that CSV puts before a formula, because a program that
  // reads the file sees it as part of the title.
  EXPECT_THAT(help.out, HasSubstr("leading apostrophe"));
}

// One parser for every command: each --help shows that command's usage
// alone, and the general one lists the commands.
TEST(UsageTest, EachCommandShowsItsOwnUsage) {
  // A plain TEST without the fixture, since none of these runs needs a database. The arguments
  // start with the command itself, so a row can also leave it out.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> says;
    std::vector<std::string> not_says;
  } cases[] = {
      {{"--help"},
       0,
       {"usage: corvane-plugin-host <command>", "check", "import", "handshake"},
       {"--tls", "helpfull"}},
      {{"health", "--help"},
       0,
       {"health [flags] [<plug-in executable>]", "--service", "--tls"},
       {"helpfull", "--format"}},
      {{"handshake", "-h"}, 0, {"handshake [flags]", "--timeout"}, {"--service", "helpfull"}},
      {{"check", "--help"}, 0, {"--tavrin.host", "--password-file"}, {"helpfull"}},
      {{"--version"}, 0, {"corvane-plugin-host 0."}, {}},
      {{}, 2, {"usage: corvane-plugin-host"}, {}},
      {{"dance"}, 2, {"unknown command \"dance\""}, {}},
      {{"health", "--colour"}, 2, {"unknown flag --colour", "health --help"}, {}},
      {{"health", "--timeout=soon", "x"}, 2, {"--timeout takes a duration"}, {}},
      // Every command finds the plug-in beside the tool.
      {{"manifest"}, 0, {"\"tavrin\""}, {}},
      {{"shutdown"}, 0, {"\"exitStatus\": 0"}, {}},
      {{"setup-sql", "--help"}, 0, {"--tavrin.user", "--tavrin.database", "\\password"}, {"--tls"}},
      {{"setup-sql", "--tavrin.user= ", "--tavrin.database=\ttavrin"},
       0,
       {"CREATE ROLE \"corvane_sync\" LOGIN", "GRANT CONNECT ON DATABASE \"tavrin\" TO"},
       {}},
      {{"setup-sql", "--tavrin.host=db"}, 2, {"setup-sql takes --tavrin.user"}, {}},
      {{"setup-sql", "--tavrin.user=a\n--b"}, 2, {"control character"}, {"GRANT"}},
      {{"setup-sql", "plugin"}, 2, {"unexpected argument"}, {}},
  };
  // Blanks around a setting are trimmed: a user of one blank counts as not given and becomes
  // corvane_sync, and a tab before tavrin disappears. A line break inside a role name must be
  // refused before any SQL is printed, which the absent GRANT shows.
  for (const Case& c : cases) {
    SCOPED_TRACE(absl::StrJoin(c.args, " "));
    ToolResult r = RunTool(c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    for (const std::string& text : c.says) {
      // Both streams are searched together, so the test fixes what is said but not whether it goes
      // to standard output or standard error.
      EXPECT_THAT(r.out + r.err, HasSubstr(text));
    }
    for (const std::string& text : c.not_says) {
      EXPECT_THAT(r.out + r.err, ::testing::Not(HasSubstr(text)));
    }
  }
}

}  // namespace
}  // namespace corvane::tools::plugin_host
