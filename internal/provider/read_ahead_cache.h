// Rows read ahead of the pages of watched-state listings, so that the pages
// after the first come from memory instead of one statement each over the
// user's whole history.
//
// A window is what the page statement returns for one listing (ListingKey)
// after one resume key, with a limit larger than a page. A page whose resume
// key is the window's own or one of its keys, and whose rows the window holds
// to the end (or to the end of the listing), is served from the window. Every
// other page, and every first page, goes to the database through the
// caller's reader, and what that read brings beyond the page becomes the
// listing's window. Reads for a listing grow, each kGrowth times the last up
// to a cap, so that a short history costs one small read and a long one a
// few large ones.
//
// Bounds: rows per read (Options), and bytes: every read ahead reserves its
// byte budget before it starts and stops there, and the windows together
// with the budgets of the reads in flight never exceed `max_bytes` (least
// recently used windows are dropped first to make room; when reads in flight
// hold all of it, a page is read alone, without reading ahead). And time:
// once a read has the page's rows, the rest of its window may keep the page
// waiting `rest_wait` at most, after which the page is answered with what
// came (a slow or lossy link costs the read ahead, never the page); a
// window is dropped once its last row has been served as an item, or when
// it was not used for the idle time (a thread of the cache's own looks every
// `sweep_every`; the destructor stops and joins it). Memory given back by
// dropped windows is returned to the system.
//
// Thread-safe. Concurrent requests for a later page of one listing wait for
// its read in flight rather than running the statement again (first pages
// always read), and the reader runs without the cache's lock held.
#ifndef CORVANE_INTERNAL_PROVIDER_READ_AHEAD_CACHE_H_
#define CORVANE_INTERNAL_PROVIDER_READ_AHEAD_CACHE_H_

#include <cstddef>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/functional/function_ref.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "internal/provider/listing_key.h"
#include "internal/tavrin/call_context.h"
#include "internal/tavrin/remote.h"
#include "internal/tavrin/store.h"

namespace corvane::provider {

class ReadAheadCache {
 public:
  static constexpr int kGrowth = 8;

  struct Options {
    // Rows of a listing's first read, and the most rows of any read (never
    // fewer than the page needs); each read is kGrowth times the last. The
    // statement costs about the same for 101 rows as for 100,000 (it
    // aggregates the whole history first), so reads are large. The first
    // is 4,096 rows (about 1 MiB, some 30 ms of reading on top of the
    // statement), so that a first page costs little more than without
    // reading ahead and a listing abandoned after it holds little; the next
    // are 32,768 (about 8 MiB). A 36,000-item history takes 2 statements, a
    // 90,000-item one 4.
    int first_window = 4096;
    int max_window = 32768;
    // All windows and the reads in flight together.
    size_t max_bytes = size_t{64} << 20;
    // What one read may bring in: 8 of them, as many as one server's share
    // of connections, fill `max_bytes`. A 32,768-row read of ordinary rows takes
    // about 8 MiB; rows of long titles stop sooner.
    size_t read_bytes = size_t{8} << 20;
    // How long a read waits for the rows beyond the page once the page's own
    // are in (and never more than half the time the call has left then):
    // what a read ahead may add to the page it serves. A 32,768-row read
    // takes some 250 ms on a local network; on a slow or lossy link the read
    // stops sooner, and what it has by then is the window.
    absl::Duration rest_wait = absl::Seconds(1);
    // A window unused this long is dropped.
    absl::Duration idle = absl::Minutes(1);
    // How often the cache's thread looks for idle windows; zero: no thread
    // (tests call DropIdle).
    absl::Duration sweep_every = absl::Seconds(10);
    std::function<absl::Time()> now = [] { return absl::Now(); };
  };

  // Reads the listing after the resume key within the limits, as the
  // store's WatchedWindow does.
  using Reader =
      absl::FunctionRef<absl::StatusOr<tavrin::WatchedRows>(const tavrin::WindowLimits& limits)>;

  explicit ReadAheadCache(Options options);
  ~ReadAheadCache();
  ReadAheadCache(const ReadAheadCache&) = delete;
  ReadAheadCache& operator=(const ReadAheadCache&) = delete;

  // What the page statement gives for `after` (empty: the first page) with
  // the limit `rows` (the page's items and one more): from a window when one
  // holds them, otherwise from `read`. A failed read is returned as it is.
  // Waiting for another request's read of the same listing ends with the
  // caller's deadline or cancellation (kDeadlineExceeded, kCancelled).
  absl::StatusOr<std::vector<tavrin::RemoteWatch>> Page(const ListingKey& key,
                                                        absl::string_view after, int rows,
                                                        const tavrin::CallContext& ctx,
                                                        Reader read);

  // Drops the windows unused for the idle time.
  void DropIdle() ABSL_LOCKS_EXCLUDED(mu_);

  // Windows held, their bytes, and the byte budgets of the reads in flight,
  // for tests and benchmarks.
  size_t windows() const ABSL_LOCKS_EXCLUDED(mu_);
  size_t bytes() const ABSL_LOCKS_EXCLUDED(mu_);
  size_t reserved() const ABSL_LOCKS_EXCLUDED(mu_);

 private:
  struct Window {
    std::string after;  // the resume key the read started after
    std::vector<tavrin::RemoteWatch> rows;
    bool complete = false;  // the listing ends with the last row
    int read_limit = 0;     // the read's limit; the next read grows from it
    size_t next = 0;        // where the next page is likely to start
    size_t bytes = 0;
    absl::Time last_used;
    std::list<ListingKey>::iterator lru;  // in lru_
  };

  // The page from the listing's window, when it holds all of it.
  std::optional<std::vector<tavrin::RemoteWatch>> Serve(const ListingKey& key,
                                                        absl::string_view after, size_t rows)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // What a window costs besides its rows.
  static size_t Overhead(absl::string_view after);
  // Room for a read ahead of the listing's page: its byte budget, taken
  // from `max_bytes`; zero when there is none to spare.
  size_t Reserve() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Keeps what a read brought beyond the page as the listing's window.
  void Keep(const ListingKey& key, absl::string_view after, size_t rows, int read_limit,
            tavrin::WatchedRows read) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void Drop(const ListingKey& key) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void DropIdleLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void Sweep();

  const Options options_;
  mutable absl::Mutex mu_;
  absl::flat_hash_map<ListingKey, Window> windows_ ABSL_GUARDED_BY(mu_);
  std::list<ListingKey> lru_ ABSL_GUARDED_BY(mu_);                     // most recently used first
  size_t bytes_ ABSL_GUARDED_BY(mu_) = 0;                              // of the windows
  size_t reserved_ ABSL_GUARDED_BY(mu_) = 0;                           // by the reads in flight
  absl::flat_hash_map<ListingKey, int> reading_ ABSL_GUARDED_BY(mu_);  // reads in flight
  bool dropped_ ABSL_GUARDED_BY(mu_) = false;                          // memory to give back
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  absl::CondVar wake_;       // the sweeper: stop
  absl::CondVar read_done_;  // a read in flight ended
  std::thread sweeper_;      // started last, joined first
};

}  // namespace corvane::provider

#endif  // CORVANE_INTERNAL_PROVIDER_READ_AHEAD_CACHE_H_
