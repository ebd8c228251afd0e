#include "pkg/pluginframework/interrupt_watcher.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "absl/strings/str_cat.h"
#include "pkg/errors/errors.h"
#include "pkg/posix/thread.h"

namespace corvane::pluginframework {
namespace {

// Write end of the pipe from the handler to the watcher.
std::atomic<int> notice_fd{-1};

void OnInterrupt(int) {
  const int saved_errno = errno;
  const char notice = 1;
  // Non-blocking: should the watcher fall that far behind, the notice is lost.
  (void)!::write(notice_fd.load(std::memory_order_relaxed), &notice, 1);
  errno = saved_errno;
}

void Watch(int fd, std::shared_ptr<Logger> logger) {
  uint64_t count = 0;
  for (;;) {
    char notice;
    ssize_t n = ::read(fd, &notice, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    logger->Trace("plugin received interrupt signal, ignoring", {"count", ++count});
  }
}

}  // namespace

absl::Status WatchInterrupts(std::shared_ptr<Logger> logger) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errors::FromErrno(errno, "interrupt pipe");
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  // Both pipe ends stay open for the life of the process.
  if (absl::Status started = posix::StartDetached(
          "interrupt watcher", [fd = fds[0], logger = std::move(logger)] { Watch(fd, logger); });
      !started.ok()) {
    ::close(fds[0]);
    ::close(fds[1]);
    return started;
  }
  notice_fd.store(fds[1]);
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGINT, &action, nullptr) != 0) {
    return errors::FromErrno(errno, "catch interrupt signal");
  }
  return absl::OkStatus();
}

}  // namespace corvane::pluginframework
