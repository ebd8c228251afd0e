// Starting a thread as a value-returning call. std::thread reports a
// failed start (no memory for a stack, the process's thread limit) by
// throwing std::system_error; every thread of the project starts here
// instead, so that a failure is a status handled where it happens: the one
// connection or stream that needed the thread is refused, or start-up ends
// with a clear error. A body that was not started is destroyed with what it
// owns (a connection it was to serve is closed).
//
// Thread-safe. Threads are owned by whoever holds the returned std::thread
// (join or detach it); StartDetached hands ownership to the thread itself.
#ifndef CORVANE_PKG_POSIX_THREAD_H_
#define CORVANE_PKG_POSIX_THREAD_H_

#include <cerrno>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"

namespace corvane::posix {
namespace internal {

bool ThreadStartFailsForTesting(absl::string_view what);
// "start <what>: <system error>", kResourceExhausted.
absl::Status ThreadNotStarted(absl::string_view what, int error);

}  // namespace internal

// Runs `body` on a new thread. `what` names the thread's job in the error.
template <typename Body>
absl::StatusOr<std::thread> StartThread(absl::string_view what, Body&& body) {
  if (internal::ThreadStartFailsForTesting(what)) return internal::ThreadNotStarted(what, EAGAIN);
  try {
    return std::thread(std::forward<Body>(body));
  } catch (const std::system_error& e) {
    return internal::ThreadNotStarted(what, e.code().value());
  }
}

// The same, for a thread that owns itself and is never joined.
template <typename Body>
absl::Status StartDetached(absl::string_view what, Body&& body) {
  absl::StatusOr<std::thread> thread = StartThread(what, std::forward<Body>(body));
  if (!thread.ok()) return thread.status();
  thread->detach();
  return absl::OkStatus();
}

// Tests: while set, a start whose `what` the predicate accepts fails as a
// start refused by the system would. Pass nullptr to clear.
void FailThreadStartsForTesting(std::function<bool(absl::string_view what)> fails);

}  // namespace corvane::posix

#endif  // CORVANE_PKG_POSIX_THREAD_H_
