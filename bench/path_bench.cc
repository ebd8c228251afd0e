// The whole path, measured side by side in one run: the real plug-in,
// launched as the media server launches it, against the same statements run
// directly through libpq, on a real PostgreSQL holding a generated tracker
// database. Prints tables of figures and ratios with the goals.
//
//   path_bench --plugin=build/corvane-tavrin-plugin
//              --health_server=build/bench/min_health_server
//              --database=tavrin_bench --role=corvane_bench
//              --heavy_user=1 --growth_users=2,3,1
//
// The server comes from PGTEST_HOST and PGTEST_PORT (scripts/with-postgres),
// the role's password from TAVRIN_BENCH_PASSWORD. scripts/bench seeds the
// database and runs this.
//
// Sections:
//   page    one page of 100 items through the plug-in against one fresh libpq
//           connection running the same statement (goal: at most 1.10 times)
//   import  the heavy user's whole history through the plug-in, which reads
//           ahead, against the page statements run page by page on fresh
//           connections as the written design does (goal: at least 10 times
//           faster) and one statement returning every row (goal: close to
//           it), and how the three grow with the number of items
//   launch  time from launch to the handshake line (goal: under 50 ms) and
//           resident memory idle (goal: under 32 MiB), at its peak under 16
//           concurrent whole listings, and idle again after them, against a
//           minimal gRPC health server
#include <libpq-fe.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/client_context.h>

#include "absl/flags/flag.h"
#include "absl/flags/parse.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "bench/bench_support.h"
#include "corvane/plugin/v1/watch_sync_provider.grpc.pb.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "internal/provider/testing/profile.h"
#include "internal/tavrin/config.h"
#include "internal/tavrin/pq_codec.h"
#include "internal/tavrin/pq_handles.h"
#include "internal/tavrin/store.h"
#include "pkg/pluginhost/host.h"

// Measures the plug-in by wall-clock time around calls and by resident memory read from /proc, and
// prints medians, totals and ratios with verdicts on the goals. Main runs the page and import
// sections against one plug-in process that they share, then the launch section, which starts
// processes of its own. DatabaseConfig gives the plug-in requests and the direct statements the
// same connection settings, and Import compares the keys that both return. A failed launch, call,
// query or comparison ends the process through Fail, whereas a missed goal is printed and leaves
// the exit status at 0.
ABSL_FLAG(std::string, plugin, "build/corvane-tavrin-plugin", "the plug-in executable");
ABSL_FLAG(std::string, health_server, "build/bench/min_health_server",
          "the minimal gRPC health server to compare launches with");
ABSL_FLAG(std::string, stripped_plugin, "",
          "the same plug-in without debug information, to show what its size costs a "
          "launch (empty: not measured)");
ABSL_FLAG(std::string, database, "tavrin_bench", "the generated tracker database");
ABSL_FLAG(std::string, role, "corvane_bench", "its read-only role");
ABSL_FLAG(int64_t, heavy_user, 1, "tracker user of the heavy history");
ABSL_FLAG(std::string, growth_users, "", "tracker users of growing histories, smallest first");
ABSL_FLAG(std::string, sections, "page,import,launch", "sections to run");
// At least 1, as for launches: Median reads the middle of its samples and has no case for an empty
// list. The three warm-up rounds come on top of this number.
ABSL_FLAG(int, page_rounds, 15, "pages timed on each side");
ABSL_FLAG(int, launches, 20, "launches timed of each server");
// No new listing starts after this time, but those under way run to their end, so the load phase
// lasts somewhat longer.
ABSL_FLAG(absl::Duration, load_time, absl::Seconds(3),
          "how long the 16 concurrent listings go on being started");
// The limit is inclusive: with the defaults a listing of 400 pages is timed in full, and one of
// 401 pages is sampled at 60.
ABSL_FLAG(int64_t, direct_pages, 400,
          "the longest listing whose page statements are all timed directly; of a longer "
          "one, --direct_sample pages spread evenly are timed and the whole estimated");
ABSL_FLAG(int64_t, direct_sample, 60, "pages timed of a listing that is sampled");
ABSL_FLAG(std::string, plot_data, "", "file for the growth figures (empty: none)");
// Slept through once in the launch section, so that section takes at least this long whatever the
// number of launches.
ABSL_FLAG(absl::Duration, idle_wait, absl::Seconds(80),
          "how long the plug-in stays idle after the concurrent listings before its memory "
          "is read again (past the read-ahead's idle time)");

