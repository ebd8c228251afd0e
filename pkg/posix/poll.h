// Waiting for one descriptor to become ready, until a deadline, as a status:
// the form the stream readers and writers want of Wait (wait.h).
//
// Thread-safe.
#ifndef CORVANE_PKG_POSIX_POLL_H_
#define CORVANE_PKG_POSIX_POLL_H_

#include <poll.h>

#include "absl/status/status.h"
#include "absl/types/span.h"
#include "absl/time/time.h"

namespace corvane::posix {

// Waits until `fd` is ready for `events` (poll(2) flags; a hang-up or an
// error on the descriptor counts as ready, for the next I/O call to report)
// or `deadline` passes (kDeadlineExceeded). Interrupted waits go on. A
// failing wait is returned as its errno status.
absl::Status PollUntil(int fd, short events, absl::Time deadline);

// The same for several descriptors at once: returns once any of `fds` is
// ready, each entry's `revents` then saying which.
absl::Status PollUntil(absl::Span<pollfd> fds, absl::Time deadline);

}  // namespace corvane::posix

#endif  // CORVANE_PKG_POSIX_POLL_H_
