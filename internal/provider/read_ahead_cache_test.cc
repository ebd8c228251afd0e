#include "internal/provider/read_ahead_cache.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "gtest/gtest.h"

namespace corvane::provider {
namespace {

// A listing of `size` items with keys k0000, k0001, ... and the reads made of
// it, as the store would answer them, byte budget included.
class FakeListing {
 public:
  explicit FakeListing(int size, size_t title_size = 40) : size_(size), title_(title_size, 't') {}

  tavrin::WatchedRows Read(absl::string_view after, const tavrin::WindowLimits& limits) {
    ++read_count;
    {
      // Listings read on several threads at once.
      absl::MutexLock lock(&mu_);
      limits_.push_back(limits.limit);
    }
    tavrin::WatchedRows read;
    size_t bytes = 0;
    for (int i = 0; i < size_ && static_cast<int>(read.rows.size()) < limits.limit; ++i) {
      std::string key = Key(i);
      if (key <= after) continue;
      tavrin::RemoteWatch row{.ProviderItemKey = key, .Title = title_};
      if (static_cast<int>(read.rows.size()) >= limits.min_rows &&
          bytes + tavrin::MemoryBytes(row) > limits.max_bytes) {
        read.cut_short = true;
        break;
      }
      bytes += tavrin::MemoryBytes(row);
      read.rows.push_back(std::move(row));
    }
    return read;
  }

  // The page statement's answer: up to `rows` rows after `after`.
  std::vector<tavrin::RemoteWatch> Truth(absl::string_view after, int rows) {
    return FakeListing(size_, title_.size()).Read(after, {.limit = rows}).rows;
  }

  static std::string Key(int i) { return absl::StrFormat("k%04d", i); }

  std::vector<int> limits() const {
    absl::MutexLock lock(&mu_);
    return limits_;
  }

  std::atomic<int> read_count{0};

 private:
  int size_;
  std::string title_;
  mutable absl::Mutex mu_;
  std::vector<int> limits_ ABSL_GUARDED_BY(mu_);
};

ListingKey KeyOf(int64_t user) {
  ListingKey key;
  key.user_id = user;
  key.cutoff_micros = 1;
  return key;
}

class ReadAheadCacheTest : public ::testing::Test {
 protected:
  ReadAheadCache::Options Options() {
    ReadAheadCache::Options options;
    options.first_window = 4;
    options.max_window = 16;
    // Zero starts no sweeper thread; idle windows then go only through DropIdle or at the start of
    // a Page call.
    options.sweep_every = absl::ZeroDuration();
    options.now = [this] { return now_; };
    return options;
  }

  // The page after `after` of `items` items, through the cache.
  std::vector<tavrin::RemoteWatch> Page(ReadAheadCache& cache, FakeListing& listing, int64_t user,
                                        const std::string& after, int items) {
    absl::StatusOr<std::vector<tavrin::RemoteWatch>> page =
        cache.Page(KeyOf(user), after, items + 1, tavrin::CallContext{},
                   [&](const tavrin::WindowLimits& limits) { return listing.Read(after, limits); });
    EXPECT_TRUE(page.ok()) << page.status();
    return page.value_or(std::vector<tavrin::RemoteWatch>());
  }

  // Every page of the listing in turn; checks each against the fake's own.
  void ListAll(ReadAheadCache& cache, FakeListing& listing, int64_t user, int items) {
    std::string after;
    for (;;) {
      std::vector<tavrin::RemoteWatch> page = Page(cache, listing, user, after, items);
      EXPECT_EQ(page, listing.Truth(after, items + 1));
      if (static_cast<int>(page.size()) <= items) return;
      after = page[items - 1].ProviderItemKey;
    }
  }

