#include "internal/provider/read_ahead_cache.h"

#include <malloc.h>

#include <algorithm>
#include <iterator>
#include <utility>

#include "internal/tavrin/store.h"
#include "pkg/errors/errors.h"
#include "pkg/posix/thread.h"

namespace corvane::provider {
namespace {

// How often a request waiting for another's read looks at its own deadline
// and cancellation.
constexpr absl::Duration kWaitSlice = absl::Milliseconds(20);

}  // namespace

size_t ReadAheadCache::Overhead(absl::string_view after) {
  // The window, its key in the map and in the list, a list node's links,
  // and its resume key.
  return sizeof(Window) + 2 * sizeof(ListingKey) + 2 * sizeof(void*) + after.size() + 1;
}

ReadAheadCache::ReadAheadCache(Options options) : options_(std::move(options)) {
  if (options_.sweep_every <= absl::ZeroDuration()) return;
  absl::StatusOr<std::thread> sweeper =
      posix::StartThread("read-ahead sweeper", [this] { Sweep(); });
  // No thread to spare: idle windows are then dropped by the next request.
  if (sweeper.ok()) sweeper_ = *std::move(sweeper);
}

ReadAheadCache::~ReadAheadCache() {
  {
    absl::MutexLock lock(&mu_);
    stopping_ = true;
  }
  wake_.Signal();
  if (sweeper_.joinable()) sweeper_.join();
}

absl::StatusOr<std::vector<tavrin::RemoteWatch>> ReadAheadCache::Page(
    const ListingKey& key, absl::string_view after, int rows, const tavrin::CallContext& ctx,
    Reader read) {
  const size_t want = static_cast<size_t>(std::max(rows, 1));
  tavrin::WindowLimits limits{.limit = static_cast<int>(want), .min_rows = static_cast<int>(want)};
  size_t reserved = 0;
  {
    absl::MutexLock lock(&mu_);
    DropIdleLocked();
    // A first page always reads, so that its faults are the database's; it
    // has nothing to gain from another read in flight (the host's first
    // pages of one profile that start in the same microsecond share their
    // cutoff and so their key), so it never waits for one.
    while (!after.empty()) {
      if (auto page = Serve(key, after, want)) return *std::move(page);
      if (!reading_.contains(key)) break;
      // Another request reads this listing (a retried page, say): its window
      // may hold this page too.
      const absl::Time now = absl::Now();
      if (ctx.IsCancelled()) {
        return errors::New("cancelled while waiting for the listing's read",
                           absl::StatusCode::kCancelled);
      }
      if (now >= ctx.deadline) {
        return errors::New("deadline passed while waiting for the listing's read",
                           absl::StatusCode::kDeadlineExceeded);
      }
      read_done_.WaitWithTimeout(&mu_, std::min(kWaitSlice, ctx.deadline - now));
    }
    ++reading_[key];
    reserved = Reserve();
    if (reserved > Overhead(after)) {
      auto window = windows_.find(key);
      const int64_t grown = window == windows_.end()
                                ? options_.first_window
                                : std::min<int64_t>(int64_t{kGrowth} * window->second.read_limit,
                                                    options_.max_window);
      limits.limit = static_cast<int>(
          std::clamp<int64_t>(std::max<int64_t>(grown, rows), 1, tavrin::kMaxWindowLimit));
      limits.max_bytes = reserved - Overhead(after);
      limits.rest_within = options_.rest_wait;
    } else {
      // Reads in flight hold all the room there is: the page alone, which
      // its row count and the title bound keep small.
      reserved_ -= reserved;
      reserved = 0;
    }
  }
  absl::StatusOr<tavrin::WatchedRows> read_rows = read(limits);
  absl::MutexLock lock(&mu_);
  if (auto read_in_flight = reading_.find(key); --read_in_flight->second == 0) {
    reading_.erase(read_in_flight);
  }
  reserved_ -= reserved;
  read_done_.SignalAll();
  if (!read_rows.ok()) return read_rows.status();
  const std::vector<tavrin::RemoteWatch>& got = read_rows->rows;
  std::vector<tavrin::RemoteWatch> page(got.begin(), got.begin() + std::min(want, got.size()));
  if (reserved > 0) {
    Keep(key, after, want, limits.limit, *std::move(read_rows));
  } else {
    dropped_ = true;
  }
  return page;
}

size_t ReadAheadCache::Reserve() {
  const size_t budget = std::min(options_.read_bytes, options_.max_bytes);
  while (!lru_.empty() && bytes_ + reserved_ + budget > options_.max_bytes) Drop(lru_.back());
  const size_t room = options_.max_bytes - std::min(options_.max_bytes, bytes_ + reserved_);
  const size_t taken = std::min(budget, room);
  reserved_ += taken;
  return taken;
}

std::optional<std::vector<tavrin::RemoteWatch>> ReadAheadCache::Serve(const ListingKey& key,
                                                                      absl::string_view after,
                                                                      size_t want) {
  auto found = windows_.find(key);
  if (found == windows_.end()) return std::nullopt;
  Window& w = found->second;
  // The keys are in the database's order, which need not be byte order:
  // look where the last page ended first, then everywhere.
  size_t start;
  if (after == w.after) {
    start = 0;
  } else if (w.next > 0 && w.next <= w.rows.size() && w.rows[w.next - 1].ProviderItemKey == after) {
    start = w.next;
  } else {
    auto at = std::find_if(w.rows.begin(), w.rows.end(), [after](const tavrin::RemoteWatch& r) {
      return r.ProviderItemKey == after;
    });
    if (at == w.rows.end()) return std::nullopt;
    start = static_cast<size_t>(at - w.rows.begin()) + 1;
  }
  const size_t available = w.rows.size() - start;
  if (available < want && !w.complete) return std::nullopt;
  std::vector<tavrin::RemoteWatch> page(w.rows.begin() + start,
                                        w.rows.begin() + start + std::min(available, want));
  // The page's items are all but its extra row.
  if (w.complete && start + want - 1 >= w.rows.size()) {
    Drop(key);  // its last row has been served
  } else {
    w.next = start + want - 1;
    w.last_used = options_.now();
    lru_.splice(lru_.begin(), lru_, w.lru);
  }
  return page;
}

void ReadAheadCache::Keep(const ListingKey& key, absl::string_view after, size_t want,
                          int read_limit, tavrin::WatchedRows read) {
  if (windows_.contains(key)) Drop(key);
  // Nothing beyond this page's items: the listing ends here.
  if (read.rows.size() < want) return;
  Window w;
  w.after = std::string(after);
  // A read cut short at its budget says nothing of where the listing ends.
  w.complete = !read.cut_short && read.rows.size() < static_cast<size_t>(read_limit);
  w.read_limit = read_limit;
  w.next = want - 1;
  w.last_used = options_.now();
  w.bytes = Overhead(after);
  for (const tavrin::RemoteWatch& row : read.rows) w.bytes += tavrin::MemoryBytes(row);
  w.rows = std::move(read.rows);
  while (!lru_.empty() && bytes_ + reserved_ + w.bytes > options_.max_bytes) Drop(lru_.back());
  if (bytes_ + reserved_ + w.bytes > options_.max_bytes) {
    dropped_ = true;
    return;
  }
  bytes_ += w.bytes;
  lru_.push_front(key);
  w.lru = lru_.begin();
  windows_.emplace(key, std::move(w));
}

void ReadAheadCache::Drop(const ListingKey& key) {
  auto found = windows_.find(key);
  if (found == windows_.end()) return;
  bytes_ -= found->second.bytes;
  lru_.erase(found->second.lru);
  windows_.erase(found);
  dropped_ = true;
}

void ReadAheadCache::DropIdleLocked() {
  const absl::Time now = options_.now();
  while (!lru_.empty()) {
    auto last = windows_.find(lru_.back());
    if (now - last->second.last_used < options_.idle) break;
    Drop(lru_.back());
  }
}

void ReadAheadCache::DropIdle() {
  absl::MutexLock lock(&mu_);
  DropIdleLocked();
}

size_t ReadAheadCache::windows() const {
  absl::MutexLock lock(&mu_);
  return windows_.size();
}

size_t ReadAheadCache::bytes() const {
  absl::MutexLock lock(&mu_);
  return bytes_;
}

size_t ReadAheadCache::reserved() const {
  absl::MutexLock lock(&mu_);
  return reserved_;
}

void ReadAheadCache::Sweep() {
  mu_.Lock();
  while (!stopping_) {
    wake_.WaitWithTimeout(&mu_, options_.sweep_every);
    if (stopping_) break;
    DropIdleLocked();
    if (dropped_) {
      dropped_ = false;
      mu_.Unlock();
      // Rows are many small blocks spread over the allocator's arenas; hand
      // the pages they freed back rather than keep them resident.
      malloc_trim(0);
      mu_.Lock();
    }
  }
  mu_.Unlock();
}

}  // namespace corvane::provider
