// Accepting connections on a listening socket until told to stop: the accept
// loop every listener of the project shares.
//
// A pure function; thread-safe. The descriptors stay owned by the caller.
#ifndef CORVANE_PKG_POSIX_ACCEPT_H_
#define CORVANE_PKG_POSIX_ACCEPT_H_

#include <functional>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "pkg/posix/unique_fd.h"

namespace corvane::posix {

// What a listener may want to tell its log about a pause in accepting.
struct AcceptNotices {
  // The first failure of a run that pauses accepting.
  std::function<void(const absl::Status& failure)> paused;
  // A connection accepted again after such a run.
  std::function<void()> resumed;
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
