// The hook below defines recv itself; a fortified header would make recv an
// inline wrapper that a definition cannot stand beside.
#undef _FORTIFY_SOURCE

#include "internal/tavrin/read_budget.h"

#include <dlfcn.h>
#include <errno.h>
#include <sys/socket.h>

#include <algorithm>

#include "absl/strings/str_cat.h"
#include "pkg/errors/errors.h"

namespace corvane::tavrin {
namespace {

thread_local ReadBudget* current_budget = nullptr;

using RecvFn = ssize_t (*)(int, void*, size_t, int);

}  // namespace

ReadBudget::ReadBudget(size_t bytes) : outer_(current_budget), left_(bytes) {
  current_budget = this;
}

ReadBudget::~ReadBudget() { current_budget = outer_; }

void ReadBudget::Grant(size_t bytes) {
  left_ = bytes;
  exhausted_ = false;
}

size_t ReadBudget::Allow(size_t wanted) {
  ReadBudget* budget = current_budget;
  if (budget == nullptr) return wanted;
  if (wanted > 0 && budget->left_ == 0) budget->exhausted_ = true;
  return std::min(wanted, budget->left_);
}

void ReadBudget::Took(ssize_t bytes) {
  ReadBudget* budget = current_budget;
  if (budget == nullptr || bytes <= 0) return;
  budget->left_ -= std::min(budget->left_, static_cast<size_t>(bytes));
}

absl::Status ReadBudgetExceeded(absl::string_view what, size_t bytes) {
  return errors::New(absl::StrCat("the server sent more than ", bytes, " bytes for ", what,
                                  "; the connection was closed"),
                     absl::StatusCode::kResourceExhausted);
}

namespace {

ssize_t BudgetedRecv(RecvFn real, int fd, void* buffer, size_t length, int flags) {
  if (real == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  // A peek takes nothing out of the socket.
  if ((flags & MSG_PEEK) != 0) return real(fd, buffer, length, flags);
  const size_t allowed = ReadBudget::Allow(length);
  if (allowed == 0 && length > 0) {
    errno = EAGAIN;
    return -1;
  }
  const ssize_t got = real(fd, buffer, allowed, flags);
  ReadBudget::Took(got);
  return got;
}

}  // namespace
}  // namespace corvane::tavrin

#ifdef CORVANE_WRAP_RECV

extern "C" ssize_t __real_recv(int fd, void* buffer, size_t length, int flags);

extern "C" ssize_t __wrap_recv(int fd, void* buffer, size_t length, int flags) {
  return corvane::tavrin::BudgetedRecv(&__real_recv, fd, buffer, length, flags);
}

#else

extern "C" ssize_t recv(int fd, void* buffer, size_t length, int flags) {
  static const auto kReal = reinterpret_cast<corvane::tavrin::RecvFn>(dlsym(RTLD_NEXT, "recv"));
  return corvane::tavrin::BudgetedRecv(kReal, fd, buffer, length, flags);
}

#endif
