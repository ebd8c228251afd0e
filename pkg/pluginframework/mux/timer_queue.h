// Timers of a multiplexed connection: callbacks run after a delay on the
// queue's own thread, one at a time, in the order they fall due.
//
// The queue owns its thread: Start launches it, Close stops it from any
// thread (also from a callback: pending timers are dropped and no further
// one runs) and Join waits for it. A callback runs without the queue's lock,
// so it may add or cancel timers; Cancel of a timer whose callback already
// started returns at once.
//
// Thread-safe.
#ifndef CORVANE_PKG_PLUGINFRAMEWORK_MUX_TIMER_QUEUE_H_
#define CORVANE_PKG_PLUGINFRAMEWORK_MUX_TIMER_QUEUE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <thread>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"

namespace corvane::pluginframework::mux::internal {

class TimerQueue {
 public:
  TimerQueue() = default;
  // Closes and joins.
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // Starts the thread; an error if it cannot be started.
  absl::Status Start() ABSL_LOCKS_EXCLUDED(mu_);

  // Runs `fn` once `after` has passed. Returns the timer's id, never 0; 0
  // once closed (`fn` never runs).
  uint64_t Add(absl::Duration after, std::function<void()> fn) ABSL_LOCKS_EXCLUDED(mu_);
  // Drops the timer unless its callback has started. 0 is ignored.
  void Cancel(uint64_t id) ABSL_LOCKS_EXCLUDED(mu_);

  // Drops every pending timer and ends the thread's loop. Idempotent.
  void Close() ABSL_LOCKS_EXCLUDED(mu_);
  // Waits for the thread. Call after Close, not from a callback.
  void Join() ABSL_LOCKS_EXCLUDED(thread_mu_);

 private:
  void Loop() ABSL_LOCKS_EXCLUDED(mu_);

  absl::Mutex thread_mu_ ABSL_ACQUIRED_BEFORE(mu_);
  std::thread thread_ ABSL_GUARDED_BY(thread_mu_);

  absl::Mutex mu_;
  absl::CondVar cv_;
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  uint64_t next_id_ ABSL_GUARDED_BY(mu_) = 0;
  std::map<std::pair<absl::Time, uint64_t>, std::function<void()>> timers_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<uint64_t, absl::Time> deadlines_ ABSL_GUARDED_BY(mu_);
};

}  // namespace corvane::pluginframework::mux::internal

#endif  // CORVANE_PKG_PLUGINFRAMEWORK_MUX_TIMER_QUEUE_H_
