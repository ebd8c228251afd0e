/*
 * Claims a unique name by creating and removing an empty file, binds a listening Unix socket
 * there, and hands the socket file to a group if one is set. Until a UnixListener exists, a step
 * that fails after bind unlinks the socket file itself; from then on Close does. Accept waits
 * without holding the mutex, so it marks itself active first, and Close signals an eventfd and
 * waits for that mark to clear before it closes the socket.
 */
#include "pkg/pluginframework/unix_listener.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "absl/random/random.h"
#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "pkg/errors/errors.h"

namespace corvane::pluginframework {
namespace {

constexpr int kMaxNameDraws = 10000;

// Draws "plugin<n>" names until one can be created exclusively, then removes
// the file again so the socket can take the name.
absl::StatusOr<std::string> ReserveSocketPath(absl::string_view directory) {
  std::string prefix(directory);
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  prefix += "plugin";
  absl::BitGen random;
  for (int draw = 0; draw < kMaxNameDraws; ++draw) {
    std::string path = absl::StrCat(prefix, absl::Uniform<uint32_t>(random));
    // O_EXCL with O_CREAT makes the existence test and the creation one step, so a name in use
    // gives EEXIST and leads to the next draw.
    UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!file.valid()) {
      if (errno == EEXIST) continue;
      return errors::FromErrno(errno, absl::StrCat("open ", path));
    }
    file.reset();
    // bind fails on a path that exists, even for an ordinary file, so the placeholder has to go
    // first.
    if (::unlink(path.c_str()) != 0) {
      return errors::FromErrno(errno, absl::StrCat("remove ", path));
    }
    return path;
  }
  return errors::New(absl::StrCat("no free socket name in ", directory,
                                  " after ", kMaxNameDraws, " attempts"));
}

absl::StatusOr<sockaddr_un> UnixAddress(const std::string& path,
                                        absl::string_view context) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Equal length is refused as well: sun_path must hold a closing NUL, which comes from the zeroed
  // address.
  if (path.size() >= sizeof(address.sun_path)) {
    return errors::New(absl::StrCat(context, ": socket path too long"));
  }
  path.copy(address.sun_path, path.size());
  return address;
}

