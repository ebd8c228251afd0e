/*
 * Turns a path into a listening or connected Unix stream socket. Both public functions share one
 * helper, which builds the address, opens a close-on-exec socket and applies bind or connect to
 * it; ListenUnix then adds the listen call. Errors are given a context such as "dial unix
 * /run/a.sock: connect", which names both the path and the step.
 */
#include "pkg/posix/unix_socket.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>

#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "pkg/errors/errors.h"

namespace corvane::posix {
namespace {

absl::StatusOr<sockaddr_un> UnixAddress(const std::string& path, absl::string_view context) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The >= keeps a byte for the ending NUL: with Linux's 108-byte sun_path, 107 bytes pass and 108
  // are refused.
  if (path.size() >= sizeof(address.sun_path)) {
    return errors::New(absl::StrCat(context, ": socket path too long"),
                       absl::StatusCode::kInvalidArgument);
  }
  // copy() writes no NUL; the zeroed struct supplies it.
  path.copy(address.sun_path, path.size());
  return address;
}

// Makes a stream socket and applies `step` (bind or connect) to `path`.
template <typename Step>
absl::StatusOr<UniqueFd> UnixSocket(const std::string& path, absl::string_view context,
                                    absl::string_view step_name, Step step) {
  absl::StatusOr<sockaddr_un> address = UnixAddress(path, context);
  if (!address.ok()) return address.status();
  // Owned from here on, so the error returns below close it.
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return errors::FromErrno(errno, absl::StrCat(context, ": socket"));
  int rc;
  do {
    rc = step(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return errors::FromErrno(errno, absl::StrCat(context, ": ", step_name));
  return socket;
}

}  // namespace

absl::StatusOr<UniqueFd> ListenUnix(const std::string& path) {
  const std::string context = absl::StrCat("listen unix ", path);
  absl::StatusOr<UniqueFd> socket = UnixSocket(path, context, "bind", ::bind);
  if (!socket.ok()) return socket.status();
  if (::listen(socket->get(), SOMAXCONN) != 0) {
    return errors::FromErrno(errno, absl::StrCat(context, ": listen"));
  }
  return socket;
}

absl::StatusOr<UniqueFd> DialUnix(const std::string& path) {
  return UnixSocket(path, absl::StrCat("dial unix ", path), "connect", ::connect);
}

}  // namespace corvane::posix
