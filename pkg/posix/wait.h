// Waiting for descriptors to become ready, until a deadline or a wake-up.
//
// Every wait of the project on descriptors goes through Wait, so that they
// all treat an interrupted wait, a deadline and a failing poll(2) the same
// way: the interruption is retried with the time that is left, the deadline
// is reported as such, and any other failure is a status the caller handles
// where it happens (never a "ready" nor a wait retried forever).
//
// Wait is thread-safe as poll(2) is; the descriptors stay owned by the
// caller and must stay open while the wait runs.
#ifndef CORVANE_PKG_POSIX_WAIT_H_
#define CORVANE_PKG_POSIX_WAIT_H_

#include <poll.h>

#include <functional>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "absl/types/span.h"

namespace corvane::posix {

// How a wait ended, when it did not fail. When neither flag is set, at least
// one of the descriptors is ready: its `revents` say how.
struct WaitResult {
  // The wake descriptor is readable or hung up. The others' `revents` are
  // still set as they were at that moment.
  bool woken = false;
  // The deadline passed with nothing ready.
  bool timed_out = false;
};

// Waits until one of `fds` is ready for its `events` (poll(2) flags; a
// hang-up, an error or an invalid descriptor counts as ready, for the next
// I/O call to report), `wake` (when not negative) is readable, or `deadline`
// passes; absl::InfiniteFuture() waits without one. A deadline already past
// still looks once, so InfinitePast() asks what is ready now. Entries with a
// negative `fd` are ignored, as poll(2) does. Sets every entry's `revents`.
absl::StatusOr<WaitResult> Wait(absl::Span<pollfd> fds, absl::Time deadline, int wake = -1);

// The form the stream readers and writers want: waits until `fd` is ready
// for `events` as Wait does, returning kDeadlineExceeded once `deadline`
// passes and a failed wait as its status.
absl::Status PollUntil(int fd, short events, absl::Time deadline);

// Tests: while set, a wait (or a further round of one already running) whose
// descriptors the function accepts fails with the errno value it returns, as
// a failing poll(2) would; 0 lets the wait go on. It sees `fds` as given to
// Wait, without the wake descriptor. Pass nullptr to clear.
void FailWaitsForTesting(std::function<int(absl::Span<const pollfd> fds)> fails);

}  // namespace corvane::posix

#endif  // CORVANE_PKG_POSIX_WAIT_H_