// Makes a stream socket and applies `step` (bind or connect) to `path`.
template <typename Step>
absl::StatusOr<UniqueFd> UnixSocket(const std::string& path, absl::string_view context,
                                    absl::string_view step_name, Step step) {
  absl::StatusOr<sockaddr_un> address = UnixAddress(path, context);
  if (!address.ok()) return address.status();
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return errors::FromErrno(errno, absl::StrCat(context, ": socket"));
  int rc;
  do {
    rc = step(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return errors::FromErrno(errno, absl::StrCat(context, ": ", step_name));
  return socket;
}

absl::StatusOr<UniqueFd> ListenUnix(const std::string& path) {
  const std::string context = absl::StrCat("listen unix ", path);
  absl::StatusOr<UniqueFd> socket = UnixSocket(path, context, "bind", ::bind);
  if (!socket.ok()) return socket.status();
  if (::listen(socket->get(), SOMAXCONN) != 0) {
    // The error is taken from errno before unlink can change it. Only this failure has a file to
    // remove; when UnixSocket fails, bind has made none.
    absl::Status error = errors::FromErrno(errno, absl::StrCat(context, ": listen"));
    ::unlink(path.c_str());
    return error;
  }
  return socket;
}

absl::Status ApplyGroup(const std::string& path, absl::string_view group) {
  absl::StatusOr<gid_t> gid = internal::LookupGroup(group);
  if (!gid.ok()) return gid.status();
  int rc;
  do {
    rc = ::chown(path.c_str(), static_cast<uid_t>(-1), *gid);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return errors::FromErrno(errno, absl::StrCat("chown ", path));
  // Set after chown, so that the group bits apply to the new group and not to the earlier one.
  if (::chmod(path.c_str(), 0660) != 0) {
    return errors::FromErrno(errno, absl::StrCat("chmod ", path));
  }
  return absl::OkStatus();
}

}  // namespace

absl::StatusOr<UniqueFd> DialUnix(const std::string& path) {
  return UnixSocket(path, absl::StrCat("dial unix ", path), "connect", ::connect);
}

namespace internal {

absl::StatusOr<gid_t> LookupGroup(absl::string_view group) {
  uint32_t id;
  // SimpleAtoi accepts surrounding blanks, so the id is printed back and compared: "42" is an id,
  // while "042" and "42 " go on to the name lookup, as does a number over 32 bits.
  if (!group.empty() && absl::ascii_isdigit(group.front()) &&
      absl::SimpleAtoi(group, &id) && absl::StrCat(id) == group) {
    return static_cast<gid_t>(id);
  }
  const std::string name(group);
  std::vector<char> buffer(1024);
  struct group entry;
  struct group* found = nullptr;
  int rc;
  // The entry's strings are stored in buffer, and ERANGE asks for a larger one; the last attempt
  // is made with 1 MiB.
  while ((rc = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(),
                            &found)) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  const std::string context =
      absl::StrFormat("failed to find gid from %s", errors::Quote(group));
  // getgrnam_r returns its error number instead of reporting it through errno; a name it does not
  // find gives 0 with found null.
  if (rc != 0) return errors::FromErrno(rc, context);
  if (found == nullptr) {
    return errors::New(absl::StrCat(context, ": group: unknown group ", name));
  }
  return found->gr_gid;
}

}  // namespace internal

SocketSettings SocketSettings::FromEnvironment(const Getenv& getenv) {
  SocketSettings settings;
  settings.directory = getenv("PLUGIN_UNIX_SOCKET_DIR");
  // An empty value counts as unset. Whether the directory exists shows only when Open creates a
  // file in it.
  if (settings.directory.empty()) settings.directory = getenv("TMPDIR");
  if (settings.directory.empty()) settings.directory = "/tmp";
  settings.group = getenv("PLUGIN_UNIX_SOCKET_GROUP");
  return settings;
}

absl::StatusOr<std::unique_ptr<UnixListener>> UnixListener::Open(
    const SocketSettings& settings) {
  absl::StatusOr<std::string> path = ReserveSocketPath(settings.directory);
  if (!path.ok()) return path.status();
  absl::StatusOr<UniqueFd> socket = ListenUnix(*path);
  if (!socket.ok()) return socket.status();
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // The socket file exists but no listener owns it yet, so it is removed by hand.
  if (!wake.valid()) {
    ::unlink(path->c_str());
    return errors::FromErrno(errno, "eventfd");
  }
  // From here the listener owns the socket file and removes it on failure.
  std::unique_ptr<UnixListener> listener(
      new UnixListener(std::move(*socket), std::move(wake), *path));
  if (!settings.group.empty()) {
    if (absl::Status status = ApplyGroup(*path, settings.group); !status.ok()) {
      listener->Close();
      return status;
    }
  }
  return listener;
}

UnixListener::UnixListener(UniqueFd socket, UniqueFd wake, std::string path)
    : path_(std::move(path)), wake_(std::move(wake)), socket_(std::move(socket)) {}

UnixListener::~UnixListener() { Close(); }

absl::StatusOr<UniqueFd> UnixListener::Accept() {
  int socket;
  {
    // Either Close has run and is noticed here, or it finds accepting_ set and leaves the
    // descriptor open until this call is done.
    absl::MutexLock lock(&mu_);
    if (closed_) return errors::New("accept: use of closed network connection");
    accepting_ = true;
    socket = socket_.get();
  }
  absl::StatusOr<UniqueFd> result;
  for (;;) {
    pollfd fds[2] = {{socket, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      result = errors::FromErrno(errno, "accept: poll");
      break;
    }
    // The eventfd is never read, so a Close that comes just before poll is not missed, and it wins
    // over a client waiting at the same time.
    if (fds[1].revents != 0) {
      result = errors::New("accept: use of closed network connection");
      break;
    }
    int conn = ::accept4(socket, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn >= 0) {
      result = UniqueFd(conn);
      break;
    }
    // A peer that went away before being accepted costs nothing.
    if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
    result = errors::FromErrno(errno, absl::StrCat("accept unix ", path_));
    break;
  }
  // Each break leads here; leaving the loop any other way would block Close for good.
  absl::MutexLock lock(&mu_);
  accepting_ = false;
  return result;
}

void UnixListener::Close() {
  absl::MutexLock lock(&mu_);
  if (closed_) return;
  closed_ = true;
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof(one));
  // The mutex is free during the wait, which Accept needs in order to clear accepting_.
  mu_.Await(absl::Condition(
      +[](bool* accepting) { return !*accepting; }, &accepting_));
  socket_.reset();
  ::unlink(path_.c_str());
}

}  // namespace corvane::pluginframework
