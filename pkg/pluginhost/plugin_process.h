// A plug-in executable started as the host starts it: a child process with
// the given arguments and environment, standard input from /dev/null, and
// standard output and standard error captured by two reader threads.
//
// The process is killed (SIGKILL) and reaped when the object is destroyed,
// unless it has already been waited for. Thread-safe.
#ifndef CORVANE_PKG_PLUGINHOST_PLUGIN_PROCESS_H_
#define CORVANE_PKG_PLUGINHOST_PLUGIN_PROCESS_H_

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "pkg/posix/unique_fd.h"

namespace corvane::pluginhost {

// Environment changes on top of this process's own: a value sets the
// variable, nullopt removes it.
using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

class PluginProcess {
 public:
  static absl::StatusOr<std::unique_ptr<PluginProcess>> Start(
      const std::string& executable, const std::vector<std::string>& arguments,
      const EnvironmentChanges& environment);
  ~PluginProcess();
  PluginProcess(const PluginProcess&) = delete;
  PluginProcess& operator=(const PluginProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The first line of standard output, without its "\n". Fails when the
  // output ends first or `timeout` passes.
  absl::StatusOr<std::string> ReadLine(absl::Duration timeout);

  // Everything captured so far.
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until standard error holds `text` or `timeout` passes.
  bool WaitForStderr(absl::string_view text, absl::Duration timeout) const;

  // Sends a signal (ignored once the process has been reaped).
  void Signal(int signal);

  // The exit status: the code of a normal exit, or 128 plus the signal that
  // ended it. Fails when `timeout` passes first. Once it has returned a
  // status, both capture threads have reached the end of their streams.
  absl::StatusOr<int> Wait(absl::Duration timeout);

 private:
  explicit PluginProcess(pid_t pid);
  absl::Status StartReaders(posix::UniqueFd out, posix::UniqueFd err);
  void Capture(posix::UniqueFd fd, std::string* sink, bool* ended);

  const pid_t pid_;
  mutable absl::Mutex mu_;
  std::string stdout_ ABSL_GUARDED_BY(mu_);
  std::string stderr_ ABSL_GUARDED_BY(mu_);
  bool stdout_ended_ ABSL_GUARDED_BY(mu_) = false;
  bool stderr_ended_ ABSL_GUARDED_BY(mu_) = false;
  std::optional<int> exit_status_ ABSL_GUARDED_BY(mu_);
  std::thread stdout_reader_;
  std::thread stderr_reader_;
};

}  // namespace corvane::pluginhost

#endif  // CORVANE_PKG_PLUGINHOST_PLUGIN_PROCESS_H_
