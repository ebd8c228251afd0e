#include "pkg/pluginframework/unix_listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "absl/algorithm/container.h"
#include "absl/random/random.h"
#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/strip.h"
#include "absl/time/clock.h"
#include "pkg/errors/errors.h"
#include "pkg/launch/environment.h"
#include "pkg/pluginframework/fatal_signals.h"
#include "pkg/posix/accept.h"
#include "pkg/posix/fd_io.h"
#include "pkg/posix/group.h"
#include "pkg/posix/unix_socket.h"
#include "pkg/posix/wait.h"

namespace corvane::pluginframework {
namespace {

constexpr int kMaxNameDraws = 10000;

// Socket names are "plugin" and a decimal uint32, so at most this long.
constexpr absl::string_view kNamePrefix = "plugin";
constexpr size_t kLongestName = kNamePrefix.size() + 10;
// The staging path, in place of the socket's name, needs no more room than
// the longest name: any directory that has room for the announced path has
// room for the staging one.
constexpr absl::string_view kStagingTemplate = ".plugin-XXXXXX";
constexpr absl::string_view kStagedSocket = "/s";
static_assert(kStagingTemplate.size() + kStagedSocket.size() <= kLongestName);
// sun_path holds the path and its terminating NUL.
constexpr size_t kLongestSocketPath = sizeof(sockaddr_un::sun_path) - 1;

std::string WithSlash(absl::string_view directory) {
  std::string prefix(directory);
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  return prefix;
}

// Moves the socket file at `from` to a fresh "plugin<n>" name in
// `directory`, never replacing a file that is there.
absl::StatusOr<std::string> MoveToFreshName(const std::string& from, absl::string_view directory) {
  const std::string prefix = absl::StrCat(WithSlash(directory), kNamePrefix);
  absl::BitGen random;
  for (int draw = 0; draw < kMaxNameDraws; ++draw) {
    std::string path = absl::StrCat(prefix, absl::Uniform<uint32_t>(random));
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
      return path;
    }
    if (errno == EEXIST) continue;
    return errors::FromErrno(errno, absl::StrCat("rename ", from, " to ", path));
  }
  return errors::New(
      absl::StrCat("no free socket name in ", directory, " after ", kMaxNameDraws, " attempts"),
      absl::StatusCode::kResourceExhausted);
}

// A directory only this user can enter, removed (with what is left in it)
// when destroyed.
class PrivateDirectory {
 public:
  static absl::StatusOr<PrivateDirectory> Create(absl::string_view parent) {
    std::string path = absl::StrCat(WithSlash(parent), kStagingTemplate);
    if (::mkdtemp(path.data()) == nullptr) {
      return errors::FromErrno(errno, absl::StrCat("open ", path));
    }
    return PrivateDirectory(std::move(path));
  }
  PrivateDirectory(PrivateDirectory&& other) noexcept : path_(std::exchange(other.path_, "")) {}
  ~PrivateDirectory() {
    if (path_.empty()) return;
    ::unlink(socket_path().c_str());
    ::rmdir(path_.c_str());
  }
  std::string socket_path() const { return absl::StrCat(path_, kStagedSocket); }

