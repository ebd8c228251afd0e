// Writes a multiplexed connection's frames: whole, one at a time, in the
// order they were queued, each within the write time-out.
//
// A sender either waits for its frame's result (Send, SendBy) or does not
// (SendNoWait: window updates, resets, ping replies). A waiting sender that
// finds nothing queued and nobody writing writes its frame itself, which
// spares a hand-over; everything else goes through the send queue to the
// send thread, which runs Run and writes up to 32 frames per system call.
// The queue of frames nobody waits for is bounded, so a peer that never
// reads cannot make it grow.
//
// A write that fails, or times out with part of a frame on the wire, ends
// the connection through the `fail` callback (called without the writer's
// lock); a frame none of which went out in time is dropped and the
// connection goes on.
//
// The writer borrows the socket. Close stops it; the socket may be closed
// once the send thread has returned and AwaitNoWriter has, so that no
// sender can write to a reused descriptor number. Thread-safe.
#ifndef CORVANE_PKG_PLUGINFRAMEWORK_MUX_FRAME_WRITER_H_
#define CORVANE_PKG_PLUGINFRAMEWORK_MUX_FRAME_WRITER_H_

#include <array>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "absl/types/span.h"
#include "pkg/pluginframework/logging/logger.h"
#include "pkg/pluginframework/mux/frame.h"

namespace corvane::pluginframework::mux::internal {

// A data frame's payload: memory that the sender lends, or bytes waiting
// in a pipe, which move to the socket without passing through memory.
struct Payload {
  absl::string_view bytes;
  int pipe = -1;
  size_t pipe_size = 0;
  size_t size() const { return pipe >= 0 ? pipe_size : bytes.size(); }
};

class FrameWriter {
 public:
  // Writes to `fd`, a connected non-blocking stream socket. `logger` may be
  // null.
  FrameWriter(int fd, absl::Duration write_timeout, std::shared_ptr<Logger> logger,
              std::function<void(absl::Status)> fail);
  FrameWriter(const FrameWriter&) = delete;
  FrameWriter& operator=(const FrameWriter&) = delete;

  // Queues a frame and waits until it is written, at most the write
  // time-out for queueing and writing together. The payload is lent until
  // then.
  absl::Status Send(const Header& header, Payload payload = {}) ABSL_LOCKS_EXCLUDED(mu_);
  // The same with its own deadline.
  absl::Status SendBy(const Header& header, Payload payload, absl::Time deadline)
      ABSL_LOCKS_EXCLUDED(mu_);
  // Queues a frame without a payload and without waiting for it; dropped if
  // not written within the write time-out. With `may_block`, a full send
  // queue holds the caller back until there is room or the frame's queueing
  // time is up (then the frame is dropped); without it, a full queue drops
  // the frame at once.
  void SendNoWait(const Header& header, bool may_block = false) ABSL_LOCKS_EXCLUDED(mu_);

  // The send thread's loop: returns once closed or once the connection
  // failed.
  void Run() ABSL_LOCKS_EXCLUDED(mu_);

  // Stops taking frames: queued and later ones fail with "session
  // shutdown". Idempotent.
  void Close() ABSL_LOCKS_EXCLUDED(mu_);
  // Waits until no sender is writing its own frame. Call after Close.
  void AwaitNoWriter() ABSL_LOCKS_EXCLUDED(mu_);

 private:
  struct Outgoing;

  // Writes a batch of started frames in order; returns false once the
  // connection has failed.
  bool WriteBatch(absl::Span<const std::shared_ptr<Outgoing>> batch) ABSL_LOCKS_EXCLUDED(mu_);
  void Complete(Outgoing& frame, absl::Status result) ABSL_LOCKS_EXCLUDED(mu_);
  bool closed() const ABSL_LOCKS_EXCLUDED(mu_);
  void Log(absl::string_view line) const {
    if (logger_) logger_->LogPlainLine(line);
  }

  const int fd_;
  const absl::Duration write_timeout_;
  const std::shared_ptr<Logger> logger_;
  const std::function<void(absl::Status)> fail_;

  mutable absl::Mutex mu_;
  absl::CondVar work_cv_;  // work for the send thread
  absl::CondVar sent_cv_;  // a frame was started or finished
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  // A thread is writing frames: the send thread or a sender writing its
  // own frame while the queue was empty.
  bool writing_ ABSL_GUARDED_BY(mu_) = false;
  std::deque<std::shared_ptr<Outgoing>> queue_ ABSL_GUARDED_BY(mu_);
};

}  // namespace corvane::pluginframework::mux::internal

#endif  // CORVANE_PKG_PLUGINFRAMEWORK_MUX_FRAME_WRITER_H_
