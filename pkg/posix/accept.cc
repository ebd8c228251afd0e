/*
 * Accepts one connection per call while watching a wake descriptor, and backs off when descriptors
 * or memory run short. AcceptUnlessWoken sorts accept errors three ways: retry at once, pause and
 * retry, or return; AcceptPause keeps the growing delay and sends the notices.
 */
#include "pkg/posix/accept.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "pkg/errors/errors.h"
#include "pkg/posix/wait.h"

namespace corvane::posix {
namespace {

constexpr absl::Duration kFirstPause = absl::Milliseconds(5);
constexpr absl::Duration kLongestPause = absl::Seconds(1);

}  // namespace

bool AcceptFailureMayPass(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

absl::Duration AcceptPause::Failed(const absl::Status& failure) {
  // Zero means no run of failures is under way, so only the first one is notified. The delays go
  // 5, 10, 20 and so on to 640 ms, then stay at 1 s.
  if (pause_ == absl::ZeroDuration()) {
    if (notices_.paused) notices_.paused(failure);
    pause_ = kFirstPause;
  } else {
    pause_ = std::min(pause_ * 2, kLongestPause);
  }
  return pause_;
}

void AcceptPause::Accepted() {
  if (pause_ > absl::ZeroDuration() && notices_.resumed) notices_.resumed();
  pause_ = absl::ZeroDuration();
}

absl::StatusOr<UniqueFd> AcceptUnlessWoken(int listener, int wake, absl::string_view what,
                                           const AcceptNotices& notices) {
  AcceptPause pause(notices);
  for (;;) {
    pollfd p{listener, POLLIN, 0};
    absl::StatusOr<WaitResult> waited = Wait(absl::MakeSpan(&p, 1), absl::InfiniteFuture(), wake);
    if (!waited.ok()) return errors::Wrap(waited.status(), what);
    if (waited->woken) return UniqueFd();
    UniqueFd conn(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.valid()) {
      pause.Accepted();
      return conn;
    }
    // Saved at once, as later calls may change errno.
    const int error = errno;
    if (error == EINTR || error == EAGAIN || error == ECONNABORTED) continue;
    if (!AcceptFailureMayPass(error)) return errors::FromErrno(error, what);
    // Waits on wake alone: the pending connection keeps the listener readable, which would end the
    // pause immediately.
    waited = Wait({}, absl::Now() + pause.Failed(errors::FromErrno(error, what)), wake);
    if (!waited.ok()) return errors::Wrap(waited.status(), what);
    if (waited->woken) return UniqueFd();
  }
}

}  // namespace corvane::posix
