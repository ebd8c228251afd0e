/*
 * Waits on descriptors by calling poll(2) in rounds until something is ready, the deadline passes
 * or an error other than EINTR comes back. Each round works out its timeout afresh from the
 * absolute deadline, so retries do not stretch the wait. The optional wake descriptor rides along
 * as an extra last entry. A mutex-guarded function, shared by all waits, lets tests make a round
 * fail before it polls.
 */
#include "pkg/posix/wait.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/container/inlined_vector.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "pkg/errors/errors.h"

namespace corvane::posix {
namespace {

// poll(2) takes an int of milliseconds; longer waits go round again.
constexpr int64_t kLongestRoundMs = int64_t{1} << 30;

absl::Mutex failure_mu(absl::kConstInit);
std::function<int(absl::Span<const pollfd>)>* failure ABSL_GUARDED_BY(failure_mu) = nullptr;
// Spares every wait the mutex while no test has set a failure.
std::atomic<bool> failure_set{false};

int FailureForTesting(absl::Span<const pollfd> fds) {
  if (!failure_set.load(std::memory_order_acquire)) return 0;
  // The function runs with failure_mu held, so it must not call FailWaitsForTesting or Wait
  // itself: absl::Mutex is not reentrant.
  absl::MutexLock lock(&failure_mu);
  return failure != nullptr ? (*failure)(fds) : 0;
}

int TimeoutMs(absl::Time deadline) {
  if (deadline == absl::InfiniteFuture()) return -1;
  const absl::Duration left = deadline - absl::Now();
  if (left <= absl::ZeroDuration()) return 0;
  // Rounding up matters: with 0.4 ms left, rounding down would give 0, and Wait would report a
  // timeout before the deadline.
  return static_cast<int>(std::min(
      absl::ToInt64Milliseconds(absl::Ceil(left, absl::Milliseconds(1))), kLongestRoundMs));
}

}  // namespace

absl::StatusOr<WaitResult> Wait(absl::Span<pollfd> fds, absl::Time deadline, int wake) {
  // The copy makes room for the wake entry without touching the caller's array; the caller's
  // entries keep their indexes.
  absl::InlinedVector<pollfd, 4> all(fds.begin(), fds.end());
  if (wake >= 0) all.push_back({wake, POLLIN, 0});
  for (;;) {
    const int timeout_ms = TimeoutMs(deadline);
    if (const int error = FailureForTesting(fds); error != 0) {
      return errors::FromErrno(error, "poll");
    }
    for (pollfd& p : all) p.revents = 0;
    const int n = ::poll(all.data(), all.size(), timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::FromErrno(errno, "poll");
    }
    if (n > 0) {
      for (size_t i = 0; i < fds.size(); ++i) fds[i].revents = all[i].revents;
      // back() is the wake entry only when one was added, hence the test of `wake` first.
      return WaitResult{.woken = wake >= 0 && all.back().revents != 0};
    }
    // Rounds are whole milliseconds, rounded up: nothing ready and no time
    // left means the deadline has passed.
    if (timeout_ms == 0 || (timeout_ms > 0 && absl::Now() >= deadline)) {
      for (pollfd& p : fds) p.revents = 0;
      return WaitResult{.timed_out = true};
    }
  }
}

void FailWaitsForTesting(std::function<int(absl::Span<const pollfd> fds)> fails) {
  absl::MutexLock lock(&failure_mu);
  // Under the lock, no wait can be inside the old function while it is deleted.
  delete failure;
  failure = fails ? new std::function<int(absl::Span<const pollfd>)>(std::move(fails)) : nullptr;
  failure_set.store(failure != nullptr, std::memory_order_release);
}

absl::Status PollUntil(int fd, short events, absl::Time deadline) {
  pollfd p{fd, events, 0};
  absl::StatusOr<WaitResult> waited = Wait(absl::MakeSpan(&p, 1), deadline);
  if (!waited.ok()) return waited.status();
  if (waited->timed_out) return errors::New("timed out", absl::StatusCode::kDeadlineExceeded);
  return absl::OkStatus();
}

}  // namespace corvane::posix
