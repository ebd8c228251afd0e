/*
 * Writes a whole buffer to a socket or any other descriptor, and makes a descriptor non-blocking,
 * turning errno into a status.
 */
#include "pkg/posix/fd_io.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "pkg/errors/errors.h"

namespace corvane::posix {

absl::Status WriteAll(int fd, absl::string_view data) {
  // Tries send first because MSG_NOSIGNAL works only there; the first ENOTSOCK switches the
  // remaining writes to write. Empty data succeeds without a system call.
  bool socket = true;
  while (!data.empty()) {
    ssize_t n = socket ? ::send(fd, data.data(), data.size(), MSG_NOSIGNAL)
                       : ::write(fd, data.data(), data.size());
    if (n < 0 && errno == ENOTSOCK && socket) {
      socket = false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::FromErrno(errno, "write");
    // Without this, a write that makes no progress would loop forever.
    if (n == 0) return errors::New("write: nothing written", absl::StatusCode::kInternal);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return absl::OkStatus();
}

absl::Status SetNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return errors::FromErrno(errno, "make the descriptor non-blocking");
  }
  return absl::OkStatus();
}

}  // namespace corvane::posix
