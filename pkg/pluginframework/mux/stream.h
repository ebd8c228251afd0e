// One stream of a multiplexed connection: an independent, flow-controlled
// byte stream in each direction, with its own deadlines. Each stream has a
// 256 KiB window in each direction, fixed on both ends.
//
// A stream is created by its session (Session::Open, Session::Accept, or
// the receive thread for a stream the peer opens), which shares ownership
// with the caller. It shares the connection's state and stays valid after
// its Session is destroyed (its operations then fail).
//
// Thread-safe.
#ifndef CORVANE_PKG_PLUGINFRAMEWORK_MUX_STREAM_H_
#define CORVANE_PKG_PLUGINFRAMEWORK_MUX_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "absl/base/thread_annotations.h"
#include "absl/functional/function_ref.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "pkg/pluginframework/mux/frame.h"

namespace corvane::pluginframework::mux {

// Every stream starts with this window in both directions; neither end
// ever grows it further, so nothing is negotiated.
inline constexpr uint32_t kMaxStreamWindow = 262144;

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

  Stream(std::shared_ptr<internal::Core> core, uint32_t id, State state, uint16_t owed_flag);

  friend class Bridges;

  // The frame for the peer's window, if one is due (see the .cc).
  absl::Status SendWindowUpdate(bool establish) ABSL_LOCKS_EXCLUDED(mu_);
  // Takes a payload from the peer that fits the receive window. Returns the
  // increment of a window update now due (only after bytes went straight to
  // the sink), or 0.
  uint32_t Deliver(internal::Chunk payload) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Splits `size` bytes into data frames within the send window; `send`
  // writes the frame whose payload starts at `offset`.
  absl::Status WriteFrames(size_t size,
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

}  // namespace corvane::pluginframework::mux

#endif  // CORVANE_PKG_PLUGINFRAMEWORK_MUX_STREAM_H_
