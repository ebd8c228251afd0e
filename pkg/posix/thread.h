// Starting a thread as a value-returning call. std::thread reports a
// failed start (no memory for a stack, the process's thread limit) by
// throwing std::system_error; every thread of the project starts here
// instead, so that a failure is a status handled where it happens: the one
// connection or stream that needed the thread is refused, or start-up ends
// with a clear error.
//
// Thread-safe. Threads are owned by whoever holds the returned std::thread
// (join or detach it); StartDetached hands ownership to the thread itself.
#ifndef CORVANE_PKG_POSIX_THREAD_H_
#define CORVANE_PKG_POSIX_THREAD_H_

#include <functional>
#include <thread>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"

namespace corvane::posix {

// Runs `body` on a new thread. `what` names the thread's job in the error
// ("start <what>: Resource temporarily unavailable", kResourceExhausted).
absl::StatusOr<std::thread> StartThread(absl::string_view what, std::function<void()> body);

// The same, for a thread that owns itself and is never joined.
absl::Status StartDetached(absl::string_view what, std::function<void()> body);

// Tests: while set, a start whose `what` the predicate accepts fails as a
// start refused by the system would. Pass nullptr to clear.
void FailThreadStartsForTesting(std::function<bool(absl::string_view what)> fails);

}  // namespace corvane::posix

#endif  // CORVANE_PKG_POSIX_THREAD_H_
