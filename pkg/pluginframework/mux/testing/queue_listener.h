// Tests: a main listener whose connections the test hands in. Thread-safe.
#ifndef CORVANE_PKG_PLUGINFRAMEWORK_MUX_TESTING_QUEUE_LISTENER_H_
#define CORVANE_PKG_PLUGINFRAMEWORK_MUX_TESTING_QUEUE_LISTENER_H_

#include <deque>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "pkg/pluginframework/listener.h"
#include "pkg/pluginframework/mux/testing/socket_pair.h"
#include "pkg/posix/unique_fd.h"

namespace corvane::pluginframework::mux::testing {

// A main listener whose connections the test hands in: each Connect makes
// a socket pair, queues one end for Accept and returns the other.
class QueueListener : public pluginframework::Listener {
 public:
  posix::UniqueFd Connect() {
    auto [mine, theirs] = SocketPair();
    absl::MutexLock l(&mu_);
    queue_.push_back(std::move(mine));
    changed_.SignalAll();
    return std::move(theirs);
  }
  // The next Accept fails with `error` instead.
  void FailAccept(absl::Status error) {
    absl::MutexLock l(&mu_);
    error_ = std::move(error);
    changed_.SignalAll();
  }
  absl::StatusOr<posix::UniqueFd> Accept() override {
    absl::MutexLock l(&mu_);
    while (!closed_ && queue_.empty() && error_.ok()) changed_.Wait(&mu_);
    if (!error_.ok()) return std::exchange(error_, absl::OkStatus());
    if (closed_) return absl::CancelledError("listener closed");
    posix::UniqueFd fd = std::move(queue_.front());
    queue_.pop_front();
    ++accepted_;
    return fd;
  }
  void Close() override {
    absl::MutexLock l(&mu_);
    closed_ = true;
    changed_.SignalAll();
  }
  std::string Network() const override { return "unix"; }
  std::string Address() const override { return "/tmp/plugin-test"; }

  bool closed() const {
    absl::MutexLock l(&mu_);
    return closed_;
  }
  int accepted() const {
    absl::MutexLock l(&mu_);
    return accepted_;
  }

 private:
  mutable absl::Mutex mu_;
  absl::CondVar changed_;
  std::deque<posix::UniqueFd> queue_ ABSL_GUARDED_BY(mu_);
  absl::Status error_ ABSL_GUARDED_BY(mu_);
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  int accepted_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace corvane::pluginframework::mux::testing

#endif  // CORVANE_PKG_PLUGINFRAMEWORK_MUX_TESTING_QUEUE_LISTENER_H_