namespace corvane::bench {
namespace {

namespace v1 = corvane::plugin::v1;
using pluginhost::LaunchOptions;
using pluginhost::PluginHost;

// Sent as the page size and also used to find a page's place in the key list, so the two sides
// stay aligned only while both use this constant.
constexpr int kPageSize = 100;
// Also the number of threads that send health checks to the minimal server, so that both processes
// are loaded by equally many callers.
constexpr int kConcurrentListings = 16;

// Unqualified calls in this namespace find this function first and need not name the program; the
// qualified call inside reaches the shared one with three parameters.
[[noreturn]] void Fail(absl::string_view what, const absl::Status& status = absl::OkStatus()) {
  bench::Fail("path_bench", what, status);
}

// The result of f is dropped, so a caller that needs it assigns to a captured variable. Whatever f
// does is counted, and checks on the result therefore belong after the call.
template <typename F>
absl::Duration Timed(F&& f) {
  const absl::Time start = absl::Now();
  f();
  return absl::Now() - start;
}

std::string Ms(absl::Duration d) {
  return absl::StrFormat("%.2f ms", absl::ToDoubleMilliseconds(d));
}
std::string Sec(absl::Duration d) { return absl::StrFormat("%.3f s", absl::ToDoubleSeconds(d)); }
std::string MiB(int64_t kib) { return absl::StrFormat("%.1f MiB", kib / 1024.0); }
std::string Verdict(bool met) { return met ? "met" : "MISSED"; }

// The user id is the one setting that differs between calls; it selects whose history is listed.
// Since the environment is read here, a missing variable is noticed when a section first needs the
// database, not at program start.
tavrin::Config DatabaseConfig(int64_t user_id) {
  const char* host = std::getenv("PGTEST_HOST");
  const char* port = std::getenv("PGTEST_PORT");
  const char* password = std::getenv("TAVRIN_BENCH_PASSWORD");
  if (host == nullptr || port == nullptr || password == nullptr) {
    Fail("run under scripts/with-postgres with TAVRIN_BENCH_PASSWORD set (see scripts/bench)");
  }
  tavrin::Config config;
  config.Host = host;
  if (!absl::SimpleAtoi(port, &config.Port)) Fail("PGTEST_PORT is no port");
  config.Database = absl::GetFlag(FLAGS_database);
  config.User = absl::GetFlag(FLAGS_role);
  config.Password = password;
  config.SSLMode = "disable";
  config.UserID = user_id;
  return config;
}

// ---------------------------------------------------------------------------
// Direct: the listing statement on a fresh libpq connection, parameters and
// rows in binary as the store sends and reads them.

struct DirectRow {
  // The fields follow the statement's columns 0 to 7. Import compares the key alone, but decoding
  // the others too puts the cost of reading whole rows into the direct side's time.
  std::string key, media_type, tmdb_id, title;
  int64_t season = 0, episode = 0, plays = 0;
  std::optional<absl::Time> last_watched;
};

// Connects, runs the statement once, decodes the rows and closes the connection, so a caller that
// times this call pays for a new connection as well. The key in after is the last one of the
// preceding page, or empty to begin at the start.
std::vector<DirectRow> DirectPage(const tavrin::Config& config, absl::Time cutoff,
                                  const std::string& after, int limit) {
  tavrin::PGconnPtr conn(PQconnectdb(config.DSN().c_str()));
  // PQconnectdb reports failure through the connection's status, not by throwing, so the status
  // must be looked at before the statement is sent.
  if (PQstatus(conn.get()) != CONNECTION_OK) Fail(PQerrorMessage(conn.get()));
  // The pointer array filled below refers to these values without copying them, so params has to
  // stay alive and unchanged until PQexecParams returns.
  const tavrin::pq::Param params[] = {tavrin::pq::Int8Param(config.UserID),
                                      tavrin::pq::TimestamptzParam(cutoff),
                                      tavrin::pq::TextParam(after), tavrin::pq::Int8Param(limit)};
  Oid types[4];
  const char* values[4];
  int lengths[4], formats[4];
  for (int i = 0; i < 4; ++i) {
    types[i] = params[i].type;
    values[i] = params[i].value.data();
    // libpq needs the length for binary parameters, since such a value may contain zero bytes and
    // has no terminator to mark its end. For text parameters it ignores the length.
    lengths[i] = static_cast<int>(params[i].value.size());
    formats[i] = params[i].format;
  }
  // The copy into a string provides the terminating zero that PQexecParams expects of its SQL
  // text.
  const std::string sql(tavrin::Store::WatchedPageStatement());
  tavrin::PGresultPtr result(PQexecParams(conn.get(), sql.c_str(), 4, types, values, lengths,
                                          formats, tavrin::pq::kBinaryFormat));
  // A statement that finds no rows also has this status, so an empty history gives an empty vector
  // and not a failure.
  if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) Fail(PQerrorMessage(conn.get()));
  std::vector<DirectRow> rows(PQntuples(result.get()));
  for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
    const tavrin::pq::Row in(result.get(), r);
    // Unwraps a decoded column. Fail does not return, so the dereference is reached with a good
    // value only, and a column that cannot be decoded ends the run instead of leaving a default in
    // the row.
    const auto value = [](auto v) {
      if (!v.ok()) Fail("decode a row", v.status());
      return *std::move(v);
    };
    DirectRow& row = rows[r];
    row.key = value(in.Text(0));
    row.media_type = value(in.Text(1));
    row.tmdb_id = value(in.Text(2));
    row.title = value(in.Bytes(3));  // titles travel as bytes
    row.season = value(in.Int(4));
    row.episode = value(in.Int(5));
    row.plays = value(in.Int(6));
    row.last_watched = value(in.Time(7));
  }
  return rows;
}