 private:
  explicit PrivateDirectory(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Owner-only without a group; with one, the group's members may connect too.
absl::Status ApplyMode(const std::string& path, absl::string_view group) {
  if (!group.empty()) {
    absl::StatusOr<gid_t> gid = internal::LookupGroup(group);
    if (!gid.ok()) return gid.status();
    int rc;
    do {
      rc = ::chown(path.c_str(), static_cast<uid_t>(-1), *gid);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return errors::FromErrno(errno, absl::StrCat("chown ", path));
  }
  if (::chmod(path.c_str(), group.empty() ? 0600 : 0660) != 0) {
    return errors::FromErrno(errno, absl::StrCat("chmod ", path));
  }
  return absl::OkStatus();
}

}  // namespace

namespace internal {

absl::StatusOr<gid_t> LookupGroup(absl::string_view group) {
  const std::string context = absl::StrFormat("failed to find gid from %s", errors::Quote(group));
  absl::string_view digits = group;
  const bool negative = absl::ConsumePrefix(&digits, "-");
  if (!negative) absl::ConsumePrefix(&digits, "+");
  if (!digits.empty() && absl::c_all_of(digits, absl::ascii_isdigit)) {
    // Group ids are unsigned: a minus sign, even on "-0", marks a mistake
    // rather than a group.
    uint64_t id = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (negative || error == std::errc::result_out_of_range ||
        id >= static_cast<uint64_t>(static_cast<gid_t>(-1))) {
      return errors::New(absl::StrCat(context, ": group id out of range"),
                         absl::StatusCode::kInvalidArgument);
    }
    return static_cast<gid_t>(id);
  }
  const std::string name(group);
  absl::StatusOr<std::optional<gid_t>> found = posix::FindGroup(name);
  if (!found.ok()) return errors::Wrap(found.status(), context);
  if (!found->has_value()) {
    return errors::New(absl::StrCat(context, ": group: unknown group ", name),
                       absl::StatusCode::kNotFound);
  }
  return **found;
}

}  // namespace internal

SocketSettings SocketSettings::FromEnvironment(const launch::Getenv& getenv) {
  SocketSettings settings;
  settings.directory = getenv(launch::kSocketDirVariable);
  if (settings.directory.empty()) settings.directory = getenv("TMPDIR");
  if (settings.directory.empty()) settings.directory = "/tmp";
  settings.group = getenv(launch::kSocketGroupVariable);
  return settings;
}

absl::StatusOr<std::unique_ptr<UnixListener>> UnixListener::Open(const SocketSettings& settings,
                                                                 std::shared_ptr<Logger> logger) {
  // Decided by the directory alone, not by how many digits the drawn number
  // happens to have, so a directory works always or never.
  const size_t longest = WithSlash(settings.directory).size() + kLongestName;
  if (longest > kLongestSocketPath) {
    return errors::New(
        absl::StrFormat("socket directory %s too long: socket paths in it take up to %d bytes, "
                        "a Unix socket path at most %d",
                        errors::Quote(settings.directory), longest, kLongestSocketPath),
        absl::StatusCode::kInvalidArgument);
  }
  // Made where no one else can reach it until its mode holds; the process
  // umask is left alone, as other threads may be creating files.
  absl::StatusOr<PrivateDirectory> staging = PrivateDirectory::Create(settings.directory);
  if (!staging.ok()) return staging.status();
  const std::string staged = staging->socket_path();
  absl::StatusOr<posix::UniqueFd> socket = posix::ListenUnix(staged);
  if (!socket.ok()) return socket.status();
  // Accept takes connections until the backlog is empty.
  if (absl::Status status = posix::SetNonBlocking(socket->get()); !status.ok()) {
    return errors::Wrap(status, staged);
  }
  if (absl::Status status = ApplyMode(staged, settings.group); !status.ok()) return status;
  posix::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return errors::FromErrno(errno, "eventfd");
  absl::StatusOr<std::string> path = MoveToFreshName(staged, settings.directory);
  if (!path.ok()) return path.status();
  return std::unique_ptr<UnixListener>(
      new UnixListener(std::move(*socket), std::move(wake), *path, std::move(logger)));
}

UnixListener::UnixListener(posix::UniqueFd socket, posix::UniqueFd wake, std::string path,
                           std::shared_ptr<Logger> logger)
    : path_(std::move(path)),
      logger_(std::move(logger)),
      parent_(::getppid()),
      cleanup_slot_(RememberSocketFile(path_)),
      wake_(std::move(wake)),
      socket_(std::move(socket)) {}

UnixListener::~UnixListener() { Close(); }

bool UnixListener::FromParent(int connection) const {
  ucred peer{};
  socklen_t size = sizeof(peer);
  return ::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
         peer.pid == parent_;
}

namespace {

enum class FirstBytes { kSpoken, kSilent, kGone };

// Looks at what `fd` has received so far without taking it.
FirstBytes FirstBytesOf(int fd) {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return FirstBytes::kSpoken;
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return FirstBytes::kSilent;
  return FirstBytes::kGone;  // closed without a byte, or reset
}

absl::Status ClosedError() {
  return errors::New("accept: use of closed network connection", absl::StatusCode::kUnavailable);
}

}  // namespace

absl::StatusOr<posix::UniqueFd> UnixListener::Accept() {
  int socket;
  {
    absl::MutexLock lock(&mu_);
    if (closed_) return ClosedError();
    accepting_ = true;
    socket = socket_.get();
  }
  absl::StatusOr<posix::UniqueFd> result = NextSpoken(socket);
  absl::MutexLock lock(&mu_);
  accepting_ = false;
  return result;
}

absl::StatusOr<posix::UniqueFd> UnixListener::NextSpoken(int socket) {
  const std::string what = absl::StrCat("accept unix ", path_);
  posix::AcceptNotices notices;
  if (logger_) {
    notices.paused = [this](const absl::Status& failure) {
      logger_->Error("accept failed; retrying", {"error", failure});
    };
    notices.resumed = [this] { logger_->Info("accepting connections again"); };
  }
  posix::AcceptPause pause(notices);
  std::vector<pollfd> fds;
  for (;;) {
    // Takes what is queued first, judging each connection as it comes; a
    // round is bounded, so that Close and the silent connections are
    // looked at even while the queue never empties.
    for (int round = 0; round < kMaxSilentConnections; ++round) {
      const int conn = ::accept4(socket, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn >= 0) {
        pause.Accepted();
        posix::UniqueFd connection(conn);
        const FirstBytes first = FirstBytesOf(conn);
        if (first == FirstBytes::kSpoken) return connection;
        if (first == FirstBytes::kSilent) {
          std::optional<posix::UniqueFd> spoken = Hold(std::move(connection));
          if (spoken.has_value()) return *std::move(spoken);
        }
        continue;
      }
      const int error = errno;
      if (error == EAGAIN) break;
      // A peer that went away before being accepted costs nothing.
      if (error == EINTR || error == ECONNABORTED) continue;
      if (!posix::AcceptFailureMayPass(error)) return errors::FromErrno(error, what);
      if (!silent_.empty()) {
        // A connection that has said nothing gives its descriptor to one
        // that may.
        silent_.pop_front();
        Dropped();
        continue;
      }
      absl::StatusOr<posix::WaitResult> paused =
          posix::Wait({}, absl::Now() + pause.Failed(errors::FromErrno(error, what)), wake_.get());
      if (!paused.ok()) return errors::Wrap(paused.status(), "accept");
      if (paused->woken) return ClosedError();
    }
    // Waits for a newcomer, the first bytes of a silent connection, or the
    // time of the oldest to run out.
    fds.assign({{socket, POLLIN, 0}});
    for (const Silent& silent : silent_) fds.push_back({silent.connection.get(), POLLIN, 0});
    absl::Time deadline = absl::InfiniteFuture();
    for (const Silent& silent : silent_) deadline = std::min(deadline, silent.deadline);
    absl::StatusOr<posix::WaitResult> waited =
        posix::Wait(absl::MakeSpan(fds), deadline, wake_.get());
    if (!waited.ok()) return errors::Wrap(waited.status(), "accept");
    if (waited->woken) return ClosedError();
    std::optional<posix::UniqueFd> spoken;
    std::deque<Silent> still_silent;
    for (size_t i = 0; i < silent_.size(); ++i) {
      const FirstBytes first =
          fds[i + 1].revents == 0 ? FirstBytes::kSilent : FirstBytesOf(fds[i + 1].fd);
      if (first == FirstBytes::kSpoken && !spoken.has_value()) {
        spoken = std::move(silent_[i].connection);
      } else if (first != FirstBytes::kGone) {
        // One that spoke after the first is found by the next wait.
        still_silent.push_back(std::move(silent_[i]));
      }
    }
    silent_.swap(still_silent);
    Expire();
    if (spoken.has_value()) return *std::move(spoken);
  }
}

std::optional<posix::UniqueFd> UnixListener::Hold(posix::UniqueFd connection) {
  std::optional<posix::UniqueFd> spoken;
  Expire();
  if (static_cast<int>(silent_.size()) >= kMaxSilentConnections) {
    auto oldest = std::find_if(silent_.begin(), silent_.end(),
                               [](const Silent& silent) { return !silent.from_parent; });
    if (oldest == silent_.end()) oldest = silent_.begin();
    posix::UniqueFd given_way = std::move(oldest->connection);
    silent_.erase(oldest);
    if (FirstBytesOf(given_way.get()) == FirstBytes::kSpoken) {
      spoken = std::move(given_way);
    } else {
      Dropped();
    }
  }
  // The host's own connections are never timed out: it may take its time
  // to open its first stream, and gives way only at the bound.
  const bool from_parent = FromParent(connection.get());
  silent_.push_back({std::move(connection),
                     from_parent ? absl::InfiniteFuture() : absl::Now() + kFirstByteTimeout,
                     from_parent});
  return spoken;
}

void UnixListener::Expire() {
  const absl::Time now = absl::Now();
  const size_t before = silent_.size();
  silent_.erase(std::remove_if(silent_.begin(), silent_.end(),
                               [now](const Silent& silent) { return silent.deadline <= now; }),
                silent_.end());
  if (silent_.size() < before) Dropped();
  if (silent_.empty()) dropping_ = false;
}

void UnixListener::Dropped() {
  if (std::exchange(dropping_, true) || !logger_) return;
  logger_->Warn(
      "closing connections that sent nothing",
      {"timeout", absl::FormatDuration(kFirstByteTimeout), "limit", kMaxSilentConnections});
}

void UnixListener::Close() {
  absl::MutexLock lock(&mu_);
  if (closed_) return;
  closed_ = true;
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof(one));
  mu_.Await(absl::Condition(
      +[](bool* accepting) { return !*accepting; }, &accepting_));
  silent_.clear();
  socket_.reset();
  ::unlink(path_.c_str());
  ForgetSocketFile(cleanup_slot_);
}

}  // namespace corvane::pluginframework
