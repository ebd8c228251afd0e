// Listings of rows with very long titles through the real plug-in, launched
// as the media server launches it: the largest response the host receives,
// calls the host's default 4 MiB receive limit refused, and the plug-in's
// peak resident memory while several such listings run at once.
//
//   scripts/with-postgres build/bench/wide_rows_bench
//       --plugin=build/corvane-tavrin-plugin --items=2000 --title_bytes=65536
//
// The tracker database is a throwaway one on the server of
// scripts/with-postgres (PGTEST_*), its title column widened to text; it is
// dropped at the end.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/client_context.h>

#include "absl/flags/flag.h"
#include "absl/flags/parse.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "bench/bench_support.h"
#include "corvane/plugin/v1/watch_sync_provider.grpc.pb.h"
#include "internal/provider/testing/provider_test_server.h"
#include "internal/tavrin/testing/testdb.h"
#include "pkg/pluginhost/host.h"

// Run seeds one user's completed movies with SQL, starts the plug-in, and then has several threads
// page through the same user's list over a single shared stub. Each thread runs ListAll, which
// adds what it sees to one mutex-guarded Totals. Run joins the threads of a round before starting
// the next, and prints the tallies after the last. The plug-in's peak memory must be read while
// its process still runs, so that comes before the shutdown.
ABSL_FLAG(std::string, plugin, "build/corvane-tavrin-plugin", "the plug-in executable");
ABSL_FLAG(int, items, 2000, "watched movies of the user");
ABSL_FLAG(int, title_bytes, 64 << 10, "bytes of every title");
ABSL_FLAG(int, character_bytes, 2, "bytes of each character of the titles: 1, 2, 3 or 4");
ABSL_FLAG(int, listings, 8, "whole listings run at once");
ABSL_FLAG(int, rounds, 2, "times the listings are run");