// ---------------------------------------------------------------------------
// Through the plug-in, as the host calls it.

// One page of a listing as the host asks for it.
v1::DezerOzazListRemoteStateRequest ListingRequest(const tavrin::Config& config,
                                                   const std::string& token) {
  v1::DezerOzazListRemoteStateRequest request;
  *request.mutable_context() = provider::testing::ProfileFor(config);
  request.set_page_size(kPageSize);
  request.set_page_token(token);
  return request;
}

// Owns one running plug-in process: once constructed it is launched, connected and ready for Page,
// and its destructor shuts it down. The scope of the object therefore decides how long the process
// lives beside other measurements.
class Plugin {
 public:
  explicit Plugin(const std::string& executable) {
    LaunchOptions options;
    options.executable = executable;
    absl::StatusOr<std::unique_ptr<PluginHost>> host = PluginHost::Start(options);
    if (!host.ok()) Fail("launch the plug-in", host.status());
    host_ = *std::move(host);
    if (absl::Status s = host_->Connect(); !s.ok()) Fail("connect to the plug-in", s);
    stub_ = v1::DezerOzazProvider::NewStub(host_->channel());
  }
  ~Plugin() { (void)host_->Shutdown(); }

  pid_t pid() { return host_->process().pid(); }

  v1::DezerOzazListRemoteStateResponse Page(const tavrin::Config& config,
                                            const std::string& token) {
    const v1::DezerOzazListRemoteStateRequest request = ListingRequest(config, token);
    v1::DezerOzazListRemoteStateResponse response;
    // gRPC allows a client context for a single call, so each page makes its own, and the 60
    // seconds count per page and not for the whole listing.
    grpc::ClientContext call;
    call.set_deadline(absl::ToChronoTime(absl::Now() + absl::Seconds(60)));
    grpc::Status status = stub_->ListRemoteState(&call, request, &response);
    if (!status.ok()) Fail(absl::StrCat("ListRemoteState: ", status.error_message()));
    // A fault travels inside a response whose gRPC status is OK. Without this second test it would
    // be taken for a page and timed as one.
    if (response.has_fault()) Fail(absl::StrCat("fault: ", response.fault().safe_message()));
    return response;
  }

 private:
  // Both members still exist while the destructor's body shuts the plug-in down; afterwards the
  // stub, declared later, is destroyed before the host whose channel it uses.
  std::unique_ptr<PluginHost> host_;
  std::unique_ptr<v1::DezerOzazProvider::Stub> stub_;
};

// ---------------------------------------------------------------------------

