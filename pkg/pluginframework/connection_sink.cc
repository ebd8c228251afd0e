#include "pkg/pluginframework/connection_sink.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <list>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <grpcpp/server_posix.h>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "pkg/errors/errors.h"
#include "pkg/pluginframework/tls/openssl_handles.h"
#include "pkg/pluginframework/connection_calls.h"
#include "pkg/posix/thread.h"
#include "pkg/posix/wait.h"

namespace corvane::pluginframework {
namespace {

// How long a newcomer waits for an evicted connection to let go of its place.
constexpr absl::Duration kEvictionWait = absl::Seconds(1);
// How soon the watcher tries again after a wait that failed for all of its
// connections at once.
constexpr absl::Duration kRetryWatchAfter = absl::Milliseconds(100);

bool SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Logs the first refusal of a burst; a connection taken ends the burst.
class RefusalLog {
 public:
  RefusalLog(std::shared_ptr<Logger> logger, int limit) : logger_(std::move(logger)), limit_(limit) {}

  void Refused(absl::string_view reason) {
    if (std::exchange(refusing_, true)) return;
    logger_->Warn("refusing connections", {"reason", reason, "limit", limit_});
  }
  void Taken() {
    if (std::exchange(refusing_, false)) logger_->Info("taking connections again");
  }