namespace corvane {
namespace {

namespace pb = corvane::plugin::v1;

constexpr char kProgram[] = "wide_rows_bench";

// Being noreturn, it lets callers dereference a StatusOr right after the check that calls it.
[[noreturn]] void Fail(const std::string& what, const absl::Status& status) {
  bench::Fail(kProgram, what, status);
}

// Shared by the threads of every round and never reset between rounds, so the printed figures are
// sums over the whole run, and largest_response is the maximum over it.
struct Totals {
  absl::Mutex mu;
  size_t largest_response ABSL_GUARDED_BY(mu) = 0;
  int pages ABSL_GUARDED_BY(mu) = 0;
  int items ABSL_GUARDED_BY(mu) = 0;
  int refused ABSL_GUARDED_BY(mu) = 0;  // RESOURCE_EXHAUSTED
  int failed ABSL_GUARDED_BY(mu) = 0;   // any other error or fault
};

// One whole listing, page by page, as the host pages it.
void ListAll(pb::DezerOzazProvider::Stub& stub, const pb::DezerOzazAuthenticatedContext& profile,
             Totals& totals) {
  std::string token;
  // The first request carries an empty token, and an empty next token ends the listing. The bound
  // keeps a token that never becomes empty from looping forever.
  for (int page = 0; page < 100000; ++page) {
    // A ClientContext serves one call only, so each page gets a new one, and with it a fresh
    // two-minute deadline.
    grpc::ClientContext context;
    context.set_deadline(absl::ToChronoTime(absl::Now() + absl::Minutes(2)));
    pb::DezerOzazListRemoteStateRequest request;
    *request.mutable_context() = profile;
    request.set_page_token(token);
    pb::DezerOzazListRemoteStateResponse response;
    grpc::Status status = stub.ListRemoteState(&context, request, &response);
    // Taken only after the call returns and released at the end of the iteration, so the threads'
    // calls overlap and only the counting is serialized.
    absl::MutexLock lock(&totals.mu);
    if (!status.ok() || response.has_fault()) {
      // A fault inside an OK response has the code OK, so it counts as failed. Either way the
      // listing stops here, and its remaining pages are never requested.
      ++(status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED ? totals.refused
                                                                     : totals.failed);
      return;
    }
    ++totals.pages;
    totals.items += response.items_size();
    // Only pages that arrived are measured; a refused one adds to the refused count but leaves no
    // size here.
    totals.largest_response = std::max(totals.largest_response, response.ByteSizeLong());
    if (response.next_page_token().empty()) return;
    token = response.next_page_token();
  }
}

void Run() {
  absl::StatusOr<std::unique_ptr<tavrin::testing::TestDatabase>> db =
      tavrin::testing::TestDatabase::Create();
  if (!db.ok()) Fail("create the tracker database", db.status());
  const int items = absl::GetFlag(FLAGS_items);
  // The clamp keeps the divisor below from being zero and the index into kCharacters within 0 to
  // 3.
  const int character_bytes = std::clamp(absl::GetFlag(FLAGS_character_bytes), 1, 4);
  const char* const kCharacters[] = {"x", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
  // repeat() counts characters, not bytes. With the defaults, 65536 / 2 gives 32768 characters;
  // with 3-byte characters it gives 21845, so titles hold 65535 bytes, one less than the flag
  // asks.
  const int title_chars = absl::GetFlag(FLAGS_title_bytes) / character_bytes;
  // The order matters: app_movie is filled from a cross join of app_item and app_user, so both
  // must have their rows first. With a single user the join yields exactly one movie per item.
  for (const std::string& sql : std::vector<std::string>{
           "ALTER TABLE app_item ALTER COLUMN title TYPE text",
           "INSERT INTO app_user (username) VALUES ('wide')",
           absl::StrCat("INSERT INTO app_item (media_id, source, media_type, title) "
                        "SELECT g::text, 'tmdb', 'movie', repeat('",
                        kCharacters[character_bytes - 1], "', ", title_chars,
                        ") FROM generate_series(1, ", items, ") g"),
           "INSERT INTO app_movie (item_id, user_id, status, end_date, created_at) "
           "SELECT i.id, u.id, 'Completed', now(), '2024-01-01' FROM app_item i, app_user u"}) {
    if (absl::Status s = (*db)->Exec(sql); !s.ok()) Fail("seed", s);
  }
  absl::StatusOr<tavrin::testing::Rows> user = (*db)->Query("SELECT id FROM app_user");
  int64_t user_id = 0;
  if (!user.ok() || user->empty() || !(*user)[0][0] ||
      !absl::SimpleAtoi(*(*user)[0][0], &user_id)) {
    // When the query succeeded but gave no usable id, its status is OK, so an error is made up to
    // report.
    Fail("read the user", user.ok() ? absl::InternalError("no user") : user.status());
  }
  const pb::DezerOzazAuthenticatedContext profile =
      provider::testing::ProfileFor((*db)->ReadOnlyConfig(user_id));

  std::unique_ptr<pluginhost::PluginHost> host =
      bench::LaunchPlugin(kProgram, absl::GetFlag(FLAGS_plugin));
  // The host's channel, with gRPC's default receive limit.
  std::unique_ptr<pb::DezerOzazProvider::Stub> stub =
      pb::DezerOzazProvider::NewStub(host->channel());

  Totals totals;
  const int listings = absl::GetFlag(FLAGS_listings);
  const absl::Time start = absl::Now();
  for (int round = 0; round < absl::GetFlag(FLAGS_rounds); ++round) {
    std::vector<std::thread> threads;
    for (int i = 0; i < listings; ++i) {
      // The captures are references to locals of Run, which is sound because every thread is
      // joined before the round ends.
      threads.emplace_back([&] { ListAll(*stub, profile, totals); });
    }
    for (std::thread& thread : threads) thread.join();
  }
  const absl::Duration took = absl::Now() - start;
  // VmHWM is the process's high-water mark, so one reading after the last round covers all of
  // them.
  const int64_t peak = bench::StatusKiB(host->process().pid(), "VmHWM:");
  (void)host->Shutdown();

  // No listing thread is left by now; the lock satisfies the GUARDED_BY annotations on the fields
  // read below.
  absl::MutexLock lock(&totals.mu);
  std::printf(
      "%d items, titles of %d bytes in characters of %d; %d rounds of %d listings at once\n", items,
      absl::GetFlag(FLAGS_title_bytes), character_bytes, absl::GetFlag(FLAGS_rounds), listings);
  // The defaults give 2 * 8 = 16 listings and 32000 items in full; fewer received means some
  // listings stopped early.
  std::printf("  pages received          %d (%d items; %d listed in full would be %d)\n",
              totals.pages, totals.items, absl::GetFlag(FLAGS_rounds) * listings,
              absl::GetFlag(FLAGS_rounds) * listings * items);
  std::printf("  refused by the 4 MiB limit  %d\n", totals.refused);
  std::printf("  other failures          %d\n", totals.failed);
  std::printf("  largest response        %.2f MiB\n",
              static_cast<double>(totals.largest_response) / (1 << 20));
  std::printf("  plug-in peak RSS        %.1f MiB\n", static_cast<double>(peak) / 1024);
  std::printf("  time                    %.1f s\n", absl::ToDoubleSeconds(took));
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  absl::ParseCommandLine(argc, argv);
  corvane::Run();
  return 0;
}