void PageSection(Plugin& plugin, const tavrin::Config& config) {
  const int rounds = absl::GetFlag(FLAGS_page_rounds);
  std::vector<absl::Duration> through, direct;
  // Rounds -3, -2 and -1 run like the others but are not recorded; with the default of 15 the loop
  // makes 18 pairs and keeps 15. Taking both sides in each round spreads the machine's load over
  // the two.
  for (int i = -3; i < rounds; ++i) {  // three rounds to warm up
    absl::Duration p = Timed([&] { plugin.Page(config, ""); });
    // Asks for 101 rows, the same request that Import makes for a page; the one beyond the page is
    // the usual way to learn whether another page follows.
    absl::Duration d = Timed([&] { DirectPage(config, absl::Now(), "", kPageSize + 1); });
    if (i >= 0) {
      through.push_back(p);
      direct.push_back(d);
    }
  }
  // Above 1 the plug-in is slower: medians of 5.4 ms and 5.0 ms give 1.08, which meets the goal.
  // The verdict uses the unrounded ratio, so 1.1004 prints as 1.100 and is still MISSED.
  const double ratio = absl::FDivDuration(Median(through), Median(direct));
  std::printf("\n== One page of %d items, user %lld, median of %d\n", kPageSize,
              static_cast<long long>(config.UserID), rounds);
  std::printf("%-34s %12s\n", "through the plug-in", Ms(Median(through)).c_str());
  std::printf("%-34s %12s\n", "direct, fresh libpq connection", Ms(Median(direct)).c_str());
  std::printf("%-34s %12.3f   goal <= 1.10: %s\n", "ratio", ratio, Verdict(ratio <= 1.10).c_str());
}

// A whole listing three ways, in one run on the same data: through the
// plug-in as the host pages it (the plug-in reads ahead), the page statements
// page by page as the written design runs them (each on a fresh connection),
// and one statement returning every row. Both paged sides must give the same
// keys in the same order.
struct ImportTiming {
  // PluginListing counts pages up from the value it finds, so it has to be given a fresh object.
  int64_t items = 0;
  int64_t pages = 0;
  absl::Duration through, paged, single;
  int64_t paged_sampled = 0;  // pages timed directly; fewer than pages: estimated
};

// Through the plug-in: the keys of the whole listing, in order.
std::vector<std::string> PluginListing(Plugin& plugin, const tavrin::Config& config,
                                       ImportTiming* timing) {
  std::vector<std::string> keys;
  std::string token;
  const absl::Time start = absl::Now();
  // Follows the tokens until an empty one marks the last page. An empty listing still takes one
  // call, which gives one page and no keys.
  for (;;) {
    v1::DezerOzazListRemoteStateResponse page = plugin.Page(config, token);
    ++timing->pages;
    for (const v1::DezerOzazRemoteState& item : page.items())
      keys.push_back(item.provider_item_key());
    if (page.next_page_token().empty()) break;
    // Import takes page p, counted from 0, to begin at key p * 100, which holds only if the pages
    // before the last are full. The test stands after the break because the last page may be
    // short.
    if (page.items_size() != kPageSize) Fail("a page before the last is not full");
    token = page.next_page_token();
  }
  timing->through = absl::Now() - start;
  timing->items = static_cast<int64_t>(keys.size());
  return keys;
}

