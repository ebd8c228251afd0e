// A multiplexed connection: many independent, flow-controlled byte streams
// carried over one connected stream socket, framed as frame.h describes.
//
// Either end may run a Session. The accepting role (the plug-in) opens
// streams with even ids from 2, the connecting role (the host) with odd ids
// from 1. Keep-alive pings detect a peer that stopped answering. The
// connection's state lives in session_core.h, its streams in stream.h, the
// framing in frame_reader.h and frame_writer.h, its timers in
// timer_queue.h.
//
// A Session owns its socket and four threads: one reads frames in order, one
// writes queued frames, one sends keep-alive pings and one runs the open and
// close timers. Frames go out whole, one at a time, in the order they were
// queued; a sender that finds nothing queued writes its frame itself, which
// spares a hand-over on the way. The connection
// ends on Close(), on a protocol violation by the peer, when the socket
// fails, or when the peer stops answering; the first reason is kept as the
// end reason. Ending wakes every waiter; afterwards every operation fails
// with "session shutdown" and a waiting Accept with the end reason.
//
// Session and Stream are thread-safe. Streams share the connection's state
// and stay valid after their Session is destroyed (their operations then
// fail).
#ifndef CORVANE_PKG_PLUGINFRAMEWORK_MUX_SESSION_H_
#define CORVANE_PKG_PLUGINFRAMEWORK_MUX_SESSION_H_

#include <cstddef>
#include <memory>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "pkg/pluginframework/mux/config.h"
#include "pkg/pluginframework/mux/error_texts.h"
#include "pkg/pluginframework/mux/frame.h"
#include "pkg/pluginframework/mux/stream.h"
#include "pkg/posix/unique_fd.h"

namespace corvane::pluginframework::mux {

namespace internal {
class Core;
}  // namespace internal

class Session {
 public:
  // Takes over `conn`, a connected stream socket, and starts the threads.
  static absl::StatusOr<std::unique_ptr<Session>> Start(posix::UniqueFd conn, Role role,
                                                        Config config = {});
  // Ends the connection (if not yet ended) and joins the threads.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens a stream: sends its SYN without waiting for the peer's ACK. Waits
  // while too many opens await their ACK.
  absl::StatusOr<std::shared_ptr<Stream>> Open();

  // The next stream the peer opened, acknowledged; waits for one. Fails
  // with the end reason once the connection has ended.
  absl::StatusOr<std::shared_ptr<Stream>> Accept();

  // Round trip of one ping, within the write time-out.
  absl::StatusOr<absl::Duration> Ping();

  // Ends the connection with "session shutdown" unless it has ended
  // already; no go-away is sent. Waits for the threads. Idempotent.
  void Close();

  // Waits until the connection has ended and returns the end reason.
  absl::Status Wait() const;
  bool IsClosed() const;
  // Streams in the table (open or half-closed).
  size_t NumStreams() const;

 private:
  explicit Session(std::shared_ptr<internal::Core> core);
  const std::shared_ptr<internal::Core> core_;
};

}  // namespace corvane::pluginframework::mux

#endif  // CORVANE_PKG_PLUGINFRAMEWORK_MUX_SESSION_H_
