#include "pkg/posix/thread.h"

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "pkg/errors/errors.h"

namespace corvane::posix {
namespace {

absl::Mutex failure_mu(absl::kConstInit);
std::function<bool(absl::string_view)>* failure ABSL_GUARDED_BY(failure_mu) = nullptr;

bool FailsForTesting(absl::string_view what) {
  absl::MutexLock lock(&failure_mu);
  return failure != nullptr && (*failure)(what);
}

absl::Status NotStarted(absl::string_view what, int err) {
  const absl::Status cause = errors::FromErrno(err, absl::StrCat("start ", what));
  return errors::WithCause(errors::New(cause.message(), absl::StatusCode::kResourceExhausted),
                           errors::kErrnoCause, absl::StrCat(err));
}

}  // namespace

absl::StatusOr<std::thread> StartThread(absl::string_view what, std::function<void()> body) {
  if (FailsForTesting(what)) return NotStarted(what, EAGAIN);
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return NotStarted(what, e.code().value());
  }
}

absl::Status StartDetached(absl::string_view what, std::function<void()> body) {
  absl::StatusOr<std::thread> thread = StartThread(what, std::move(body));
  if (!thread.ok()) return thread.status();
  thread->detach();
  return absl::OkStatus();
}

void FailThreadStartsForTesting(std::function<bool(absl::string_view what)> fails) {
  absl::MutexLock lock(&failure_mu);
  delete failure;
  failure = fails ? new std::function<bool(absl::string_view)>(std::move(fails)) : nullptr;
}

}  // namespace corvane::posix
