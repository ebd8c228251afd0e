// The plug-in's Unix socket: a listening stream socket at a fresh, unique
// path in the socket directory, owner-only (0600), or handed to a group with
// mode 0660. Closing the listener closes the socket and removes its file; a
// listener that fails to open leaves no file behind, and one that is open
// has its file removed should a fatal signal end the process (see
// fatal_signals.h).
//
// Accept hands out only connections that have sent something. Every peer
// of this socket speaks first (a gRPC client its preface or TLS hello, a
// multiplexing host its first frame), at once after connecting, so a
// connection that stays silent is no client: it waits, without a thread,
// among at most kMaxSilentConnections others for kFirstByteTimeout, and the
// oldest of them is closed when a newcomer needs its place or its time runs
// out; one made by the process that started this one (the host, whose
// multiplexed connection may speak only once its first stream opens) is
// closed for a newcomer only when no other is left. Accept takes every
// queued connection as soon as it can, judges it then (a client's first
// bytes are there by the time it is accepted) and never waits on a peer,
// so connections that send nothing cannot fill the socket's backlog, where
// the kernel would refuse the host's connect, nor take a place that a
// speaking connection needs. The first drop of a burst is logged.
//
// Accept outlasts temporary shortages: when accept(2) fails for want of
// descriptors, buffers or memory, a silent connection gives up its
// descriptor; without one, it logs once per burst and tries again after a
// short, growing pause, so load never ends serving.
//
// Thread-safe as Listener promises: one Accept at a time, Close from any
// thread (it waits for a blocked Accept to return before the socket goes).
#ifndef CORVANE_PKG_PLUGINFRAMEWORK_UNIX_LISTENER_H_
#define CORVANE_PKG_PLUGINFRAMEWORK_UNIX_LISTENER_H_

#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "pkg/launch/environment.h"
#include "pkg/pluginframework/listener.h"
#include "pkg/pluginframework/logging/logger.h"
#include "pkg/posix/unique_fd.h"

namespace corvane::pluginframework {

// Where the framework's sockets go, from the launch environment. The broker's
// listeners follow the same settings as the main one.
struct SocketSettings {
  std::string directory;  // never empty
  std::string group;      // empty: keep the group and mode the system gives

  // PLUGIN_UNIX_SOCKET_DIR if set, else TMPDIR if set, else "/tmp"; the group
  // from PLUGIN_UNIX_SOCKET_GROUP.
  static SocketSettings FromEnvironment(const launch::Getenv& getenv);
};

class UnixListener final : public Listener {
 public:
  // How long an accepted connection may stay silent: as long as a whole TLS
  // handshake may take, and as long as a multiplexing host has to make
  // its connection after the handshake line; a local client sends its
  // first bytes within milliseconds even on a loaded machine. Connections
  // of the process that started this one (the host) are not timed out.
  static constexpr absl::Duration kFirstByteTimeout = absl::Seconds(5);
  // Silent connections held at once, one descriptor each: under a flood,
  // the number of newcomers a connection that has not yet spoken outlasts.
  static constexpr int kMaxSilentConnections = 128;

  // Binds and listens inside a private 0700 directory made in the socket
  // directory, sets the mode (and group) there, then moves the socket to a
  // unique path "<directory>/plugin<random uint32>" without replacing
  // anything (up to 10000 draws). The socket is reachable only once its mode
  // holds, whatever the umask. A directory works exactly when the longest
  // such path (ten digits) fits a Unix socket address, 107 bytes; the
  // staging path is never longer. Errors name what failed. `logger`
  // (optional) hears about temporary accept failures.
  static absl::StatusOr<std::unique_ptr<UnixListener>> Open(
      const SocketSettings& settings, std::shared_ptr<Logger> logger = nullptr);

  ~UnixListener() override;

  absl::StatusOr<posix::UniqueFd> Accept() override;
  void Close() override;
  std::string Network() const override { return "unix"; }
  std::string Address() const override { return path_; }

 private:
  UnixListener(posix::UniqueFd socket, posix::UniqueFd wake, std::string path,
               std::shared_ptr<Logger> logger);
  // Whether the peer of `connection` is the process that started this one.
  bool FromParent(int connection) const;

  // A connection accepted before it has sent anything.
  struct Silent {
    posix::UniqueFd connection;
    absl::Time deadline;
    bool from_parent;  // made by the process that started this one
  };

  // The next connection that has spoken, from the backlog or the silent
  // ones; Accept's work without its bookkeeping.
  absl::StatusOr<posix::UniqueFd> NextSpoken(int socket);
  // Keeps `connection` among the silent ones, closing the oldest when they
  // are at their bound; that one when it has spoken meanwhile.
  std::optional<posix::UniqueFd> Hold(posix::UniqueFd connection);
  // Closes silent connections whose time has run out.
  void Expire();
  void Dropped();

  const std::string path_;
  const std::shared_ptr<Logger> logger_;
  const pid_t parent_;
  // Slot of the path in the fatal-signal cleanup table.
  const int cleanup_slot_;
  // Written by Close to wake a blocked Accept.
  const posix::UniqueFd wake_;
  absl::Mutex mu_;
  posix::UniqueFd socket_ ABSL_GUARDED_BY(mu_);
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  bool accepting_ ABSL_GUARDED_BY(mu_) = false;
  // Oldest first. Used by Accept alone, and cleared by Close once no Accept
  // runs.
  std::deque<Silent> silent_;
  // A silent connection was dropped since none was held; Accept's alone.
  bool dropping_ = false;
};

namespace internal {

// The group id named by `group`: a decimal id (leading zeros and a "+"
// allowed), or else a name, looked up in /etc/group and then in the
// system's group database. An id with a minus sign, one that does not fit a
// gid_t, or (gid_t)-1 (which chown reads as "leave the group") is refused
// as out of range.
absl::StatusOr<gid_t> LookupGroup(absl::string_view group);

}  // namespace internal
}  // namespace corvane::pluginframework

#endif  // CORVANE_PKG_PLUGINFRAMEWORK_UNIX_LISTENER_H_