  absl::Time now_ = absl::UnixEpoch();
  int size_of_ = 0;
};

TEST_F(ReadAheadCacheTest, ReadsGrowUpToTheCapAndTheEndDropsTheWindow) {
  ReadAheadCache cache(Options());
  size_of_ = 50;
  FakeListing listing(size_of_);
  ListAll(cache, listing, 1, 2);
  // Pages of two items and their extra row: 4 rows, then 8 times as many
  // but at most 16.
  EXPECT_EQ(listing.limits(), (std::vector<int>{4, 16, 16, 16, 16}));
  EXPECT_EQ(cache.windows(), 0u);
  EXPECT_EQ(cache.bytes(), 0u);
}

TEST_F(ReadAheadCacheTest, IdleWindowsAndTheLeastRecentlyUsedBeyondTheBoundAreDropped) {
  size_of_ = 50;
  FakeListing listing(size_of_);
  {
    ReadAheadCache cache(Options());
    Page(cache, listing, 1, "", 1);
    Page(cache, listing, 2, "", 1);
    EXPECT_EQ(cache.windows(), 2u);
    now_ += absl::Seconds(30);
    Page(cache, listing, 1, FakeListing::Key(0), 1);  // from memory: no read
    EXPECT_EQ(listing.read_count, 2);
    now_ += absl::Seconds(30);
    cache.DropIdle();
    EXPECT_EQ(cache.windows(), 1u);  // listing 2 was idle for a minute
    now_ += absl::Seconds(30);
    cache.DropIdle();
    EXPECT_EQ(cache.windows(), 0u);
    EXPECT_EQ(cache.bytes(), 0u);
  }
  {
    // Room for one window: the older listing's goes, and its next page reads.
    ReadAheadCache::Options options = Options();
    ReadAheadCache probe(options);
    Page(probe, listing, 1, "", 1);
    options.max_bytes = probe.bytes() + probe.bytes() / 2;
    ReadAheadCache cache(options);
    Page(cache, listing, 1, "", 1);
    Page(cache, listing, 2, "", 1);
    EXPECT_EQ(cache.windows(), 1u);
    EXPECT_LE(cache.bytes(), options.max_bytes);
    const int reads = listing.read_count;
    Page(cache, listing, 2, FakeListing::Key(0), 1);
    EXPECT_EQ(listing.read_count, reads);
    Page(cache, listing, 1, FakeListing::Key(0), 1);
    EXPECT_EQ(listing.read_count, reads + 1);
  }
}

TEST_F(ReadAheadCacheTest, ConcurrentRequestsForOneListingShareOneRead) {
  ReadAheadCache::Options options = Options();
  options.first_window = 40;
  options.now = [] { return absl::Now(); };
  ReadAheadCache cache(options);
  size_of_ = 50;
  FakeListing listing(size_of_);
  std::vector<tavrin::RemoteWatch> want = listing.Truth("k0002", 4);
  absl::Notification release;
  std::vector<std::thread> threads;
  std::atomic<int> same{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      absl::StatusOr<std::vector<tavrin::RemoteWatch>> page = cache.Page(
          KeyOf(1), "k0002", 4, tavrin::CallContext{}, [&](const tavrin::WindowLimits& limits) {
            release.WaitForNotification();
            return listing.Read("k0002", limits);
          });
      if (page.ok() && *page == want) ++same;
    });
  }
  absl::SleepFor(absl::Milliseconds(50));
  release.Notify();
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(same, 8);
  EXPECT_EQ(listing.read_count, 1);
}

TEST_F(ReadAheadCacheTest, AWaitEndsWithTheCallersDeadline) {
  ReadAheadCache cache(Options());
  FakeListing listing(50);
  absl::Notification release, reading;
  std::thread reader([&] {
    (void)cache.Page(KeyOf(1), "k0002", 3, tavrin::CallContext{},
                     [&](const tavrin::WindowLimits& limits) {
                       reading.Notify();
                       release.WaitForNotification();
                       return listing.Read("k0002", limits);
                     });
  });
  reading.WaitForNotification();
  absl::StatusOr<std::vector<tavrin::RemoteWatch>> page =
      cache.Page(KeyOf(1), "k0002", 3, {.deadline = absl::Now() + absl::Milliseconds(50)},
                 [&](const tavrin::WindowLimits& limits) { return listing.Read("k0002", limits); });
  EXPECT_EQ(page.status().code(), absl::StatusCode::kDeadlineExceeded);
  release.Notify();
  reader.join();
  EXPECT_EQ(listing.read_count, 1);
}

