/*
 * Runs delayed callbacks on one thread that sleeps until the earliest deadline. Two maps change
 * together under one lock: one sorted by due time and id, which the loop takes from the front, and
 * one from id to due time, which lets Cancel rebuild the sorted key.
 */
#include "pkg/pluginframework/mux/timer_queue.h"

#include <utility>

#include "pkg/posix/thread.h"

namespace corvane::pluginframework::mux::internal {

TimerQueue::~TimerQueue() {
  Close();
  Join();
}

absl::Status TimerQueue::Start() {
  absl::MutexLock l(&thread_mu_);
  absl::StatusOr<std::thread> thread = posix::StartThread("timer thread", [this] { Loop(); });
  if (!thread.ok()) return thread.status();
  thread_ = *std::move(thread);
  return absl::OkStatus();
}

uint64_t TimerQueue::Add(absl::Duration after, std::function<void()> fn) {
  absl::MutexLock l(&mu_);
  if (closed_) return 0;
  uint64_t id = ++next_id_;
  absl::Time at = absl::Now() + after;
  // The id in the key keeps timers with equal due times apart, earliest added first.
  timers_.emplace(std::make_pair(at, id), std::move(fn));
  deadlines_.emplace(id, at);
  cv_.Signal();
  return id;
}

void TimerQueue::Cancel(uint64_t id) {
  if (id == 0) return;
  absl::MutexLock l(&mu_);
  auto it = deadlines_.find(id);
  if (it == deadlines_.end()) return;
  timers_.erase(std::make_pair(it->second, id));
  deadlines_.erase(it);
}

void TimerQueue::Close() {
  absl::MutexLock l(&mu_);
  closed_ = true;
  timers_.clear();
  deadlines_.clear();
  cv_.SignalAll();
}

void TimerQueue::Join() {
  absl::MutexLock l(&thread_mu_);
  if (thread_.joinable()) thread_.join();
}

void TimerQueue::Loop() {
  absl::MutexLock l(&mu_);
  while (!closed_) {
    if (timers_.empty()) {
      cv_.Wait(&mu_);
      continue;
    }
    auto first = timers_.begin();
    if (absl::Now() < first->first.first) {
      // Waking proves nothing: an earlier timer may have been added or this one cancelled, so the
      // loop looks up the front again.
      cv_.WaitWithDeadline(&mu_, first->first.first);
      continue;
    }
    // The callback is moved out and both entries erased before unlocking, so a later Cancel finds
    // nothing.
    std::function<void()> fn = std::move(first->second);
    deadlines_.erase(first->first.second);
    timers_.erase(first);
    mu_.Unlock();
    fn();
    mu_.Lock();
  }
}

}  // namespace corvane::pluginframework::mux::internal
