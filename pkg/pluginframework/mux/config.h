// Settings of a multiplexed connection: which end it is, its limits and
// its time-outs.
//
// Plain values; thread-safe to read.
#ifndef CORVANE_PKG_PLUGINFRAMEWORK_MUX_CONFIG_H_
#define CORVANE_PKG_PLUGINFRAMEWORK_MUX_CONFIG_H_

#include <memory>

#include "absl/time/time.h"
#include "pkg/pluginframework/logging/logger.h"

namespace corvane::pluginframework::mux {

enum class Role {
  kAccepting,   // the end that accepted the socket connection: even ids
  kConnecting,  // the end that connected: odd ids
};

// Limits and time-outs. The defaults are the protocol's values, but for
// max_streams, this project's own bound; tests shorten the durations.
struct Config {
  // Streams opened by the peer and not yet accepted; beyond this a new
  // stream is refused with RST.
  int accept_backlog = 256;
  // Streams in the table (open or half-closed, either end's) beyond which
  // a stream the peer opens is refused with RST. Each stream the plug-in
  // serves costs a bridged socket pair, a pipe and two pump threads; the
  // host opens one stream per gRPC connection (its channel and one per
  // brokered connection), a handful at a time. 32 is several times that
  // and keeps the worst case near 130 descriptors and 64 threads.
  int max_streams = 32;
  // Own opens awaiting the peer's ACK; further opens wait.
  int max_pending_opens = 256;
  bool keepalive = true;
  // A ping goes out this long after the previous one ended.
  absl::Duration keepalive_interval = absl::Seconds(30);
  // Queueing and writing one frame; also the wait for a ping reply.
  absl::Duration write_timeout = absl::Seconds(10);
  // Wait for the peer's ACK of a stream opened here; then the connection
  // ends.
  absl::Duration stream_open_timeout = absl::Seconds(75);
  // Wait for the peer's FIN after closing a stream here; then the stream is
  // reset.
  absl::Duration stream_close_timeout = absl::Seconds(300);
  // Receives fatal conditions and dropped frames as plain log lines. Null:
  // nothing is logged.
  std::shared_ptr<Logger> logger;
};

}  // namespace corvane::pluginframework::mux

#endif  // CORVANE_PKG_PLUGINFRAMEWORK_MUX_CONFIG_H_
