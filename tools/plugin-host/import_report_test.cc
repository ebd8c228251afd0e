// The report of what an import left out, through the real tool and plug-in,
// on a database that scripts/tavrin-seed fills as the demo does, with the
// read-only role granted only what setup-sql grants. Its numbers are held
// against SQL of the test's own and against the items the import wrote, and
// every statement it prints is run as the role.
#include <libpq-fe.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/tavrin/pq_handles.h"
#include "internal/tavrin/testing/testdb.h"
#include "pkg/pluginhost/plugin_process.h"

namespace corvane::tools::plugin_host {
namespace {

using tavrin::testing::TavrinDatabaseTest;
using tavrin::testing::TestDatabase;
using ::testing::HasSubstr;

// Flags hands the tool only the name of this variable and the test puts the password in the
// child's environment, so the password itself is not among the arguments.
constexpr char kPasswordVariable[] = "CORVANE_TEST_DB_PASSWORD";

// What a finished child left behind. A status of -1 means that it did not start or gave no exit
// status in time, so a check for 0 or 2 fails on it.
struct Ran {
  int status = -1;
  std::string out, err;
};

// Runs a program to its end and collects both of its streams. The function returns a value, so
// ASSERT_ cannot be used in it: a failed start is recorded with EXPECT_ and the caller gets the
// default Ran, whose status of -1 then stops the test.
Ran RunProgram(const std::string& program, const std::vector<std::string>& args,
               const pluginhost::EnvironmentChanges& env = {}) {
  Ran ran;
  auto process = pluginhost::PluginProcess::Start(program, args, env);
  EXPECT_TRUE(process.ok()) << process.status();
  if (!process.ok()) return ran;
  // The output is taken after the wait, when the child has had up to two minutes to finish.
  ran.status = (*process)->Wait(absl::Seconds(120)).value_or(-1);
  ran.out = (*process)->Stdout();
  ran.err = (*process)->Stderr();
  return ran;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The one number a statement gives, or -1.
int64_t Count(const tavrin::testing::Rows& rows) {
  int64_t n = -1;
  // Exactly one row with one non-NULL column that parses as an integer is accepted. Since count(*)
  // is at least 0, the -1 cannot be mistaken for a real count.
  if (rows.size() != 1 || rows[0].size() != 1 || !rows[0][0] ||
      !absl::SimpleAtoi(*rows[0][0], &n)) {
    return -1;
  }
  return n;
}

// Gives each test a database from the base class and a directory of its own for the two files the
// tool writes, with helpers that count straight in SQL as a check on the tool's numbers.
class ImportReportTest : public TavrinDatabaseTest {
 protected:
  void SetUp() override {
    TavrinDatabaseTest::SetUp();
    // The process id keeps test processes that run side by side in different directories.
    dir_ = absl::StrCat(std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp",
                        "/import-report-", ::getpid());
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
  }
  void TearDown() override {
    // rmdir removes only an empty directory, so a test that writes a file of another name has to
    // add it to this list.
    for (const char* name : {"history", "report"}) ::unlink(Path(name).c_str());
    ::rmdir(dir_.c_str());
  }
  std::string Path(const char* name) const { return absl::StrCat(dir_, "/", name); }

  // The arguments of an import of this user's history as the read-only role, with the items going
  // to the file "history". Callers append what differs, such as --report or --format.
  std::vector<std::string> Flags(int64_t user) {
    tavrin::Config c = db().ReadOnlyConfig(user);
    return {"import",
            "--tavrin.host=" + c.Host,
            absl::StrCat("--tavrin.port=", c.Port),
            "--tavrin.database=" + c.Database,
            "--tavrin.user=" + c.User,
            "--tavrin.sslmode=" + c.SSLMode,
            absl::StrCat("--tavrin.user_id=", user),
            absl::StrCat("--password-env=", kPasswordVariable),
            "--output=" + Path("history")};
  }

  // Runs a statement that gives one number, with `params` bound to $1 and so on. A failed query is
  // recorded together with its SQL and gives -1.
  int64_t Scalar(const std::string& sql, const std::vector<std::optional<std::string>>& params) {
    absl::StatusOr<tavrin::testing::Rows> rows = db().Query(sql, params);
    EXPECT_TRUE(rows.ok()) << rows.status() << "\n" << sql;
    return rows.ok() ? Count(*rows) : -1;
  }

  // (value or "NULL") -> rows, of a grouping statement with one parameter.
  std::map<std::string, int64_t> Grouped(const std::string& sql, int64_t user) {
    std::map<std::string, int64_t> groups;
    absl::StatusOr<tavrin::testing::Rows> rows = db().Query(sql, {absl::StrCat(user)});
    EXPECT_TRUE(rows.ok()) << rows.status() << "\n" << sql;
    if (!rows.ok()) return groups;
    for (const auto& row : *rows) {
      int64_t n = 0;
      EXPECT_TRUE(absl::SimpleAtoi(row[1].value_or(""), &n));
      // NULL gets the same key that the test gives a null value of the report, so that the two
      // maps can be compared whole.
      groups[row[0].value_or("NULL")] = n;
    }
    return groups;
  }

  std::string dir_;
};

// Fills the database, imports one user's history with a report, and then checks the report three
// ways: by running its own statements, by comparing it with the plays the import wrote, and by
// counting each reason with separate SQL. The order matters: the grants, the seeded rows and the
// extra rows must all be in place before the import reads them.
TEST_F(ImportReportTest, EveryRowOfTheUserIsImportedOrLeftOutForItsReason) {
  const std::string source = CORVANE_SOURCE_DIR;
  // The role holds exactly what setup-sql grants it.
  Ran sql = RunProgram(CORVANE_PLUGIN_HOST, {"setup-sql", "--tavrin.user=" + db().read_only_role(),
                                             "--tavrin.database=" + db().name()});
  ASSERT_EQ(sql.status, 0) << sql.err;
  // The tool only prints the grants; running its output here is what gives the role its rights.
  ASSERT_TRUE(db().Exec(sql.out).ok());
  Ran seeded = RunProgram(source + "/scripts/tavrin-seed",
                          {"--database", db().name(), "--users", "2", "--movies", "400",
                           "--episodes", "2500", "--series", "30", "--quiet"});
  ASSERT_EQ(seeded.status, 0) << seeded.err;
  // One of the two seeded users. A count that forgot to filter by user would take in the other
  // one's rows too and miss the expected numbers.
  const int64_t user = Scalar("SELECT min(id) FROM public.app_user", {});

  // What the generator does not make: rows recorded after the listing began,
  // an item of another media type, an episode item without its number, a
  // source whose name needs escaping (and would move a terminal's cursor),
  // and references to rows that are gone.
  const std::string u = absl::StrCat(user);
  // Each statement adds rows for a reason checked further down. The first two are dated a day
  // ahead and so fall after the cutoff. A movie row on a 'tv' item gives media_type, and an
  // episode item with a season but no episode number gives no_key. The oddly named source gets two
  // rows through generate_series. The last one switches foreign key triggers off until its COMMIT,
  // so that rows pointing to -1 can be stored: a movie without its item and an episode without its
  // season.
  for (const std::string& statement :
       {absl::StrCat("INSERT INTO public.app_movie (item_id, user_id, status, created_at) "
                     "SELECT min(id), ",
                     u,
                     ", 'Completed', now() + interval '1 day' "
                     "FROM public.app_item WHERE source = 'tmdb' AND media_type = 'movie'"),
        absl::StrCat("INSERT INTO public.app_episode (item_id, related_season_id, created_at) "
                     "SELECT e.item_id, e.related_season_id, now() + interval '1 day' "
                     "FROM public.app_episode e JOIN public.app_season s "
                     "ON s.id = e.related_season_id WHERE s.user_id = ",
                     u, " AND e.item_id IS NOT NULL LIMIT 1"),
        absl::StrCat("WITH i AS (INSERT INTO public.app_item (media_id, source, media_type, "
                     "title) VALUES ('1', 'tmdb', 'tv', 'A show') RETURNING id) "
                     "INSERT INTO public.app_movie (item_id, user_id) SELECT id, ",
                     u, " FROM i"),
        absl::StrCat("WITH i AS (INSERT INTO public.app_item (media_id, source, media_type, "
                     "title, season_number) VALUES ('2', 'tmdb', 'episode', 'Special', 1) "
                     "RETURNING id) INSERT INTO public.app_episode (item_id, "
                     "related_season_id) SELECT i.id, min(s.id) FROM i, public.app_season s "
                     "WHERE s.user_id = ",
                     u, " GROUP BY i.id"),
        absl::StrCat("WITH i AS (INSERT INTO public.app_item (media_id, source, media_type, "
                     "title) VALUES ('3', E'it''s\\\\odd\\x1b[31m', 'movie', 'Odd') "
                     "RETURNING id) INSERT INTO public.app_movie (item_id, user_id) "
                     "SELECT id, ",
                     u, " FROM i, generate_series(1, 2)"),
        absl::StrCat("BEGIN; SET LOCAL session_replication_role = replica; "
                     "INSERT INTO public.app_movie (item_id, user_id) VALUES (-1, ",
                     u,
                     "); "
                     "INSERT INTO public.app_episode (related_season_id) VALUES (-1); "
                     "COMMIT")}) {
    ASSERT_TRUE(db().Exec(statement).ok()) << statement;
  }

  // No --format is given for this run, and both files are read back below as one JSON object per
  // line.
  std::vector<std::string> flags = Flags(user);
  flags.push_back("--report=" + Path("report"));
  Ran import =
      RunProgram(CORVANE_PLUGIN_HOST, flags, {{kPasswordVariable, db().read_only_password()}});
  ASSERT_EQ(import.status, 0) << import.err;

  // The report's lines by kind and reason; each statement run as the role.
  tavrin::PGconnPtr role(PQconnectdb(db().ReadOnlyConfig().DSN().c_str()));
  // This second connection is the role's own, so a printed statement that needs more than the
  // granted columns fails here just as it would for a person running it.
  ASSERT_EQ(PQstatus(role.get()), CONNECTION_OK) << PQerrorMessage(role.get());
  std::map<std::string, std::map<std::string, int64_t>> report;  // "kind reason" -> value -> rows
  // StrSplit keeps a temporary string inside the splitter it returns, so the pieces stay valid for
  // the whole loop.
  for (absl::string_view text : absl::StrSplit(ReadFile(Path("report")), '\n', absl::SkipEmpty())) {
    const nlohmann::json line = nlohmann::json::parse(text);
    const int64_t rows = line["rows"].get<int64_t>();
    const std::string sql_text = line["sql"].get<std::string>();
    tavrin::PGresultPtr counted(PQexec(role.get(), sql_text.c_str()));
    ASSERT_EQ(PQresultStatus(counted.get()), PGRES_TUPLES_OK) << sql_text << "\n"
                                                              << PQerrorMessage(role.get());
    // libpq returns the count as text, hence the comparison with the number written out.
    EXPECT_EQ(std::string(PQgetvalue(counted.get(), 0, 0)), absl::StrCat(rows)) << sql_text;
    EXPECT_EQ(line["user_id"].get<int64_t>(), user);
    // Adds up, so lines that share kind, reason and value are counted together rather than
    // overwriting each other.
    report[absl::StrCat(line["kind"].get<std::string>(), " ", line["reason"].get<std::string>())]
          [line["value"].is_null() ? "NULL" : line["value"].get<std::string>()] += rows;
  }
  // The rows of one "kind reason" over all its values. A reason that the report does not have
  // gives 0, because operator[] then creates an empty entry.
  auto total = [&](const std::string& key) {
    int64_t n = 0;
    for (const auto& [value, rows] : report[key]) n += rows;
    return n;
  };

  // The user's rows, and how many plays of each kind the import wrote.
  const int64_t movies = Scalar("SELECT count(*) FROM public.app_movie WHERE user_id = $1", {u});
  // An episode row names no user; it belongs to the one who owns its season. Rows whose season is
  // gone are therefore not in this number.
  const int64_t episodes = Scalar(
      "SELECT count(*) FROM public.app_episode WHERE related_season_id IN "
      "(SELECT id FROM public.app_season WHERE user_id = $1)",
      {u});
  std::map<std::string, int64_t> plays;
  for (absl::string_view text :
       absl::StrSplit(ReadFile(Path("history")), '\n', absl::SkipEmpty())) {
    const nlohmann::json item = nlohmann::json::parse(text);
    // Summed by play_count and not by lines, since one item may stand for several watch rows. Two
    // plays of one movie are one line but count 2 here.
    plays[item["media_type"].get<std::string>()] += item["play_count"].get<int64_t>();
  }
  EXPECT_EQ(total("movie all"), movies);
  EXPECT_EQ(total("episode all"), episodes);
  // The report counts rows in the database while the import writes plays; the two agree only if
  // both apply the same rules to the same rows.
  EXPECT_EQ(total("movie imported"), plays["movie"]);
  EXPECT_EQ(total("episode imported"), plays["episode"]);
  for (const std::string kind : {"movie", "episode"}) {
    // Every row has one reason, so the parts must add up to "all": a row counted twice makes the
    // sum too large, a forgotten one too small. "season_gone" is not among the parts because its
    // rows belong to no user and are not in "all" either.
    int64_t left_out = 0;
    for (const char* reason :
         {"item_gone", "source", "media_type", "status", "no_key", "after_cutoff"}) {
      left_out += total(kind + " " + reason);
    }
    EXPECT_EQ(total(kind + " imported") + left_out, total(kind + " all")) << kind;
  }

  // Each reason, counted another way.
  EXPECT_EQ(report["movie status"],
            Grouped("SELECT m.status, count(*) FROM public.app_movie m, public.app_item i "
                    "WHERE i.id = m.item_id AND m.user_id = $1 AND m.status <> 'Completed' "
                    "AND i.source = 'tmdb' AND i.media_type = 'movie' GROUP BY 1",
                    user));
  // Whole maps are compared, so a value that is missing or one too many fails as well as a wrong
  // count. The joins mirror the order in which reasons are tried: a row whose item is gone drops
  // out here, as it has its own reason, and the status query above keeps to 'tmdb' movies because
  // other rows were already left out for their source or media type.
  EXPECT_EQ(report["movie source"],
            Grouped("SELECT i.source, count(*) FROM public.app_movie m, public.app_item i "
                    "WHERE i.id = m.item_id AND m.user_id = $1 AND i.source <> 'tmdb' "
                    "GROUP BY 1",
                    user));
  EXPECT_EQ(report["episode source"],
            Grouped("SELECT i.source, count(*) FROM public.app_episode e, public.app_season s, "
                    "public.app_item i WHERE s.id = e.related_season_id AND i.id = e.item_id "
                    "AND s.user_id = $1 AND i.source <> 'tmdb' GROUP BY 1",
                    user));
  // The name comes back unchanged from the JSON, with its quote, backslash and escape byte, and
  // with both of the rows inserted above.
  EXPECT_EQ(report["movie source"]["it's\\odd\x1b[31m"], 2);
  // The inserted episode row without a season has no item either, but it joins no season and so is
  // not counted here.
  EXPECT_EQ(total("episode item_gone"),
            Scalar("SELECT count(*) FROM public.app_episode e, public.app_season s WHERE "
                   "s.id = e.related_season_id AND s.user_id = $1 AND e.item_id IS NULL",
                   {u}));
  // Keeps the comparison above from passing as 0 equals 0. None of the rows added by the test is
  // of this kind for the user, so they have to come from the seed.
  EXPECT_GT(total("episode item_gone"), 0);
  // Each of these reasons has exactly one row, the one inserted for it above, so the seed must
  // produce none of them.
  for (const char* key : {"movie item_gone", "movie media_type", "movie after_cutoff",
                          "episode no_key", "episode after_cutoff", "episode season_gone"}) {
    EXPECT_EQ(total(key), 1) << key;
  }

  // For people: the same numbers, with nothing from the database that a
  // terminal would act on.
  auto grouped = [](int64_t n) {
    // Groups the digits separately from the tool's CountText, so that a mistake there is not
    // repeated here. For 12345 the comma goes in before index 2, where 5 - 2 = 3 digits remain:
    // "12,345".
    const std::string digits = absl::StrCat(n);
    std::string text;
    for (size_t i = 0; i < digits.size(); ++i) {
      if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
      text += digits[i];
    }
    return text;
  };
  // Taken from the history file and not from the report, which ties the printed summary to what
  // was really written.
  const int64_t imported = plays["movie"] + plays["episode"];
  EXPECT_THAT(import.err,
              HasSubstr(absl::StrCat("watch rows of Tavrin user ", user, ": ",
                                     grouped(movies + episodes), ", imported ", grouped(imported),
                                     ", left out ", grouped(movies + episodes - imported), ";\n")));
  EXPECT_THAT(import.err, HasSubstr("movie rows whose status is \"Planning\""));
  EXPECT_THAT(import.err, HasSubstr("SELECT count(*) FROM public.app_movie m WHERE m.user_id = "));
  // The report holds the source with an escape byte in its name, so it must have been changed for
  // display. A progress line would put the same byte here, so this also shows that none was drawn.
  EXPECT_EQ(import.err.find('\x1b'), std::string::npos) << import.err;
  EXPECT_THAT(import.err, ::testing::Not(HasSubstr("NOTE:")));

  // The same report as CSV: a header and one record per line.
  flags.push_back("--format=csv");
  // Runs the import again with the same two paths, so the report read below is the one of this
  // run.
  Ran csv =
      RunProgram(CORVANE_PLUGIN_HOST, flags, {{kPasswordVariable, db().read_only_password()}});
  ASSERT_EQ(csv.status, 0) << csv.err;
  const std::string records = ReadFile(Path("report"));
  // Only the header is compared, up to the CRLF that ends a CSV record. The column names and their
  // order are what readers of the report depend on.
  EXPECT_EQ(records.substr(0, records.find("\r\n")),
            "user_id,cutoff,kind,reason,value,value_cut,rows,description,sql");
}

// Wrong combinations of flags end with exit status 2 and a message that says what is needed. No
// database is set up: the arguments name no server, so the refusal has to come from the flags
// alone.
TEST(ImportReportFlags, TheReportNeedsAFileFormatAndAFileOfItsOwn) {
  struct Case {
    std::vector<std::string> flags;
    const char* says;
  } cases[] = {
      {{"--report=r", "--format=table"}, "--report writes JSON Lines or CSV"},
      {{"--report=r", "--output=r"}, "--report needs a file of its own"},
      {{"--report=-"}, "--report needs a file of its own"},
      {{"--report="}, "--report needs a path"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"import", "--password-env=X"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Ran ran = RunProgram(CORVANE_PLUGIN_HOST, args);
    EXPECT_EQ(ran.status, 2) << c.flags[0] << " " << ran.err;
    // The message is matched in part, so other text on standard error, such as a usage hint, does
    // not matter.
    EXPECT_THAT(ran.err, HasSubstr(c.says));
  }
}

}  // namespace
}  // namespace corvane::tools::plugin_host