// The order matters: the plug-in's listing comes first because its page count decides how many
// statements are timed directly, and its keys supply the resume keys for them and the reference
// for the comparison.
ImportTiming Import(Plugin& plugin, const tavrin::Config& config) {
  ImportTiming timing;
  // Taken once and bound in each direct statement of this import, so that all of them look at the
  // history up to the same moment.
  const absl::Time cutoff = absl::Now();
  const std::vector<std::string> keys = PluginListing(plugin, config, &timing);

  // The paged statements: every page, or an even sample of them when the
  // listing is longer than --direct_pages (every page costs about the same:
  // the statement aggregates the whole history whatever the resume key).
  const int64_t sample = timing.pages <= absl::GetFlag(FLAGS_direct_pages)
                             ? timing.pages
                             : std::min(timing.pages, absl::GetFlag(FLAGS_direct_sample));
  absl::Duration sampled;
  for (int64_t s = 0; s < sample; ++s) {
    // Spreads the sample evenly, starting at page 0. With 1000 pages and a sample of 60, s = 1
    // gives page 16, s = 2 page 33 and s = 59 page 983. Multiplying before the integer division
    // keeps the spacing from being rounded to a fixed step of 16.
    const int64_t page = sample == timing.pages ? s : s * timing.pages / sample;
    const size_t first = static_cast<size_t>(page) * kPageSize;
    // Page 3 begins at key 300 and resumes after keys[299]. Page 0 has no predecessor and must not
    // reach the index, where the unsigned first - 1 would wrap around.
    const std::string after = page == 0 ? "" : keys[first - 1];
    std::vector<DirectRow> rows;
    sampled += Timed([&] { rows = DirectPage(config, cutoff, after, kPageSize + 1); });
    // The 101st row belongs to the next page and is left out of the comparison; a last page of 40
    // rows keeps its 40.
    const size_t kept = std::min<size_t>(rows.size(), kPageSize);
    for (size_t i = 0; i < kept; ++i) {
      // The bound is tested first because the statement may return rows past the end of the
      // plug-in's list, which counts as a difference too and must not index beyond keys.
      if (first + i >= keys.size() || rows[i].key != keys[first + i]) {
        Fail(absl::StrCat("page ", page + 1, " differs between the plug-in and the statement"));
      }
    }
  }
  timing.paged_sampled = sample;
  // Scales the sampled time up to the whole listing: 60 pages in 3 s out of 1000 pages gives 3 *
  // 1000 / 60 = 50 s. When all pages were timed the factor is 1.
  timing.paged = sampled * (static_cast<double>(timing.pages) / static_cast<double>(sample));

  std::vector<DirectRow> all;
  // One statement from the start of the history with the largest window as its limit. The size
  // check after it requires the result to hold as many items as the paged listing, so a result cut
  // off by the limit ends the run.
  timing.single = Timed([&] { all = DirectPage(config, cutoff, "", tavrin::kMaxWindowLimit); });
  if (all.size() != keys.size()) Fail("one statement and the plug-in list different items");
  return timing;
}

// Marks an estimate as such: 50 s scaled up from 60 pages shows as "~50.000 s (60 sampled)", while
// a fully timed listing shows the plain seconds.
std::string PagedFigure(const ImportTiming& t) {
  return t.paged_sampled == t.pages
             ? Sec(t.paged)
             : absl::StrCat("~", Sec(t.paged), " (", t.paged_sampled, " sampled)");
}

void ImportSection(Plugin& plugin) {
  const tavrin::Config heavy = DatabaseConfig(absl::GetFlag(FLAGS_heavy_user));
  const ImportTiming t = Import(plugin, heavy);
  // The two ratios point in opposite directions. With 50 s page by page, 4 s through the plug-in
  // and 3.2 s for one statement, the speedup is 12.5, where more is better, and the second ratio
  // is 1.25, where less is better.
  const double speedup = absl::FDivDuration(t.paged, t.through);
  const double to_single = absl::FDivDuration(t.through, t.single);
  std::printf("\n== Full listing of the heavy user %lld: %lld items in %lld pages of %d\n",
              static_cast<long long>(heavy.UserID), static_cast<long long>(t.items),
              static_cast<long long>(t.pages), kPageSize);
  std::printf("%-44s %s\n", "through the plug-in (reading ahead)", Sec(t.through).c_str());
  std::printf("%-44s %s\n", "page statements, page by page, fresh connections",
              PagedFigure(t).c_str());
  std::printf("%-44s %s\n", "one statement returning every row", Sec(t.single).c_str());
  std::printf("%-44s %.1f   goal >= 10: %s\n", "page by page / through the plug-in", speedup,
              Verdict(speedup >= 10).c_str());
  std::printf("%-44s %.2f   (goal: close to 1)\n", "through the plug-in / one statement",
              to_single);

  std::vector<int64_t> users;
  for (absl::string_view id :
       absl::StrSplit(absl::GetFlag(FLAGS_growth_users), ',', absl::SkipEmpty())) {
    int64_t user;
    if (!absl::SimpleAtoi(id, &user)) Fail(absl::StrCat("bad --growth_users entry ", id));
    users.push_back(user);
  }
  // The default flag is empty and gives no users, so the growth table is left out and no plot file
  // is created, even with --plot_data set.
  if (users.empty()) return;
  std::printf("\n== Growth of the full listing with the history\n");
  std::printf("%8s %8s %8s %12s %10s %26s %10s %10s\n", "user", "items", "pages", "plug-in",
              "per item", "page by page", "per item", "one stmt");
  std::FILE* plot = nullptr;
  // Opened before the first growth listing, so a path that cannot be written ends the run before
  // those measurements. An existing file is overwritten.
  if (const std::string path = absl::GetFlag(FLAGS_plot_data); !path.empty()) {
    plot = std::fopen(path.c_str(), "w");
    if (plot == nullptr) Fail(absl::StrCat("cannot write ", path));
    std::fprintf(plot, "# items plug-in_s page_by_page_s one_statement_s\n");
  }
  for (int64_t user : users) {
    // The heavy user's figures are reused when that user is also in the growth list: with
    // --growth_users=2,3,1 and heavy user 1, the third row repeats the listing measured above.
    const ImportTiming g = user == heavy.UserID ? t : Import(plugin, DatabaseConfig(user));
    // Makes growth comparable between users: 2 s for 50000 items is 40.0 us per item, and a figure
    // that stays level from row to row means time proportional to the history.
    const auto per_item = [&g](absl::Duration d) {
      return absl::StrFormat("%.1f us",
                             absl::ToDoubleMicroseconds(d) / static_cast<double>(g.items));
    };
    std::printf("%8lld %8lld %8lld %12s %10s %26s %10s %10s\n", static_cast<long long>(user),
                static_cast<long long>(g.items), static_cast<long long>(g.pages),
                Sec(g.through).c_str(), per_item(g.through).c_str(), PagedFigure(g).c_str(),
                per_item(g.paged).c_str(), Sec(g.single).c_str());
    if (plot != nullptr) {
      std::fprintf(plot, "%lld %.3f %.3f %.3f\n", static_cast<long long>(g.items),
                   absl::ToDoubleSeconds(g.through), absl::ToDoubleSeconds(g.paged),
                   absl::ToDoubleSeconds(g.single));
    }
  }
  if (plot != nullptr) std::fclose(plot);
}

