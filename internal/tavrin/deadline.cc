/*
 * Bounds blocking work by a call's cancellation, a point in time and, for socket waits, a stretch
 * without progress. Both wait loops sleep in slices of at most kPollSlice and check Interrupted()
 * before each, as a cancellation callback can only be polled. The end time is fixed at
 * construction, so copies expire at the same moment.
 */
#include "internal/tavrin/deadline.h"

#include <poll.h>

#include <algorithm>
#include <utility>

#include "absl/strings/str_cat.h"
#include "pkg/errors/errors.h"
#include "pkg/posix/wait.h"

namespace corvane::tavrin {

Deadline::Deadline(const CallContext& ctx)
    : cancelled_(ctx.cancelled), at_(ctx.deadline), stall_bound_(ctx.stall_bound) {}

Deadline::Deadline(const CallContext& ctx, absl::Duration bound, absl::string_view what)
    : Deadline(ctx) {
  absl::Time bound_at = absl::Now() + bound;
  // Only a bound that ends sooner replaces the call's deadline and message: with 3 s left and a 10
  // s bound, the error stays "deadline exceeded".
  if (bound_at < at_) {
    at_ = bound_at;
    bound_error_ = absl::StrCat(what, " within ", absl::FormatDuration(bound));
  }
}

Deadline Deadline::WithCancellation(std::function<bool()> cancelled) const {
  Deadline copy = *this;
  // Replaces the caller's check instead of adding to it; the end time, stall bound and error text
  // carry over.
  copy.cancelled_ = std::move(cancelled);
  return copy;
}

absl::Status Deadline::Interrupted() const {
  // Checked before the time, so a call both cancelled and expired reports kCancelled.
  if (cancelled_ && cancelled_()) {
    return errors::New("cancelled by the caller", absl::StatusCode::kCancelled);
  }
  if (absl::Now() < at_) return absl::OkStatus();
  return errors::New(bound_error_ ? *bound_error_ : "deadline exceeded",
                     absl::StatusCode::kDeadlineExceeded);
}

absl::Status Deadline::Wait(int fd, short events) const {
  // Restarts with each call: a socket that becomes ready in time gives the next wait the full
  // stall bound again.
  const absl::Time stalled_at = absl::Now() + stall_bound_;
  for (;;) {
    if (absl::Status s = Interrupted(); !s.ok()) return s;
    const absl::Time now = absl::Now();
    if (now >= stalled_at) {
      return errors::New(
          absl::StrCat("no progress from the server for ", absl::FormatDuration(stall_bound_)),
          absl::StatusCode::kDeadlineExceeded);
    }
    pollfd p{fd, events, 0};
    absl::StatusOr<posix::WaitResult> waited =
        posix::Wait(absl::MakeSpan(&p, 1), std::min({now + kPollSlice, at_, stalled_at}));
    if (!waited.ok()) return errors::Wrap(waited.status(), "wait for the server");
    // A timeout may be just the end of a slice; the next round tells which limit, if any, was
    // reached.
    if (!waited->timed_out) return absl::OkStatus();
  }
}

absl::Status Deadline::WaitFor(const std::function<bool(absl::Duration)>& done) const {
  for (;;) {
    if (absl::Status s = Interrupted(); !s.ok()) return s;
    // The deadline can pass after the check above, which would make the remainder negative;
    // clamped to zero, `done` still gets one last look.
    if (done(std::max(absl::ZeroDuration(), std::min(kPollSlice, at_ - absl::Now())))) {
      return absl::OkStatus();
    }
  }
}

}  // namespace corvane::tavrin
