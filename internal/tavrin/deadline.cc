#include "internal/tavrin/deadline.h"

#include <errno.h>
#include <poll.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "absl/strings/str_cat.h"
#include "pkg/errors/errors.h"

namespace corvane::tavrin {

Deadline::Deadline(const CallContext& ctx)
    : cancelled_(ctx.cancelled), at_(ctx.deadline), stall_bound_(ctx.stall_bound) {}

Deadline::Deadline(const CallContext& ctx, absl::Duration bound, absl::string_view what)
    : Deadline(ctx) {
  absl::Time bound_at = absl::Now() + bound;
  if (bound_at < at_) {
    at_ = bound_at;
    bound_error_ = absl::StrCat(what, " within ", absl::FormatDuration(bound));
  }
}

Deadline Deadline::WithCancellation(std::function<bool()> cancelled) const {
  Deadline copy = *this;
  copy.cancelled_ = std::move(cancelled);
  return copy;
}

absl::Status Deadline::Interrupted() const {
  if (cancelled_ && cancelled_()) {
    return errors::New("cancelled by the caller", absl::StatusCode::kCancelled);
  }
  if (absl::Now() < at_) return absl::OkStatus();
  return errors::New(bound_error_ ? *bound_error_ : "deadline exceeded",
                     absl::StatusCode::kDeadlineExceeded);
}

absl::Status Deadline::Wait(int fd, short events) const {
  const absl::Time stalled_at = absl::Now() + stall_bound_;
  for (;;) {
    if (absl::Status s = Interrupted(); !s.ok()) return s;
    const absl::Time now = absl::Now();
    if (now >= stalled_at) {
      return errors::New(absl::StrCat("no progress from the server for ",
                                      absl::FormatDuration(stall_bound_)),
                         absl::StatusCode::kDeadlineExceeded);
    }
    absl::Duration slice = std::min({kPollSlice, at_ - now, stalled_at - now});
    int timeout_ms = static_cast<int>(std::max<int64_t>(
        0, absl::ToInt64Milliseconds(absl::Ceil(slice, absl::Milliseconds(1)))));
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, timeout_ms);
    if (n < 0 && errno != EINTR) return errors::FromErrno(errno, "wait for the server");
    if (n > 0) return absl::OkStatus();
  }
}

absl::Status Deadline::WaitFor(const std::function<bool(absl::Duration)>& done) const {
  for (;;) {
    if (absl::Status s = Interrupted(); !s.ok()) return s;
    if (done(std::max(absl::ZeroDuration(), std::min(kPollSlice, at_ - absl::Now())))) {
      return absl::OkStatus();
    }
  }
}

}  // namespace corvane::tavrin
