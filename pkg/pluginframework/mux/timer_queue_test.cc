#include "pkg/pluginframework/mux/timer_queue.h"

#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace corvane::pluginframework::mux::internal {
namespace {

using ::testing::ElementsAre;

class TimerQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(timers_.Start().ok()); }

  void Record(int value) {
    absl::MutexLock l(&mu_);
    fired_.push_back(value);
  }
  std::vector<int> fired() {
    absl::MutexLock l(&mu_);
    return fired_;
  }

  absl::Mutex mu_;
  std::vector<int> fired_ ABSL_GUARDED_BY(mu_);
  TimerQueue timers_;
};

// Callbacks run in the order they fall due, whatever the order of adding;
// a cancelled one never runs.
TEST_F(TimerQueueTest, RunsDueCallbacksInOrderAndSkipsCancelledOnes) {
  absl::Notification last;
  timers_.Add(absl::Milliseconds(60), [&] {
    Record(3);
    last.Notify();
  });
  timers_.Add(absl::Milliseconds(20), [&] { Record(1); });
  uint64_t cancelled = timers_.Add(absl::Milliseconds(30), [&] { Record(99); });
  timers_.Add(absl::Milliseconds(40), [&] { Record(2); });
  EXPECT_NE(cancelled, 0u);
  timers_.Cancel(cancelled);
  timers_.Cancel(0);  // no timer
  ASSERT_TRUE(last.WaitForNotificationWithTimeout(absl::Seconds(30)));
  EXPECT_THAT(fired(), ElementsAre(1, 2, 3));
}

// A callback may add timers and close the queue; Close drops what is
// pending, refuses new timers, and Join returns at once.
TEST_F(TimerQueueTest, CloseFromACallbackDropsPendingTimers) {
  absl::Notification closed;
  timers_.Add(absl::Hours(1), [&] { Record(99); });
  timers_.Add(absl::ZeroDuration(), [&] {
    timers_.Add(absl::ZeroDuration(), [&] {
      timers_.Close();
      closed.Notify();
    });
  });
  ASSERT_TRUE(closed.WaitForNotificationWithTimeout(absl::Seconds(30)));
  EXPECT_EQ(timers_.Add(absl::ZeroDuration(), [&] { Record(99); }), 0u);
  const absl::Time start = absl::Now();
  timers_.Join();
  EXPECT_LT(absl::Now() - start, absl::Seconds(10));
  EXPECT_TRUE(fired().empty());
}

}  // namespace
}  // namespace corvane::pluginframework::mux::internal