// The peak resident memory of `pid` while `threads` run `work` until the load
// time has passed.
int64_t PeakUnderLoad(pid_t pid, int threads, const std::function<void()>& work) {
  // The workers look at this between two runs of work, so a listing is never broken off halfway.
  // They hold stop and work by reference and call work at the same time, so work must allow
  // concurrent calls, and the threads must be joined before this function returns.
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&] {
      while (!stop.load()) work();
    });
  }
  int64_t peak = 0;
  const absl::Time end = absl::Now() + absl::GetFlag(FLAGS_load_time);
  // Polls the current resident size every 10 ms and keeps the largest. VmHWM would also include a
  // peak from before the load, such as one at startup.
  while (absl::Now() < end) {
    peak = std::max(peak, bench::StatusKiB(pid, "VmRSS:"));
    absl::SleepFor(absl::Milliseconds(10));
  }
  // Must come before the joins, which would otherwise wait for loops that do not end.
  stop = true;
  for (std::thread& t : workers) t.join();
  // One more reading after the joins, because the last runs of work may have raised the memory
  // after the polling stopped.
  return std::max(peak, bench::StatusKiB(pid, "VmRSS:"));
}

struct Launched {
  std::unique_ptr<PluginHost> host;
  absl::Duration to_handshake;
};

// The clock covers starting the process and waiting up to 10 seconds for its first line; it is
// read before Connect, so the connection is not part of the figure. Connecting still proves that
// the launched process can be reached.
Launched Launch(const std::string& executable) {
  LaunchOptions options;
  options.executable = executable;
  Launched launched;
  const absl::Time start = absl::Now();
  absl::StatusOr<std::unique_ptr<PluginHost>> host = PluginHost::Start(options);
  if (!host.ok()) Fail(absl::StrCat("launch ", executable), host.status());
  absl::StatusOr<std::string> line = (*host)->process().ReadLine(absl::Seconds(10));
  launched.to_handshake = absl::Now() - start;
  if (!line.ok()) Fail(absl::StrCat("handshake of ", executable), line.status());
  launched.host = *std::move(host);
  if (absl::Status s = launched.host->Connect(); !s.ok())
    Fail(absl::StrCat("connect to ", executable), s);
  return launched;
}

