// A multiplexed connection: many independent, flow-controlled byte streams
// carried over one connected stream socket, framed as frame.h describes.
//
// Either end may run a Session. The accepting role (the plug-in) opens
// streams with even ids from 2, the connecting role (the host) with odd ids
// from 1. Each stream has a 256 KiB window in each direction, fixed on both
// ends. Keep-alive pings detect a peer that stopped answering.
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
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/functional/function_ref.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "pkg/pluginframework/logging/logger.h"
#include "pkg/pluginframework/mux/frame.h"
#include "pkg/pluginframework/unique_fd.h"

namespace corvane::pluginframework::mux {

// Error texts of the multiplexer, as both ends report them.
inline constexpr absl::string_view kErrSessionShutdown = "session shutdown";
inline constexpr absl::string_view kErrInvalidVersion =
    "invalid protocol version";
inline constexpr absl::string_view kErrInvalidMsgType = "invalid msg type";
inline constexpr absl::string_view kErrDuplicateStream =
    "duplicate stream initiated";
inline constexpr absl::string_view kErrRecvWindowExceeded =
    "recv window exceeded";
inline constexpr absl::string_view kErrUnexpectedFlag = "unexpected flag";
inline constexpr absl::string_view kErrKeepaliveTimeout = "keepalive timeout";
inline constexpr absl::string_view kErrStreamsExhausted = "streams exhausted";
inline constexpr absl::string_view kErrRemoteGoAway =
    "remote end is not accepting connections";
inline constexpr absl::string_view kErrUnexpectedGoAway =
    "unexpected go away received";
inline constexpr absl::string_view kErrTimeout = "i/o deadline reached";
inline constexpr absl::string_view kErrConnectionWriteTimeout =
    "connection write timeout";
inline constexpr absl::string_view kErrStreamReset = "connection reset";
inline constexpr absl::string_view kErrStreamClosed = "stream closed";

// Every stream starts with this window in both directions; neither end
// ever grows it further, so nothing is negotiated.
inline constexpr uint32_t kMaxStreamWindow = 262144;

enum class Role {
  kAccepting,   // the end that accepted the socket connection: even ids
  kConnecting,  // the end that connected: odd ids
};

// Limits and time-outs. The defaults are the protocol's values; tests
// shorten the durations.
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

namespace internal {
class Core;

// A payload as it came off the socket.
struct Chunk {
  std::unique_ptr<char[]> data;
  size_t size = 0;
};
}  // namespace internal

// One stream of a Session. Obtained from Session::Open or Session::Accept;
// the caller shares ownership with the session.
class Stream : public std::enable_shared_from_this<Stream> {
 public:
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  uint32_t id() const { return id_; }

  // Reads up to `size` bytes, waiting for at least one. Returns 0 once the
  // peer closed its side and everything it sent was read.
  absl::StatusOr<size_t> Read(char* buffer, size_t size);

  // Writes all of `data`, waiting for window as needed. Fails with "stream
  // closed" after Close, "connection reset" after the peer's RST.
  absl::Status Write(absl::string_view data);

  // Writes `size` bytes waiting in `pipe` (read end): they move from the
  // pipe to the connection without being copied through memory. The pipe
  // must hold them all; the caller keeps ownership.
  absl::Status WriteFromPipe(int pipe, size_t size);

  // Half-close: tells the peer nothing more will be written. Reading goes
  // on until the peer closes its side too. Idempotent.
  absl::Status Close();

  // Abandons the stream: the peer gets RST (sent without waiting), and
  // reads and writes here fail with "connection reset". This is how a
  // stream that cannot be served is refused. Idempotent.
  void Reset();

  // Deadlines for Read and Write (waiting for window); absl::InfiniteFuture()
  // for none. A passed deadline fails with "i/o deadline reached".
  void SetDeadline(absl::Time deadline);
  void SetReadDeadline(absl::Time deadline);
  void SetWriteDeadline(absl::Time deadline);

 private:
  friend class internal::Core;
  enum class State {
    kSynSent,
    kSynReceived,
    kEstablished,
    kLocalClosed,
    kRemoteClosed,
    kClosed,
    kReset,
  };

  Stream(std::shared_ptr<internal::Core> core, uint32_t id, State state,
         uint16_t owed_flag);

  friend class Bridges;

  // The frame for the peer's window, if one is due (see the .cc).
  absl::Status SendWindowUpdate(bool establish) ABSL_LOCKS_EXCLUDED(mu_);
  // Takes a payload from the peer that fits the receive window. Returns the
  // increment of a window update now due (only after bytes went straight to
  // the sink), or 0.
  uint32_t Deliver(internal::Chunk payload) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Splits `size` bytes into data frames within the send window; `send`
  // writes the frame whose payload starts at `offset`.
  absl::Status WriteFrames(
      size_t size,
      absl::FunctionRef<absl::Status(const Header&, size_t offset)> send);
  // A socket that a Bridges pump copies this stream's data to: while the
  // pump has nothing in hand, the receive thread writes arriving data to it
  // directly, sparing the pump's wake-up. -1 detaches it.
  void SetSink(int fd) ABSL_LOCKS_EXCLUDED(mu_);

  const std::shared_ptr<internal::Core> core_;
  const uint32_t id_;

  mutable absl::Mutex mu_;
  absl::CondVar readable_;  // data, FIN, RST, end, deadline change
  absl::CondVar writable_;  // window, RST, end, deadline change
  State state_ ABSL_GUARDED_BY(mu_);
  uint16_t owed_flag_ ABSL_GUARDED_BY(mu_);  // SYN or ACK not yet sent
  bool awaiting_ack_ ABSL_GUARDED_BY(mu_) = false;
  bool remote_fin_ ABSL_GUARDED_BY(mu_) = false;
  bool session_ended_ ABSL_GUARDED_BY(mu_) = false;
  uint32_t recv_window_ ABSL_GUARDED_BY(mu_) = kMaxStreamWindow;
  uint32_t send_window_ ABSL_GUARDED_BY(mu_) = kMaxStreamWindow;
  std::deque<internal::Chunk> recv_chunks_ ABSL_GUARDED_BY(mu_);
  size_t recv_offset_ ABSL_GUARDED_BY(mu_) = 0;  // into the first chunk
  size_t buffered_ ABSL_GUARDED_BY(mu_) = 0;
  absl::Time read_deadline_ ABSL_GUARDED_BY(mu_) = absl::InfiniteFuture();
  absl::Time write_deadline_ ABSL_GUARDED_BY(mu_) = absl::InfiniteFuture();
  int sink_fd_ ABSL_GUARDED_BY(mu_) = -1;
  // Read handed bytes to the pump that may not be in the sink yet.
  bool sink_holding_ ABSL_GUARDED_BY(mu_) = false;
  uint64_t close_timer_ ABSL_GUARDED_BY(mu_) = 0;  // 0: none
  uint64_t open_timer_ ABSL_GUARDED_BY(mu_) = 0;
};

class Session {
 public:
  // Takes over `conn`, a connected stream socket, and starts the threads.
  static absl::StatusOr<std::unique_ptr<Session>> Start(UniqueFd conn,
                                                        Role role,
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
