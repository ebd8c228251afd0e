#include "pkg/pluginframework/fatal_signals.h"

#include <signal.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "pkg/errors/errors.h"

namespace corvane::pluginframework {
namespace {

constexpr size_t kMaxPath = sizeof(sockaddr_un::sun_path);

// A slot is claimed by a compare-exchange from kFree to kWriting, holds the
// path once kInUse, and the handler reads only kInUse slots.
enum SlotState : int { kFree, kWriting, kInUse };
struct Slot {
  std::atomic<int> state{kFree};
  char path[kMaxPath];
};
Slot slots[kMaxSocketFiles];

constexpr int kSignals[] = {SIGHUP,  SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGBUS,  SIGFPE,
                            SIGSEGV, SIGTERM, SIGSYS, SIGXCPU, SIGXFSZ, SIGUSR1, SIGUSR2};
struct sigaction previous[sizeof(kSignals) / sizeof(kSignals[0])];

void OnFatalSignal(int signal, siginfo_t* info, void*) {
  const int saved_errno = errno;
  for (Slot& slot : slots) {
    if (slot.state.load(std::memory_order_acquire) == kInUse) ::unlink(slot.path);
  }
  for (size_t i = 0; i < sizeof(kSignals) / sizeof(kSignals[0]); ++i) {
    if (kSignals[i] == signal) ::sigaction(signal, &previous[i], nullptr);
  }
  errno = saved_errno;
  // A fault the kernel raised recurs when the handler returns and then meets
  // the previous action; a sent signal is sent again for it (it stays
  // pending until the handler returns).
  if (info == nullptr || info->si_code <= 0 || signal == SIGTERM || signal == SIGHUP ||
      signal == SIGQUIT || signal == SIGABRT) {
    ::raise(signal);
  }
}

}  // namespace

int RememberSocketFile(const std::string& path) {
  if (path.size() >= kMaxPath) return -1;
  for (int i = 0; i < kMaxSocketFiles; ++i) {
    int expected = kFree;
    if (!slots[i].state.compare_exchange_strong(expected, kWriting)) continue;
    std::memcpy(slots[i].path, path.c_str(), path.size() + 1);
    slots[i].state.store(kInUse, std::memory_order_release);
    return i;
  }
  return -1;
}

void ForgetSocketFile(int slot) {
  if (slot >= 0 && slot < kMaxSocketFiles) slots[slot].state.store(kFree);
}

absl::Status RemoveSocketFilesOnFatalSignals() {
  static std::once_flag once;
  static absl::Status result;
  std::call_once(once, [] {
    for (size_t i = 0; i < sizeof(kSignals) / sizeof(kSignals[0]); ++i) {
      struct sigaction action {};
      action.sa_sigaction = OnFatalSignal;
      action.sa_flags = SA_SIGINFO;
      sigemptyset(&action.sa_mask);
      if (::sigaction(kSignals[i], nullptr, &previous[i]) != 0) {
        result = errors::FromErrno(errno, "read signal action");
        return;
      }
      // A signal the process ignores ends nothing.
      if (previous[i].sa_handler == SIG_IGN) continue;
      if (::sigaction(kSignals[i], &action, nullptr) != 0) {
        result = errors::FromErrno(errno, "catch fatal signal");
        return;
      }
    }
  });
  return result;
}

}  // namespace corvane::pluginframework
