// The plug-in's Unix socket: a listening stream socket at a fresh, unique
// path in the socket directory, owner-only (0600), or handed to a group with
// mode 0660. Closing the listener closes the socket and removes its file; a
// listener that fails to open leaves no file behind, and one that is open
// has its file removed should a fatal signal end the process (see
// fatal_signals.h).
//
// Accept outlasts temporary shortages: when accept(2) fails for want of
// descriptors, buffers or memory, it logs once per burst and tries again
// after a short, growing pause, so load never ends serving.
//
// Thread-safe as Listener promises: one Accept at a time, Close from any
// thread (it waits for a blocked Accept to return before the socket goes).
#ifndef CORVANE_PKG_PLUGINFRAMEWORK_UNIX_LISTENER_H_
#define CORVANE_PKG_PLUGINFRAMEWORK_UNIX_LISTENER_H_

#include <memory>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "pkg/pluginframework/logging/logger.h"
#include "pkg/pluginframework/serve.h"
#include "pkg/pluginframework/mux/listener.h"
#include "pkg/posix/unique_fd.h"

namespace corvane::pluginframework {

// Where the framework's sockets go, from the launch environment. The broker's
// listeners follow the same settings as the main one.
struct SocketSettings {
  std::string directory;  // never empty
  std::string group;      // empty: keep the group and mode the system gives

  // PLUGIN_UNIX_SOCKET_DIR if set, else TMPDIR if set, else "/tmp"; the group
  // from PLUGIN_UNIX_SOCKET_GROUP.
  static SocketSettings FromEnvironment(const Getenv& getenv);
};

class UnixListener final : public mux::Listener {
 public:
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

  // Waits `pause` unless Close comes first; false when it did.
  bool PauseUnlessClosed(absl::Duration pause);

  const std::string path_;
  const std::shared_ptr<Logger> logger_;
  // Slot of the path in the fatal-signal cleanup table.
  const int cleanup_slot_;
  // Written by Close to wake a blocked Accept.
  const posix::UniqueFd wake_;
  absl::Mutex mu_;
  posix::UniqueFd socket_ ABSL_GUARDED_BY(mu_);
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  bool accepting_ ABSL_GUARDED_BY(mu_) = false;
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
