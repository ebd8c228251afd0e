// Turns the interrupt, terminate and hang-up signals into an orderly stop of
// the administrator's commands: the call in flight is cancelled, the command
// sees interrupted() and shuts the plug-in down instead of leaving it
// running. A second signal ends the process at once (the default action).
//
// Handlers, not blocked signals, so that a plug-in started afterwards gets
// the default dispositions back when it is executed.
//
// At most one Interruption exists at a time. Thread-safe.
#ifndef CORVANE_TOOLS_PLUGIN_HOST_INTERRUPTION_H_
#define CORVANE_TOOLS_PLUGIN_HOST_INTERRUPTION_H_

#include <grpcpp/client_context.h>

#include <memory>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "pkg/posix/unique_fd.h"

namespace corvane::tools::plugin_host {

class Interruption {
 public:
  // Installs the handlers; they are removed again when the object goes.
  static absl::StatusOr<std::unique_ptr<Interruption>> Install();
  ~Interruption();
  Interruption(const Interruption&) = delete;
  Interruption& operator=(const Interruption&) = delete;

  bool interrupted() const;
  // Readable once a signal has arrived (stays readable); for posix::Wait.
  int fd() const { return read_end_.get(); }

  // While the returned guard lives, a signal cancels `context`; one that
  // came before cancels it at once.
  class Watch {
   public:
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

   private:
    friend class Interruption;
    explicit Watch(Interruption& owner) : owner_(owner) {}
    Interruption& owner_;
  };
  [[nodiscard]] std::unique_ptr<Watch> Cancels(grpc::ClientContext& context);

 private:
  Interruption(posix::UniqueFd read_end, posix::UniqueFd stop_read, posix::UniqueFd stop_write);
  void WaitForSignal();

  const posix::UniqueFd read_end_;
  const posix::UniqueFd stop_read_;
  const posix::UniqueFd stop_write_;
  mutable absl::Mutex mu_;
  bool interrupted_ ABSL_GUARDED_BY(mu_) = false;
  grpc::ClientContext* watched_ ABSL_GUARDED_BY(mu_) = nullptr;
  std::thread waiter_;
};

}  // namespace corvane::tools::plugin_host

#endif  // CORVANE_TOOLS_PLUGIN_HOST_INTERRUPTION_H_
