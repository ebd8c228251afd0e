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

bool CuredByTime(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

absl::StatusOr<UniqueFd> AcceptUnlessWoken(int listener, int wake, absl::string_view what,
                                           const AcceptNotices& notices) {
  absl::Duration pause = absl::ZeroDuration();
  for (;;) {
    pollfd p{listener, POLLIN, 0};
    absl::StatusOr<WaitResult> waited = Wait(absl::MakeSpan(&p, 1), absl::InfiniteFuture(), wake);
    if (!waited.ok()) return errors::Wrap(waited.status(), what);
    if (waited->woken) return UniqueFd();
    UniqueFd conn(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.valid()) {
      if (pause > absl::ZeroDuration() && notices.resumed) notices.resumed();
      return conn;
    }
    const int error = errno;
    if (error == EINTR || error == EAGAIN || error == ECONNABORTED) continue;
    if (!CuredByTime(error)) return errors::FromErrno(error, what);
    if (pause == absl::ZeroDuration()) {
      if (notices.paused) notices.paused(errors::FromErrno(error, what));
      pause = kFirstPause;
    } else {
      pause = std::min(pause * 2, kLongestPause);
    }
    waited = Wait({}, absl::Now() + pause, wake);
    if (!waited.ok()) return errors::Wrap(waited.status(), what);
    if (waited->woken) return UniqueFd();
  }
}

}  // namespace corvane::posix