// First pages of one listing (equal cutoffs) never wait for each other's
// read: each reaches the database at once, and the window left behind
// serves the next page.
TEST_F(ReadAheadCacheTest, ConcurrentFirstPagesOfOneListingEachReadAtOnce) {
  ReadAheadCache cache(Options());
  FakeListing listing(50);
  constexpr int kPages = 4;
  std::atomic<int> entered{0}, together{0};
  absl::Notification all_in;
  std::vector<std::thread> threads;
  std::atomic<int> pages_ok{0};
  for (int t = 0; t < kPages; ++t) {
    threads.emplace_back([&] {
      absl::StatusOr<std::vector<tavrin::RemoteWatch>> page = cache.Page(
          KeyOf(1), "", 3, tavrin::CallContext{}, [&](const tavrin::WindowLimits& limits) {
            if (++entered == kPages) all_in.Notify();
            if (all_in.WaitForNotificationWithTimeout(absl::Seconds(10))) ++together;
            return listing.Read("", limits);
          });
      if (page.ok() && *page == listing.Truth("", 3)) ++pages_ok;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(together, kPages) << "reads in flight at once";
  EXPECT_EQ(pages_ok, kPages);
  EXPECT_EQ(cache.reserved(), 0u);
  EXPECT_EQ(Page(cache, listing, 1, FakeListing::Key(1), 1), listing.Truth(FakeListing::Key(1), 2));
  EXPECT_EQ(listing.read_count, kPages);
}

// Rows of long titles: each read stops at its byte budget, and the listing
// still comes out whole, every row once, as a read cut short is no end.
TEST_F(ReadAheadCacheTest, ReadsStopAtTheirBudgetWithoutLosingRows) {
  ReadAheadCache::Options options = Options();
  options.first_window = 64;
  options.max_window = 512;
  options.read_bytes = 16 << 10;
  ReadAheadCache cache(options);
  size_of_ = 300;
  FakeListing listing(size_of_, 1000);
  ListAll(cache, listing, 1, 4);
  EXPECT_EQ(cache.windows(), 0u);
  EXPECT_EQ(cache.reserved(), 0u);
  // About 13 rows fit a budget: far more reads than the row limits ask for.
  EXPECT_GT(listing.read_count, 300 / 16);
}

// Many listings read at once: what their reads hold while in flight counts
// against the bound together with the windows kept, and a listing that
// finds no room left still gets its page.
TEST_F(ReadAheadCacheTest, ReadsInFlightCountAgainstTheBound) {
  ReadAheadCache::Options options = Options();
  options.first_window = 64;
  options.read_bytes = 16 << 10;
  options.max_bytes = 48 << 10;
  ReadAheadCache cache(options);
  constexpr int kListings = 8;
  FakeListing listing(100, 1000);
  const size_t page_bytes = 3 * tavrin::MemoryBytes(listing.Truth("", 1)[0]);

  std::atomic<size_t> in_flight{0}, peak{0};
  std::atomic<int> entered{0};
  absl::Notification all_in;
  std::vector<std::thread> threads;
  std::atomic<int> pages_ok{0};
  for (int t = 0; t < kListings; ++t) {
    threads.emplace_back([&, t] {
      absl::StatusOr<std::vector<tavrin::RemoteWatch>> page = cache.Page(
          KeyOf(t), "", 3, tavrin::CallContext{}, [&](const tavrin::WindowLimits& limits) {
            tavrin::WatchedRows read = listing.Read("", limits);
            size_t bytes = 0;
            for (const tavrin::RemoteWatch& row : read.rows) bytes += tavrin::MemoryBytes(row);
            const size_t now = in_flight += bytes;
            // Everything read ahead is held at once, windows kept included.
            size_t seen = peak;
            while (now + cache.bytes() > seen &&
                   !peak.compare_exchange_weak(seen, now + cache.bytes())) {
            }
            if (++entered == kListings) all_in.Notify();
            all_in.WaitForNotificationWithTimeout(absl::Seconds(10));
            in_flight -= bytes;
            return read;
          });
      if (page.ok() && *page == listing.Truth("", 3)) ++pages_ok;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(pages_ok, kListings);
  // The reads ahead fill the bound; the others read their page alone.
  EXPECT_LE(peak, options.max_bytes + kListings * page_bytes);
  EXPECT_LE(cache.bytes(), options.max_bytes);
  EXPECT_EQ(cache.reserved(), 0u);
  EXPECT_GE(cache.windows(), 2u);
}

}  // namespace
}  // namespace corvane::provider
