// Test support for the store's and the connector's tests: a caller that
// gives up part-way, and a store opened with the test database's read-only
// role.
#ifndef CORVANE_INTERNAL_TAVRIN_TESTING_STORE_TESTING_H_
#define CORVANE_INTERNAL_TAVRIN_TESTING_STORE_TESTING_H_

#include <atomic>
#include <memory>
#include <thread>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "gtest/gtest.h"
#include "internal/tavrin/call_context.h"
#include "internal/tavrin/store.h"
#include "internal/tavrin/testing/testdb.h"

namespace corvane::tavrin::testing {

// A caller that has given up once `flag` is set.
inline CallContext CancelledBy(const std::atomic<bool>& flag) {
  CallContext ctx;
  ctx.cancelled = [&flag] { return flag.load(); };
  return ctx;
}

// Sets `flag` after `delay` on a thread of its own, joined when destroyed.
class DelayedFlag {
 public:
  explicit DelayedFlag(absl::Duration delay)
      : thread_([this, delay] {
          absl::SleepFor(delay);
          flag_ = true;
        }) {}
  ~DelayedFlag() { thread_.join(); }
  const std::atomic<bool>& flag() const { return flag_; }

 private:
  std::atomic<bool> flag_{false};
  std::thread thread_;
};

// A store of `db`'s read-only role; nullptr, and a test failure, when it
// does not open.
inline std::unique_ptr<Store> OpenReadOnly(TestDatabase& db) {
  absl::StatusOr<std::unique_ptr<Store>> store = Store::Open({}, db.ReadOnlyConfig());
  EXPECT_TRUE(store.ok()) << store.status();
  return store.ok() ? *std::move(store) : nullptr;
}

}  // namespace corvane::tavrin::testing

#endif  // CORVANE_INTERNAL_TAVRIN_TESTING_STORE_TESTING_H_
