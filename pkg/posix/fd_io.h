// Writing a whole buffer to a descriptor, and making one non-blocking.
#ifndef CORVANE_PKG_POSIX_FD_IO_H_
#define CORVANE_PKG_POSIX_FD_IO_H_

#include "absl/status/status.h"
#include "absl/strings/string_view.h"

namespace corvane::posix {

// Writes all of `data` to `fd`, retrying short writes and EINTR. A socket
// whose peer has gone fails with EPIPE instead of raising SIGPIPE. Blocks
// while a blocking descriptor is full. Thread-safe as write(2) is.
absl::Status WriteAll(int fd, absl::string_view data);

// Sets O_NONBLOCK on `fd`, keeping its other status flags.
absl::Status SetNonBlocking(int fd);

}  // namespace corvane::posix

#endif  // CORVANE_PKG_POSIX_FD_IO_H_
