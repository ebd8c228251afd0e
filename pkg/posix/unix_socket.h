// Unix stream sockets by path: listening (the plug-in's socket, the host's
// side of a multiplexed connection) and connecting (the host, tests).
//
// Pure functions; thread-safe.
#ifndef CORVANE_PKG_POSIX_UNIX_SOCKET_H_
#define CORVANE_PKG_POSIX_UNIX_SOCKET_H_

#include <string>

#include "absl/status/statusor.h"
#include "pkg/posix/unique_fd.h"

namespace corvane::posix {

// A socket bound to `path` and listening. The path must not exist; the
// caller removes the file when done.
absl::StatusOr<UniqueFd> ListenUnix(const std::string& path);

// A connection to the socket at `path`.
absl::StatusOr<UniqueFd> DialUnix(const std::string& path);

}  // namespace corvane::posix

#endif  // CORVANE_PKG_POSIX_UNIX_SOCKET_H_