// Stops what Launch started: the plug-in through its controller, the health
// server with SIGTERM.
void Stop(Launched& launched, bool plugin) {
  if (plugin) {
    (void)launched.host->Shutdown();
  } else {
    // The minimal server offers the health service alone and otherwise waits for SIGTERM or
    // SIGINT. Waiting up to 10 seconds for it to exit keeps its shutdown out of the next timed
    // launch.
    launched.host->process().Signal(SIGTERM);
    (void)launched.host->process().Wait(absl::Seconds(10));
  }
}

// Used as a single probe and as the load on the minimal server. Apart from the shared channel,
// which gRPC lets several threads use, its state is local, so the 16 workers can call it at once.
void HealthCheck(const std::shared_ptr<grpc::Channel>& channel) {
  grpc::ClientContext context;
  context.set_deadline(absl::ToChronoTime(absl::Now() + absl::Seconds(10)));
  grpc::health::v1::HealthCheckRequest request;
  grpc::health::v1::HealthCheckResponse response;
  grpc::Status status =
      grpc::health::v1::Health::NewStub(channel)->Check(&context, request, &response);
  if (!status.ok()) Fail(absl::StrCat("health check: ", status.error_message()));
}

// Times the launches first, with one process at a time, and then measures memory on newly launched
// processes, so that no earlier work is included in the idle figures.
void LaunchSection() {
  const std::string plugin = absl::GetFlag(FLAGS_plugin);
  const std::string server = absl::GetFlag(FLAGS_health_server);
  const std::string stripped = absl::GetFlag(FLAGS_stripped_plugin);
  std::vector<absl::Duration> plugin_times, stripped_times, server_times;
  for (int i = 0; i < absl::GetFlag(FLAGS_launches); ++i) {
    Launched p = Launch(plugin);
    plugin_times.push_back(p.to_handshake);
    Stop(p, true);
    // Without a stripped executable the list of its times stays empty, and that also leaves its
    // row out of the table below.
    if (!stripped.empty()) {
      Launched q = Launch(stripped);
      stripped_times.push_back(q.to_handshake);
      Stop(q, true);
    }
    Launched s = Launch(server);
    server_times.push_back(s.to_handshake);
    Stop(s, false);
  }

  // Memory: idle after one health check, then at its peak under load.
  struct Memory {
    // In KiB, as StatusKiB returns them. The last one is filled in for the plug-in alone; the
    // table leaves the minimal server's cell blank there.
    int64_t idle = 0, loaded = 0, after = 0;
  } plugin_memory, server_memory;
  {
    Launched p = Launch(plugin);
    HealthCheck(p.host->channel());
    absl::SleepFor(absl::Milliseconds(300));
    plugin_memory.idle = bench::StatusKiB(p.host->process().pid(), "VmRSS:");
    const tavrin::Config heavy = DatabaseConfig(absl::GetFlag(FLAGS_heavy_user));
    auto stub = v1::DezerOzazProvider::NewStub(p.host->channel());
    // Whole listings, so that every one holds a window read ahead.
    plugin_memory.loaded = PeakUnderLoad(p.host->process().pid(), kConcurrentListings, [&] {
      // Each call of this lambda has its own token, so the 16 workers page through separate
      // listings while sharing one stub, which gRPC allows. The empty first token starts a
      // listing, and the empty one in the last response ends it.
      std::string token;
      do {
        grpc::ClientContext call;
        call.set_deadline(absl::ToChronoTime(absl::Now() + absl::Seconds(120)));
        v1::DezerOzazListRemoteStateResponse response;
        grpc::Status status = stub->ListRemoteState(&call, ListingRequest(heavy, token), &response);
        if (!status.ok() || response.has_fault()) Fail("listing under load failed");
        token = response.next_page_token();
      } while (!token.empty());
    });
    // Past the read-ahead's idle time: whatever windows remain are dropped.
    absl::SleepFor(absl::GetFlag(FLAGS_idle_wait));
    // Has to be read before Stop: once the process is gone its status file is too, and StatusKiB
    // would return 0.
    plugin_memory.after = bench::StatusKiB(p.host->process().pid(), "VmRSS:");
    Stop(p, true);
  }
  {
    Launched s = Launch(server);
    HealthCheck(s.host->channel());
    absl::SleepFor(absl::Milliseconds(300));
    server_memory.idle = bench::StatusKiB(s.host->process().pid(), "VmRSS:");
    server_memory.loaded = PeakUnderLoad(s.host->process().pid(), kConcurrentListings,
                                         [&] { HealthCheck(s.host->channel()); });
    Stop(s, false);
  }

  // With the default of 20 launches the count is even, so the median is the mean of the 10th and
  // 11th fastest.
  const absl::Duration plugin_launch = Median(plugin_times);
  const absl::Duration server_launch = Median(server_times);
  std::printf("\n== Launch and memory: the plug-in against a minimal gRPC health server\n");
  std::printf("%-44s %12s %12s %7s\n", "", "plug-in", "minimal", "ratio");
  std::printf(
      "%-44s %12s %12s %7.2f   goal < 50 ms: %s\n",
      absl::StrFormat("launch to handshake line, median of %d", plugin_times.size()).c_str(),
      Ms(plugin_launch).c_str(), Ms(server_launch).c_str(),
      absl::FDivDuration(plugin_launch, server_launch),
      Verdict(plugin_launch < absl::Milliseconds(50)).c_str());
  if (!stripped_times.empty()) {
    const absl::Duration t = Median(stripped_times);
    std::printf("%-44s %12s %12s %7.2f   goal < 50 ms: %s\n",
                "  the same without debug information", Ms(t).c_str(), Ms(server_launch).c_str(),
                absl::FDivDuration(t, server_launch), Verdict(t < absl::Milliseconds(50)).c_str());
  }
  // The goal is tested in KiB and is strict: 32 MiB is 32768 KiB, so exactly that much counts as
  // MISSED although it prints as 32.0 MiB.
  std::printf("%-44s %12s %12s %7.2f   goal < 32 MiB: %s\n", "resident memory, idle",
              MiB(plugin_memory.idle).c_str(), MiB(server_memory.idle).c_str(),
              static_cast<double>(plugin_memory.idle) / static_cast<double>(server_memory.idle),
              Verdict(plugin_memory.idle < 32 * 1024).c_str());
  std::printf(
      "%-44s %12s %12s %7.2f\n",
      absl::StrFormat("resident memory, peak under %d concurrent calls", kConcurrentListings)
          .c_str(),
      MiB(plugin_memory.loaded).c_str(), MiB(server_memory.loaded).c_str(),
      static_cast<double>(plugin_memory.loaded) / static_cast<double>(server_memory.loaded));
  std::printf("%-44s %12s %12s %7s   goal < 32 MiB: %s\n",
              absl::StrFormat("resident memory, idle %s after them",
                              absl::FormatDuration(absl::GetFlag(FLAGS_idle_wait)))
                  .c_str(),
              MiB(plugin_memory.after).c_str(), "", "",
              Verdict(plugin_memory.after < 32 * 1024).c_str());
  std::printf(
      "(the plug-in's calls are whole listings of the heavy user, the minimal\n"
      " server's are health checks)\n");
}

