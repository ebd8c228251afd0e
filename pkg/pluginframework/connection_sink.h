// Where the accept loop delivers each connection it takes from the
// listener: into the gRPC server, at most a fixed number at a time. A
// connection beyond the cap is refused (closed at once), logged once per
// burst; once connections end, new ones are served again.
//
// Without TLS the connected socket becomes a gRPC transport directly. The
// sink keeps a duplicate of it that one watcher thread polls: gRPC shuts the
// socket down before it closes it, and a peer that goes away hangs it up,
// either of which frees the connection's place. At the cap, the connection
// without an open call that has been idle longest gives way to a newcomer,
// one that never carried a call before one that did, so connections that
// only sent a preface cannot lock the host out; a newcomer is refused only
// when every connection carries a call.
//
// With TLS (tls_sink.h) the sink terminates TLS itself with OpenSSL, one thread per
// connection: the handshake must finish within a deadline, and at the cap
// the oldest connection still in its handshake gives way to a newcomer, so
// connections that stall in their handshake cannot lock the host out (those
// that never send a byte never get here: see unix_listener.h). The
// plaintext goes to gRPC through a socket pair, as a plain transport; no
// socket path besides the listener's exists.
//
// Deliver is called from the accept loop only; Close from any thread once
// the accept loop has ended. The sink must outlive both; it is destroyed
// after Close. The server must outlive the sink.
#ifndef CORVANE_PKG_PLUGINFRAMEWORK_CONNECTION_SINK_H_
#define CORVANE_PKG_PLUGINFRAMEWORK_CONNECTION_SINK_H_

#include <memory>

#include <grpcpp/server.h>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "pkg/pluginframework/connection_calls.h"
#include "pkg/pluginframework/logging/logger.h"
#include "pkg/posix/unique_fd.h"

namespace corvane::pluginframework {

struct SinkOptions {
  // Connections served at once; when multiplexing, the streams handed to
  // gRPC across all of the host's connections. The host keeps a handful of connections (its main
  // channel, broker and relay streams); 64 leaves it ample room while bounding what a flood costs:
  // under TLS at most 64 bridge threads and 3 descriptors each.
  int max_connections = 64;
  // A local handshake takes milliseconds even on a loaded machine.
  absl::Duration handshake_timeout = absl::Seconds(5);
  std::shared_ptr<Logger> logger;  // required
  // Without TLS: the calls of the connections handed over, counted by the
  // server's interceptor, which let an idle connection give way at the
  // cap. Absent: connections beyond the cap are refused.
  std::shared_ptr<ConnectionCalls> calls;
};

class ConnectionSink {
 public:
  virtual ~ConnectionSink() = default;
  // Serves `connection`, or closes it when it cannot be taken.
  virtual void Deliver(posix::UniqueFd connection) = 0;
  // Ends every connection the sink still carries and takes no more; waits
  // for the sink's threads. Idempotent.
  virtual void Close() = 0;
};

// Hands connections to `server` as plain gRPC transports. Fails when the
// watcher cannot be started.
absl::StatusOr<std::unique_ptr<ConnectionSink>> NewDirectSink(grpc::Server& server,
                                                              SinkOptions options);

}  // namespace corvane::pluginframework

#endif  // CORVANE_PKG_PLUGINFRAMEWORK_CONNECTION_SINK_H_
