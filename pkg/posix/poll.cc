#include "pkg/posix/poll.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "absl/time/clock.h"
#include "pkg/errors/errors.h"

namespace corvane::posix {

absl::Status PollUntil(int fd, short events, absl::Time deadline) {
  pollfd p{fd, events, 0};
  return PollUntil(absl::MakeSpan(&p, 1), deadline);
}

absl::Status PollUntil(absl::Span<pollfd> fds, absl::Time deadline) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline != absl::InfiniteFuture()) {
      const absl::Duration left = deadline - absl::Now();
      if (left <= absl::ZeroDuration()) {
        return errors::New("timed out", absl::StatusCode::kDeadlineExceeded);
      }
      timeout_ms = static_cast<int>(std::min<int64_t>(
          absl::ToInt64Milliseconds(absl::Ceil(left, absl::Milliseconds(1))), 1 << 30));
    }
    const int r = ::poll(fds.data(), fds.size(), timeout_ms);
    if (r > 0) return absl::OkStatus();
    if (r < 0 && errno != EINTR) return errors::FromErrno(errno, "poll");
  }
}

}  // namespace corvane::posix
