// What a store operation knows of the request it serves: when it must be done
// by and whether the caller has given up. The provider fills it from the gRPC
// call; tests fill it by hand.
#ifndef CORVANE_INTERNAL_TAVRIN_CALL_CONTEXT_H_
#define CORVANE_INTERNAL_TAVRIN_CALL_CONTEXT_H_

#include <functional>

#include "absl/time/time.h"

namespace corvane::tavrin {

struct CallContext {
  // absl::InfiniteFuture() when the caller set no deadline.
  absl::Time deadline = absl::InfiniteFuture();
  // Polled while waiting on the server; empty means never cancelled.
  // Must be safe to call from the thread running the operation.
  std::function<bool()> cancelled;
  // A wait on the server that sees no progress (nothing arrives, nothing
  // can be sent) for this long ends with kDeadlineExceeded.
  absl::Duration stall_bound = absl::InfiniteDuration();

  bool IsCancelled() const { return cancelled && cancelled(); }
};

}  // namespace corvane::tavrin

#endif  // CORVANE_INTERNAL_TAVRIN_CALL_CONTEXT_H_