int Main(int argc, char** argv) {
  absl::ParseCommandLine(argc, argv);
  // Each figure shows as soon as it is measured, also through a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::ifstream loadavg("/proc/loadavg");
  std::string load1, load5;
  // Takes the first two fields, the averages over 1 and 5 minutes. If the file cannot be read the
  // strings stay empty and the run goes on.
  loadavg >> load1 >> load5;
  std::printf("%u processors; load average %s (1 min), %s (5 min) at the start\n",
              std::thread::hardware_concurrency(), load1.c_str(), load5.c_str());
  const std::string sections = absl::GetFlag(FLAGS_sections);
  // Compares whole names, so a blank after a comma keeps a section from matching, and an unknown
  // name is passed over. The order in the flag has no effect: "launch,page" still runs the page
  // section first.
  const auto wants = [&sections](absl::string_view name) {
    for (absl::string_view s : absl::StrSplit(sections, ',')) {
      if (s == name) return true;
    }
    return false;
  };
  // The block ends the shared plug-in before the launch section begins; otherwise its process
  // would still be running beside the launches being timed.
  if (wants("page") || wants("import")) {
    Plugin plugin(absl::GetFlag(FLAGS_plugin));
    if (wants("page")) PageSection(plugin, DatabaseConfig(absl::GetFlag(FLAGS_heavy_user)));
    if (wants("import")) ImportSection(plugin);
  }
  if (wants("launch")) LaunchSection();
  return 0;
}

}  // namespace
}  // namespace corvane::bench

int main(int argc, char** argv) { return corvane::bench::Main(argc, argv); }
