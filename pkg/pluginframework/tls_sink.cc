#include "pkg/pluginframework/tls_sink.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <list>
#include <memory>
#include <thread>
#include <utility>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <grpcpp/server_posix.h>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "pkg/pluginframework/sink_admission.h"
#include "pkg/pluginframework/tls/openssl_handles.h"
#include "pkg/posix/fd_io.h"
#include "pkg/posix/thread.h"
#include "pkg/posix/wait.h"

namespace corvane::pluginframework {
namespace {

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
    const absl::Status ready = posix::PollUntil(fd, events, deadline);
    if (absl::IsDeadlineExceeded(ready)) return false;
    if (!ready.ok()) return ready;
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
    if (!ssl || !posix::SetNonBlocking(outer.get()).ok() || SSL_set_fd(ssl.get(), outer.get()) != 1)
      return;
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

std::unique_ptr<ConnectionSink> NewTLSSink(grpc::Server& server, SSLContextPtr context,
                                           SinkOptions options) {
  return std::make_unique<TLSSink>(server, std::move(context), std::move(options));
}

}  // namespace corvane::pluginframework