 private:
  const std::shared_ptr<Logger> logger_;
  const int limit_;
  bool refusing_ = false;  // the accept loop's alone
};

constexpr absl::string_view kAtCap = "too many connections";
constexpr absl::string_view kNoThread = "cannot start a thread";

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
    if (!duplicate.valid() || !SetNonBlocking(connection.get())) {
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
      if (idlest == nullptr ||
          std::pair(state.ever_called, state.idle_since) <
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


// Waits for `events` on `fd` until `deadline`; false when it passed.
absl::StatusOr<bool> WaitFor(int fd, short events, absl::Time deadline) {
  pollfd p = {fd, events, 0};
  absl::StatusOr<posix::WaitResult> waited = posix::Wait(absl::MakeSpan(&p, 1), deadline);
  if (!waited.ok()) return waited.status();
  return !waited->timed_out;
}

// The poll events a TLS call that returned `rc` waits for; 0 when it failed.
short TLSWaitsFor(SSL* ssl, int rc) {
  switch (SSL_get_error(ssl, rc)) {
    case SSL_ERROR_WANT_READ:
      return POLLIN;
    case SSL_ERROR_WANT_WRITE:
      return POLLOUT;
    default:
      return 0;
  }
}

// The same for a plain read or send on a non-blocking socket that returned
// -1; -1 when it was interrupted and is to be tried again.
short PlainWaitsFor(short events) {
  if (errno == EAGAIN) return events;
  return errno == EINTR ? -1 : 0;
}

// False when the peer failed the handshake or took too long; a wait that
// failed is an error.
absl::StatusOr<bool> Handshake(SSL* ssl, int fd, absl::Time deadline) {
  for (;;) {
    const int rc = SSL_accept(ssl);
    if (rc == 1) return true;
    const short events = TLSWaitsFor(ssl, rc);
    if (events == 0) return false;
    absl::StatusOr<bool> ready = WaitFor(fd, events, deadline);
    if (!ready.ok() || !*ready) return ready;
  }
}

// One direction's bytes on their way: [offset, size) is still to be written.
struct Pending {
  char bytes[16384];
  size_t offset = 0;
  size_t size = 0;
  bool empty() const { return offset == size; }
  void Filled(size_t n) {
    offset = 0;
    size = n;
  }
};

// Copies between the TLS side (`ssl` on `outer`) and gRPC's side (`inner`)
// until gRPC closes its side and everything it wrote has gone out, or
// either side fails. Both descriptors are non-blocking. Only a failed wait
// is an error: the ends of a connection are not.
absl::Status Pump(SSL* ssl, int outer, int inner) {
  auto to_inner = std::make_unique<Pending>();
  auto to_outer = std::make_unique<Pending>();
  bool outer_ended = false;
  bool inner_ended = false;
  for (;;) {
    short outer_events = 0;
    short inner_events = 0;
    for (bool progress = true; progress;) {
      progress = false;
      if (!outer_ended && to_inner->empty()) {
        const int n = SSL_read(ssl, to_inner->bytes, sizeof(to_inner->bytes));
        if (n > 0) {
          to_inner->Filled(static_cast<size_t>(n));
          progress = true;
        } else if (const short events = TLSWaitsFor(ssl, n); events != 0) {
          outer_events |= events;
        } else {
          // The host is done sending (or gone); gRPC hears end of stream
          // and closes its side, which ends the bridge.
          outer_ended = true;
          ::shutdown(inner, SHUT_WR);
        }
      }
      if (!to_inner->empty()) {
        const ssize_t n = ::send(inner, to_inner->bytes + to_inner->offset,
                                 to_inner->size - to_inner->offset, MSG_NOSIGNAL);
        const short events = n > 0 ? 0 : PlainWaitsFor(POLLOUT);
        if (n > 0) to_inner->offset += static_cast<size_t>(n);
        if (events == 0 && n <= 0) return absl::OkStatus();
        progress = progress || n > 0 || events < 0;
        if (events > 0) inner_events |= events;
      }
      if (!inner_ended && to_outer->empty()) {
        const ssize_t n = ::read(inner, to_outer->bytes, sizeof(to_outer->bytes));
        const short events = n >= 0 ? 0 : PlainWaitsFor(POLLIN);
        if (n > 0) to_outer->Filled(static_cast<size_t>(n));
        if (n == 0) inner_ended = true;
        if (n < 0 && events == 0) return absl::OkStatus();
        progress = progress || n > 0 || events < 0;
        if (events > 0) inner_events |= events;
      }
      if (!to_outer->empty()) {
        const int n = SSL_write(ssl, to_outer->bytes + to_outer->offset,
                                static_cast<int>(to_outer->size - to_outer->offset));
        if (n > 0) {
          to_outer->offset += static_cast<size_t>(n);
          progress = true;
        } else if (const short events = TLSWaitsFor(ssl, n); events != 0) {
          outer_events |= events;
        } else {
          return absl::OkStatus();
        }
      }
    }
    if (inner_ended && to_outer->empty()) {
      (void)SSL_shutdown(ssl);  // best effort: the close notice
      return absl::OkStatus();
    }
    pollfd fds[2] = {{outer, outer_events, 0}, {inner, inner_events, 0}};
    if (absl::StatusOr<posix::WaitResult> waited = posix::Wait(fds, absl::InfiniteFuture());
        !waited.ok()) {
      return waited.status();
    }
    // A hang-up with nothing to wait for ends the bridge; one with data
    // still readable is seen by the reads above.
    if (((fds[0].revents & (POLLERR | POLLNVAL)) != 0) ||
        ((fds[1].revents & (POLLERR | POLLNVAL)) != 0)) {
      return absl::OkStatus();
    }
    if ((fds[0].revents & POLLHUP) != 0 && outer_events == POLLOUT) return absl::OkStatus();
    if ((fds[1].revents & POLLHUP) != 0 && inner_events == POLLOUT) return absl::OkStatus();
  }
}

class TLSSink final : public ConnectionSink {
 public:
  TLSSink(grpc::Server& server, SSLContextPtr context, SinkOptions options)
      : server_(server),
        context_(std::move(context)),
        options_(std::move(options)),
        refusals_(options_.logger, options_.max_connections) {}
  ~TLSSink() override { Close(); }

  void Deliver(posix::UniqueFd connection) override {
    std::shared_ptr<Bridge> bridge;
    {
      absl::MutexLock lock(&mu_);
      if (closed_) return;
      Reap();
      if (active_ >= options_.max_connections && EvictOldestHandshake()) {
        const auto room = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
          return active_ < options_.max_connections;
        };
        mu_.AwaitWithTimeout(absl::Condition(&room), kEvictionWait);
        Reap();
      }
      if (active_ >= options_.max_connections) {
        refusals_.Refused(kAtCap);
        return;
      }
      bridge = std::make_shared<Bridge>();
      bridge->outer = connection.get();
      bridge->started = absl::Now();
      absl::StatusOr<std::thread> thread = posix::StartThread(
          "TLS connection", [this, bridge, connection = std::move(connection)]() mutable {
            Run(bridge, std::move(connection));
          });
      if (!thread.ok()) {
        // The connection went with the thread that did not start: refused.
        refusals_.Refused(kNoThread);
        return;
      }
      bridge->thread = *std::move(thread);
      ++active_;
      bridges_.push_back(std::move(bridge));
    }
    refusals_.Taken();
  }

  void Close() override {
    std::list<std::shared_ptr<Bridge>> bridges;
    {
      absl::MutexLock lock(&mu_);
      closed_ = true;
      for (const std::shared_ptr<Bridge>& bridge : bridges_) {
        if (bridge->finished) continue;
        // Both sides, so that a bridge waiting for gRPC ends too.
        ::shutdown(bridge->outer, SHUT_RDWR);
        if (bridge->inner >= 0) ::shutdown(bridge->inner, SHUT_RDWR);
      }
      bridges.swap(bridges_);
    }
    for (const std::shared_ptr<Bridge>& bridge : bridges) {
      if (bridge->thread.joinable()) bridge->thread.join();
    }
  }

 private:
  // One bridged connection. Its flags are read and written under the
  // sink's mu_; `outer` and `inner` (once set) are valid for shutdown(2)
  // until `finished` is set.
  struct Bridge {
    int outer = -1;
    int inner = -1;
    absl::Time started;
    bool handshaken = false;
    bool evicted = false;
    bool finished = false;
    std::thread thread;
  };

  void Run(std::shared_ptr<Bridge> bridge, posix::UniqueFd outer) {
    Serve(*bridge, outer);
    absl::MutexLock lock(&mu_);
    bridge->finished = true;
    --active_;
    // The descriptors close after this, once no one may shut them down.
  }

  void Serve(Bridge& bridge, const posix::UniqueFd& outer) {
    SSLPtr ssl(SSL_new(context_.get()));
    if (!ssl || !SetNonBlocking(outer.get()) || SSL_set_fd(ssl.get(), outer.get()) != 1) return;
    const absl::StatusOr<bool> handshaken =
        Handshake(ssl.get(), outer.get(), absl::Now() + options_.handshake_timeout);
    ERR_clear_error();
    if (!handshaken.ok()) {
      options_.logger->Error("TLS handshake", {"error", handshaken.status()});
    }
    if (!handshaken.ok() || !*handshaken) return;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) return;
    posix::UniqueFd inner(pair[0]);
    posix::UniqueFd grpc_side(pair[1]);
    {
      absl::MutexLock lock(&mu_);
      if (closed_) return;
      bridge.handshaken = true;
      bridge.inner = inner.get();
      grpc::AddInsecureChannelFromFd(&server_, grpc_side.release());
    }
    const absl::Status pumped = Pump(ssl.get(), outer.get(), inner.get());
    ERR_clear_error();
    if (!pumped.ok()) options_.logger->Error("TLS connection ended", {"error", pumped});
  }

  // Joins bridges that have ended.
  void Reap() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    for (auto it = bridges_.begin(); it != bridges_.end();) {
      if (!(*it)->finished) {
        ++it;
        continue;
      }
      // It takes mu_ no more after setting `finished`.
      (*it)->thread.join();
      it = bridges_.erase(it);
    }
  }

  // Cuts the oldest connection still in its handshake; false when there is
  // none.
  bool EvictOldestHandshake() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    for (const std::shared_ptr<Bridge>& bridge : bridges_) {
      if (bridge->finished || bridge->handshaken || bridge->evicted) continue;
      bridge->evicted = true;
      ::shutdown(bridge->outer, SHUT_RDWR);
      return true;
    }
    return false;
  }

  grpc::Server& server_;
  const SSLContextPtr context_;
  const SinkOptions options_;
  RefusalLog refusals_;
  absl::Mutex mu_;
  // Oldest first.
  std::list<std::shared_ptr<Bridge>> bridges_ ABSL_GUARDED_BY(mu_);
  int active_ ABSL_GUARDED_BY(mu_) = 0;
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

std::unique_ptr<ConnectionSink> NewTLSSink(grpc::Server& server, SSLContextPtr context,
                                           SinkOptions options) {
  return std::make_unique<TLSSink>(server, std::move(context), std::move(options));
}

}  // namespace corvane::pluginframework
