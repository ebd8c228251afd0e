#include "pkg/pluginframework/connection_sink.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include <grpcpp/server_posix.h>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "pkg/errors/errors.h"
#include "pkg/pluginframework/connection_calls.h"
#include "pkg/pluginframework/sink_admission.h"
#include "pkg/posix/fd_io.h"
#include "pkg/posix/thread.h"
#include "pkg/posix/wait.h"

namespace corvane::pluginframework {
namespace {

// How soon the watcher tries again after a wait that failed for all of its
// connections at once.
constexpr absl::Duration kRetryWatchAfter = absl::Milliseconds(100);

class DirectSink final : public ConnectionSink {
 public:
  DirectSink(grpc::Server& server, SinkOptions options, posix::UniqueFd wake)
      : server_(server),
        max_connections_(options.max_connections),
        calls_(std::move(options.calls)),
        logger_(options.logger),
        refusals_(options.logger, options.max_connections),
        wake_(std::move(wake)) {}
  ~DirectSink() override { Close(); }

  absl::Status Start() {
    absl::StatusOr<std::thread> watcher =
        posix::StartThread("connection watcher", [this] { Watch(); });
    if (!watcher.ok()) return watcher.status();
    watcher_ = *std::move(watcher);
    return absl::OkStatus();
  }

  void Deliver(posix::UniqueFd connection) override {
    bool evicted = false;
    {
      absl::MutexLock lock(&mu_);
      if (closed_) return;
      const auto room = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
        return closed_ || static_cast<int>(watched_.size()) < max_connections_;
      };
      if (!room() && EvictIdlest()) {
        evicted = true;
        mu_.AwaitWithTimeout(absl::Condition(&room), kEvictionWait);
      }
      if (closed_) return;
      if (!room()) {
        refusals_.Refused(kAtCap);
        return;
      }
    }
    if (evicted && !std::exchange(evicting_, true)) {
      logger_->Warn("closing idle connections to take new ones", {"limit", max_connections_});
    }
    if (!evicted) evicting_ = false;
    posix::UniqueFd duplicate(::fcntl(connection.get(), F_DUPFD_CLOEXEC, 0));
    // The server's event engine expects a non-blocking descriptor.
    if (!duplicate.valid() || !posix::SetNonBlocking(connection.get()).ok()) {
      refusals_.Refused("out of descriptors");
      return;
    }
    refusals_.Taken();
    const int fd = connection.get();
    // Registered before gRPC sees the connection, so that its first call
    // is counted.
    std::shared_ptr<ConnectionCalls::Activity> activity =
        calls_ != nullptr ? calls_->Register(fd) : nullptr;
    grpc::AddInsecureChannelFromFd(&server_, connection.release());
    absl::MutexLock lock(&mu_);
    watched_.push_back({std::move(duplicate), fd, std::move(activity)});
    Wake();
  }

  void Close() override {
    {
      absl::MutexLock lock(&mu_);
      if (closed_) return;
      closed_ = true;
      Wake();
    }
    if (watcher_.joinable()) watcher_.join();
    absl::MutexLock lock(&mu_);
    watched_.clear();
  }

 private:
  // A connection handed to gRPC, watched through a duplicate of it.
  struct Watched {
    posix::UniqueFd duplicate;
    int fd;  // gRPC's descriptor, which names the connection
    std::shared_ptr<ConnectionCalls::Activity> activity;  // null: calls not counted
    bool evicted = false;
  };

  void Wake() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof(one));
  }

  // Shuts down the connection without an open call that has been idle
  // longest, preferring one that never carried a call (what a flood of
  // idle connections looks like) over one that has (the host's, between
  // calls); false when every connection carries a call. Its place is free
  // once the watcher sees the hang-up.
  bool EvictIdlest() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    Watched* idlest = nullptr;
    ConnectionCalls::Activity::State idlest_state;
    for (Watched& watched : watched_) {
      if (watched.evicted || watched.activity == nullptr) continue;
      const ConnectionCalls::Activity::State state = watched.activity->state();
      if (state.open_calls > 0) continue;
      if (idlest == nullptr || std::pair(state.ever_called, state.idle_since) <
                                   std::pair(idlest_state.ever_called, idlest_state.idle_since)) {
        idlest = &watched;
        idlest_state = state;
      }
    }
    if (idlest == nullptr) return false;
    idlest->evicted = true;
    // On the socket, not the descriptor: gRPC's copy ends as well.
    ::shutdown(idlest->duplicate.get(), SHUT_RDWR);
    return true;
  }

  // Only this thread removes entries, so the descriptors it waits on stay
  // open while it waits.
  void Watch() {
    std::vector<pollfd> fds;
    bool failing = false;
    for (;;) {
      fds.clear();
      {
        absl::MutexLock lock(&mu_);
        if (closed_) return;
        for (const Watched& watched : watched_) fds.push_back({watched.duplicate.get(), 0, 0});
      }
      absl::StatusOr<posix::WaitResult> waited =
          posix::Wait(absl::MakeSpan(fds), absl::InfiniteFuture(), wake_.get());
      if (!waited.ok()) {
        if (!std::exchange(failing, true)) {
          logger_->Error("cannot watch connections", {"error", waited.status()});
        }
        EndUnwatchable(fds);
        continue;
      }
      failing = false;
      if (waited->woken) {
        uint64_t count;
        (void)!::read(wake_.get(), &count, sizeof(count));
      }
      absl::MutexLock lock(&mu_);
      for (const pollfd& p : fds) {
        if (p.revents != 0) Unwatch(p.fd);
      }
    }
  }

  // After a wait on all of `fds` failed: ends the connections that cannot
  // be waited on alone, so that the others go on being served. When each
  // can, the failure was the whole set's: it is tried again after a pause
  // (woken by Close) rather than at once.
  void EndUnwatchable(absl::Span<const pollfd> fds) {
    bool ended = false;
    for (const pollfd& p : fds) {
      pollfd alone{p.fd, 0, 0};
      if (posix::Wait(absl::MakeSpan(&alone, 1), absl::InfinitePast()).ok()) continue;
      ended = true;
      ::shutdown(p.fd, SHUT_RDWR);
      absl::MutexLock lock(&mu_);
      Unwatch(p.fd);
    }
    if (!ended) (void)posix::Wait({}, absl::Now() + kRetryWatchAfter, wake_.get());
  }

  // Forgets the connection watched through `duplicate`, whose end gRPC
  // sees by itself.
  void Unwatch(int duplicate) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    auto ended = std::find_if(watched_.begin(), watched_.end(), [duplicate](const Watched& w) {
      return w.duplicate.get() == duplicate;
    });
    if (calls_ != nullptr) calls_->Unregister(ended->fd, ended->activity.get());
    watched_.erase(ended);
  }

  grpc::Server& server_;
  const int max_connections_;
  const std::shared_ptr<ConnectionCalls> calls_;
  const std::shared_ptr<Logger> logger_;
  RefusalLog refusals_;
  // Set by the first eviction of a burst; the accept loop's alone.
  bool evicting_ = false;
  const posix::UniqueFd wake_;
  std::thread watcher_;
  absl::Mutex mu_;
  std::vector<Watched> watched_ ABSL_GUARDED_BY(mu_);
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace

absl::StatusOr<std::unique_ptr<ConnectionSink>> NewDirectSink(grpc::Server& server,
                                                              SinkOptions options) {
  posix::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return errors::FromErrno(errno, "eventfd");
  auto sink = std::make_unique<DirectSink>(server, std::move(options), std::move(wake));
  if (absl::Status started = sink->Start(); !started.ok()) return started;
  return sink;
}

}  // namespace corvane::pluginframework
