// Tests: two connected Unix stream sockets.
#ifndef CORVANE_PKG_PLUGINFRAMEWORK_MUX_TESTING_SOCKET_PAIR_H_
#define CORVANE_PKG_PLUGINFRAMEWORK_MUX_TESTING_SOCKET_PAIR_H_

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "gtest/gtest.h"
#include "pkg/posix/unique_fd.h"

namespace corvane::pluginframework::mux::testing {

// Makes both ends close-on-exec and hands each to its own UniqueFd. If the call fails, the running
// test is marked failed but continues, and the caller gets a pair of default-constructed
// UniqueFds.
inline std::pair<posix::UniqueFd, posix::UniqueFd> SocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    ADD_FAILURE() << "socketpair: " << std::strerror(errno);
    return {};
  }
  return {posix::UniqueFd(fds[0]), posix::UniqueFd(fds[1])};
}

}  // namespace corvane::pluginframework::mux::testing

#endif  // CORVANE_PKG_PLUGINFRAMEWORK_MUX_TESTING_SOCKET_PAIR_H_
