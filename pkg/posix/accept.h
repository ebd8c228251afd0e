// Accepting connections on a listening socket until told to stop: which
// failures of accept(2) pause accepting and for how long (shared by every
// listener of the project), and a whole accept loop for a listener with
// nothing else to watch (the Unix listener runs its own, as it also watches
// connections that have not spoken yet).
//
// AcceptUnlessWoken is thread-safe; an AcceptPause is one loop's own. The
// descriptors stay owned by the caller.
#ifndef CORVANE_PKG_POSIX_ACCEPT_H_
#define CORVANE_PKG_POSIX_ACCEPT_H_

#include <functional>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "pkg/posix/unique_fd.h"

namespace corvane::posix {

// What a listener may want to tell its log about a pause in accepting.
struct AcceptNotices {
  // The first failure of a run that pauses accepting.
  std::function<void(const absl::Status& failure)> paused;
  // A connection accepted again after such a run.
  std::function<void()> resumed;
};

// Whether a failure of accept(2) with `error` may pass with time (out of
// descriptors, memory or buffers), so that accepting pauses rather than
// ends.
bool AcceptFailureMayPass(int error);

// The pauses of one listener's accepting while such failures last: 5 ms at
// first, so a brief shortage costs little, doubling up to 1 s, so that a
// lasting one costs no CPU. Not thread-safe: one accept loop's own.
class AcceptPause {
 public:
  explicit AcceptPause(const AcceptNotices& notices) : notices_(notices) {}

  // After a failure that may pass: how long to pause before trying again.
  absl::Duration Failed(const absl::Status& failure);
  // After a connection was accepted: ends a run of pauses.
  void Accepted();

 private:
  const AcceptNotices& notices_;
  absl::Duration pause_ = absl::ZeroDuration();
};

// Returns the next connection made to `listener` (a listening socket), or an
// empty UniqueFd once `wake` is readable. A peer that went away before being
// accepted costs nothing. A failure more time may cure (out of descriptors,
// memory or buffers) pauses accepting, 5 ms and doubling up to 1 s, instead
// of spinning; `wake` ends a pause. Any other failure of accept(2), or of the
// wait, is returned, with `what` (e.g. "accept unix /run/x.sock") as context.
absl::StatusOr<UniqueFd> AcceptUnlessWoken(int listener, int wake, absl::string_view what,
                                           const AcceptNotices& notices = {});

}  // namespace corvane::posix

#endif  // CORVANE_PKG_POSIX_ACCEPT_H_
