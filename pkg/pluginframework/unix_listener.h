// The plug-in's Unix socket: a listening stream socket at a fresh, unique
// path in the socket directory, optionally handed to a group with mode 0660.
// Closing the listener closes the socket and removes its file; a listener
// that fails to open leaves no file behind.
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
#include "pkg/pluginframework/listener.h"
#include "pkg/pluginframework/serve.h"
#include "pkg/pluginframework/unique_fd.h"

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

class UnixListener final : public Listener {
 public:
  // Reserves a unique path "<directory>/plugin<random uint32>" (the file is
  // created exclusively with mode 0600 and removed again, up to 10000 draws),
  // listens on it and applies the group. Errors name what failed.
  static absl::StatusOr<std::unique_ptr<UnixListener>> Open(
      const SocketSettings& settings);

  ~UnixListener() override;

  absl::StatusOr<UniqueFd> Accept() override;
  void Close() override;
  std::string Network() const override { return "unix"; }
  std::string Address() const override { return path_; }

 private:
  UnixListener(UniqueFd socket, UniqueFd wake, std::string path);

  const std::string path_;
  // Written by Close to wake a blocked Accept.
  const UniqueFd wake_;
  absl::Mutex mu_;
  UniqueFd socket_ ABSL_GUARDED_BY(mu_);
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  bool accepting_ ABSL_GUARDED_BY(mu_) = false;
};

// A connection to the Unix stream socket at `path`.
absl::StatusOr<UniqueFd> DialUnix(const std::string& path);

namespace internal {

// The group id named by `group`: a decimal id, or else a name in the
// system's group database.
absl::StatusOr<gid_t> LookupGroup(absl::string_view group);

}  // namespace internal
}  // namespace corvane::pluginframework

#endif  // CORVANE_PKG_PLUGINFRAMEWORK_UNIX_LISTENER_H_
