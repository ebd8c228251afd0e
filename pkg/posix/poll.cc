/*
 * Reduces the result of Wait to a status: OK when ready, kDeadlineExceeded on timeout, or the
 * wait's own error.
 */
#include "pkg/posix/poll.h"

#include <poll.h>

#include "pkg/errors/errors.h"
#include "pkg/posix/wait.h"

namespace corvane::posix {

absl::Status PollUntil(int fd, short events, absl::Time deadline) {
  // The entry is local, so its revents are lost to the caller.
  pollfd p{fd, events, 0};
  return PollUntil(absl::MakeSpan(&p, 1), deadline);
}

absl::Status PollUntil(absl::Span<pollfd> fds, absl::Time deadline) {
  absl::StatusOr<WaitResult> waited = Wait(fds, deadline);
  if (!waited.ok()) return waited.status();
  if (waited->timed_out) return errors::New("timed out", absl::StatusCode::kDeadlineExceeded);
  return absl::OkStatus();
}

}  // namespace corvane::posix
