/*
 * Checks the read-ahead cache against a fake listing that records how many reads reach it and with
 * what limits, so a page served from memory shows as an unchanged count. The fixture makes the
 * windows tiny, replaces the clock by a field that a test advances, and turns the cache's own
 * thread off, so that growth and idle drops happen at known points. The last two tests use several
 * threads and hold one read open with a notification.
 */
#include "internal/provider/read_ahead_cache.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_format.h"
#include "absl/synchronization/notification.h"
#include "gtest/gtest.h"

namespace corvane::provider {
namespace {

// A listing of `size` items with keys k0000, k0001, ... and the reads made of
// it, as the store would answer them.
class FakeListing {
 public:
  explicit FakeListing(int size) : size_(size) {}

  absl::StatusOr<std::vector<tavrin::RemoteWatch>> Read(absl::string_view after, int limit) {
    ++reads_;
    limits_.push_back(limit);
    std::vector<tavrin::RemoteWatch> rows;
    for (int i = 0; i < size_ && static_cast<int>(rows.size()) < limit; ++i) {
      std::string key = Key(i);
      // Byte order works as the resume order because the keys are zero-padded: k0009 sorts before
      // k0010, and an empty `after` lets every key through. The long title gives each row heap
      // memory for the cache's byte count to include.
      if (key > after) rows.push_back({.ProviderItemKey = key, .Title = "a title long enough to leave the string"});
    }
    return rows;
  }

  static std::string Key(int i) { return absl::StrFormat("k%04d", i); }

  std::atomic<int> reads_{0};
  std::vector<int> limits_;

 private:
  int size_;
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
  std::vector<tavrin::RemoteWatch> Page(ReadAheadCache& cache, FakeListing& listing,
                                        int64_t user, const std::string& after, int items) {
    absl::StatusOr<std::vector<tavrin::RemoteWatch>> page =
        cache.Page(KeyOf(user), after, items + 1, tavrin::CallContext{},
                   [&](int limit) { return listing.Read(after, limit); });
    EXPECT_TRUE(page.ok()) << page.status();
    return page.value_or(std::vector<tavrin::RemoteWatch>());
  }

  // Every page of the listing in turn; checks each against the fake's own.
  void ListAll(ReadAheadCache& cache, FakeListing& listing, int64_t user, int items) {
    std::string after;
    for (;;) {
      std::vector<tavrin::RemoteWatch> page = Page(cache, listing, user, after, items);
      // A separate fake gives the expected rows, so its reads stay out of `listing`'s counts.
      // size_of_ must equal the size `listing` was made with.
      FakeListing truth(size_of_);
      EXPECT_EQ(page, truth.Read(after, items + 1).value());
      if (static_cast<int>(page.size()) <= items) return;
      // Resume after the last item, not after the extra row, which then opens the next page.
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
  // The first 4 rows serve one page: after k0001 two rows are left and three are needed. Each full
  // 16-row window then serves seven pages, or 14 items, so the later reads start at k0002, k0016,
  // k0030 and k0044. The last brings 6 rows, fewer than its limit, which marks the end.
  ListAll(cache, listing, 1, 2);
  // Pages of two items and their extra row: 4 rows, then 8 times as many
  // but at most 16.
  EXPECT_EQ(listing.limits_, (std::vector<int>{4, 16, 16, 16, 16}));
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
    EXPECT_EQ(listing.reads_, 2);
    now_ += absl::Seconds(30);
    // Listing 1 was last used at 30 s and listing 2 at 0 s, so at 60 s only the second has reached
    // the default idle minute.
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
    // One and a half windows: both listings' windows have the same size, so the second cannot fit
    // beside the first.
    options.max_bytes = probe.bytes() + probe.bytes() / 2;
    ReadAheadCache cache(options);
    Page(cache, listing, 1, "", 1);
    Page(cache, listing, 2, "", 1);
    EXPECT_EQ(cache.windows(), 1u);
    EXPECT_LE(cache.bytes(), options.max_bytes);
    const int reads = listing.reads_;
    Page(cache, listing, 2, FakeListing::Key(0), 1);
    EXPECT_EQ(listing.reads_, reads);
    Page(cache, listing, 1, FakeListing::Key(0), 1);
    EXPECT_EQ(listing.reads_, reads + 1);
  }
}

TEST_F(ReadAheadCacheTest, ConcurrentRequestsForOneListingShareOneRead) {
  ReadAheadCache::Options options = Options();
  options.first_window = 40;
  options.now = [] { return absl::Now(); };
  ReadAheadCache cache(options);
  size_of_ = 50;
  FakeListing listing(size_of_);
  std::vector<tavrin::RemoteWatch> want = FakeListing(size_of_).Read("k0002", 4).value();
  absl::Notification release;
  std::vector<std::thread> threads;
  std::atomic<int> same{0};
  // The resume key is not empty because a first page always reads. The one read brings k0003 to
  // k0042, and the other threads, whether waiting or late, match the window's own resume key and
  // take its first four rows.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      absl::StatusOr<std::vector<tavrin::RemoteWatch>> page =
          cache.Page(KeyOf(1), "k0002", 4, tavrin::CallContext{}, [&](int limit) {
            release.WaitForNotification();
            return listing.Read("k0002", limit);
          });
      if (page.ok() && *page == want) ++same;
    });
  }
  absl::SleepFor(absl::Milliseconds(50));
  release.Notify();
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(same, 8);
  EXPECT_EQ(listing.reads_, 1);
}

TEST_F(ReadAheadCacheTest, AWaitEndsWithTheCallersDeadline) {
  ReadAheadCache cache(Options());
  FakeListing listing(50);
  absl::Notification release, reading;
  std::thread reader([&] {
    (void)cache.Page(KeyOf(1), "", 3, tavrin::CallContext{}, [&](int limit) {
      reading.Notify();
      release.WaitForNotification();
      return listing.Read("", limit);
    });
  });
  // The reader runs only after the listing is marked as being read, so from here on a second call
  // has to wait.
  reading.WaitForNotification();
  absl::StatusOr<std::vector<tavrin::RemoteWatch>> page =
      cache.Page(KeyOf(1), "", 3, {.deadline = absl::Now() + absl::Milliseconds(50)},
                 [&](int limit) { return listing.Read("", limit); });
  EXPECT_EQ(page.status().code(), absl::StatusCode::kDeadlineExceeded);
  release.Notify();
  reader.join();
  EXPECT_EQ(listing.reads_, 1);
}

}  // namespace
}  // namespace corvane::provider
