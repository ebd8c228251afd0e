/*
 * Polls in a loop and works out the time left anew each round, so that interrupting signals do not
 * lengthen the wait; a deadline already past returns false without polling.
 */
#include "pkg/pluginframework/mux/poll_until.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "absl/time/clock.h"

namespace corvane::pluginframework::mux::internal {

bool PollUntil(int fd, short events, absl::Time deadline) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline != absl::InfiniteFuture()) {
      absl::Duration left = deadline - absl::Now();
      if (left <= absl::ZeroDuration()) return false;
      // Rounded up, so that 0.3 ms left waits 1 ms instead of spinning on a zero time-out; the cap
      // keeps the value within an int.
      timeout_ms = static_cast<int>(
          std::min<int64_t>(absl::ToInt64Milliseconds(absl::Ceil(
                                left, absl::Milliseconds(1))),
                            1 << 30));
    }
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, timeout_ms);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return true;  // let the I/O call report it
  }
}

}  // namespace corvane::pluginframework::mux::internal
