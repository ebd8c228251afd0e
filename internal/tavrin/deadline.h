// The limit a wait on the database runs under: the caller's deadline, an
// optional bound of the store's own, whichever comes first, a cancellation
// polled in short slices, and the caller's stall bound on each wait for the
// server. Used by the store and the connector;
// not part of the store's interface.
//
// A Deadline is a value: copy it to give another thread the same limit with
// a cancellation of its own (WithCancellation). Not thread-safe itself.
#ifndef CORVANE_INTERNAL_TAVRIN_DEADLINE_H_
#define CORVANE_INTERNAL_TAVRIN_DEADLINE_H_

#include <functional>
#include <optional>
#include <string>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "internal/tavrin/call_context.h"

namespace corvane::tavrin {

// How often a wait looks at the cancellation.
inline constexpr absl::Duration kPollSlice = absl::Milliseconds(20);

class Deadline {
 public:
  // The caller's deadline and cancellation alone.
  explicit Deadline(const CallContext& ctx);
  // Also `bound` from now; passing it fails with "<what> within <bound>".
  Deadline(const CallContext& ctx, absl::Duration bound, absl::string_view what);

  // The same instant and errors, cancelled by `cancelled` (which must be
  // safe to call from the thread that waits) instead of the caller.
  Deadline WithCancellation(std::function<bool()> cancelled) const;

  absl::Time at() const { return at_; }

  // Why the wait must end now (kCancelled or kDeadlineExceeded), or OK
  // while it may go on.
  absl::Status Interrupted() const;

  // Waits until `fd` is ready for `events` (poll(2) flags); fails once the
  // stall bound has passed without it.
  absl::Status Wait(int fd, short events) const;

  // Waits for `done` to be true (polled every kPollSlice).
  absl::Status WaitFor(const std::function<bool(absl::Duration)>& done) const;

 private:
  std::function<bool()> cancelled_;
  absl::Time at_;
  absl::Duration stall_bound_;
  std::optional<std::string> bound_error_;  // when the bound comes first
};

}  // namespace corvane::tavrin

#endif  // CORVANE_INTERNAL_TAVRIN_DEADLINE_H_
