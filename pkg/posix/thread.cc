/*
 * Builds the status for a thread that could not start, and holds the process-wide predicate,
 * guarded by a mutex, with which tests make starts fail.
 */
#include "pkg/posix/thread.h"

#include <string>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "pkg/errors/errors.h"

namespace corvane::posix {
namespace {

absl::Mutex failure_mu(absl::kConstInit);
std::function<bool(absl::string_view)>* failure ABSL_GUARDED_BY(failure_mu) = nullptr;

}  // namespace

namespace internal {

bool ThreadStartFailsForTesting(absl::string_view what) {
  absl::MutexLock lock(&failure_mu);
  // The predicate runs with the mutex held, so it must not start a thread through StartThread or
  // replace itself: either would deadlock.
  return failure != nullptr && (*failure)(what);
}

absl::Status ThreadNotStarted(absl::string_view what, int error) {
  const absl::Status cause = errors::FromErrno(error, absl::StrCat("start ", what));
  // The code is kResourceExhausted whatever the errno maps to; the number itself is kept as
  // decimal text under kErrnoCause.
  return errors::WithCause(errors::New(cause.message(), absl::StatusCode::kResourceExhausted),
                           errors::kErrnoCause, absl::StrCat(error));
}

}  // namespace internal

void FailThreadStartsForTesting(std::function<bool(absl::string_view what)> fails) {
  absl::MutexLock lock(&failure_mu);
  delete failure;
  failure = fails ? new std::function<bool(absl::string_view)>(std::move(fails)) : nullptr;
}

}  // namespace corvane::posix
