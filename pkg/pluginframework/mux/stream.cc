/*
 * Moves bytes between callers' threads and one shared connection, under a fixed credit window in
 * each direction. WriteFrames cuts outgoing data into frames, taking credit under mu_ and handing
 * each frame to the core's writer after unlocking. Incoming payloads enter through Deliver, which
 * pushes them into a sink socket or queues them for Read, and consumed bytes go back to the peer
 * as window updates. The mutable state sits behind mu_, and blocked calls recheck it after each
 * wake-up. Close and Reset change the state first, then tell the core and the peer.
 */
#include "pkg/pluginframework/mux/stream.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "pkg/pluginframework/mux/error_texts.h"
#include "pkg/pluginframework/mux/session_core.h"

namespace corvane::pluginframework::mux {

using internal::DeadlineError;
using internal::Fail;
using internal::ShutdownError;
using internal::WindowUpdate;

Stream::Stream(std::shared_ptr<internal::Core> core, uint32_t id, State state, uint16_t owed_flag)
    : core_(std::move(core)), id_(id), state_(state), owed_flag_(owed_flag) {}

Stream::~Stream() = default;

// Tells the peer how much more it may send: the bytes read since the last
// update. Held back below half a window unless a flag is owed (`establish`
// also moves a stream that the peer opened to established).
absl::Status Stream::SendWindowUpdate(bool establish) {
  Header header;
  {
    absl::MutexLock l(&mu_);
    if (state_ == State::kReset) {
      return Fail(kErrStreamReset, absl::StatusCode::kAborted);
    }
    if (session_ended_) return ShutdownError();
    if (establish && state_ == State::kSynReceived) {
      state_ = State::kEstablished;
    }
    // The window is made up of unused credit, buffered bytes and consumed bytes not yet reported;
    // this yields the last part. If 200000 bytes arrived and 150000 were read, it is 262144 -
    // 50000 - 62144 = 150000, over the 131072 threshold, so an update goes out.
    uint32_t increment = kMaxStreamWindow - static_cast<uint32_t>(buffered_) - recv_window_;
    uint16_t flags = owed_flag_;
    if (increment < kMaxStreamWindow / 2 && flags == 0) {
      return absl::OkStatus();
    }
    owed_flag_ = 0;
    // Credited before the frame leaves, so data the peer sends in answer already fits. The send
    // itself runs without mu_.
    recv_window_ += increment;
    header = WindowUpdate(flags, id_, increment);
  }
  return core_->writer().Send(header);
}

uint32_t Stream::Deliver(internal::Chunk payload) {
  const size_t size = payload.size;
  // The payload must fit the window, or this unsigned subtraction would wrap.
  recv_window_ -= static_cast<uint32_t>(size);
  size_t sent = 0;
  // Going straight to the sink is right only if no earlier bytes are queued here or still in the
  // pump's hands; otherwise the output would be out of order.
  if (sink_fd_ >= 0 && buffered_ == 0 && !sink_holding_) {
    ssize_t n = ::send(sink_fd_, payload.data.get(), size, MSG_DONTWAIT | MSG_NOSIGNAL);
    // A full or failed socket leaves the rest to the pump, which waits or
    // reports.
    if (n > 0) sent = static_cast<size_t>(n);
  }
  if (sent < size) {
    // The chunk is kept whole and the offset skips what the sink took: of 1000 bytes with 400
    // sent, the offset is 400 and buffered_ grows by 600.
    if (recv_chunks_.empty()) recv_offset_ = sent;  // else sent is 0
    buffered_ += size - sent;
    recv_chunks_.push_back(std::move(payload));
    readable_.Signal();
  }
  // With nothing consumed here, Read will report the credit later. An owed flag has to travel on a
  // frame that carries it, so that case is left to SendWindowUpdate or WriteFrames.
  if (sent == 0 || owed_flag_ != 0) return 0;
  uint32_t increment = kMaxStreamWindow - static_cast<uint32_t>(buffered_) - recv_window_;
  if (increment < kMaxStreamWindow / 2) return 0;
  recv_window_ += increment;
  return increment;
}

// Deliver sends while holding mu_, so once this returns it no longer uses the previous descriptor.
void Stream::SetSink(int fd) {
  absl::MutexLock l(&mu_);
  sink_fd_ = fd;
  sink_holding_ = false;
}

absl::StatusOr<size_t> Stream::Read(char* buffer, size_t size) {
  if (size == 0) return 0;
  size_t copied = 0;
  {
    absl::MutexLock l(&mu_);
    // A pump calls again only once it wrote out what it had.
    sink_holding_ = false;
    while (buffered_ == 0) {
      // These checks run only with an empty buffer, so bytes already received are still handed out
      // after a reset, a session end or a passed deadline. FIN is tested before the session end,
      // so a finished stream still reads as a clean end.
      if (state_ == State::kReset) {
        return Fail(kErrStreamReset, absl::StatusCode::kAborted);
      }
      if (remote_fin_) return 0;
      if (session_ended_) return ShutdownError();
      if (state_ == State::kClosed) return 0;
      if (absl::Now() >= read_deadline_) return DeadlineError();
      readable_.WaitWithDeadline(&mu_, read_deadline_);
    }
    while (copied < size && !recv_chunks_.empty()) {
      internal::Chunk& chunk = recv_chunks_.front();
      size_t take = std::min(size - copied, chunk.size - recv_offset_);
      std::memcpy(buffer + copied, chunk.data.get() + recv_offset_, take);
      copied += take;
      recv_offset_ += take;
      if (recv_offset_ == chunk.size) {
        recv_chunks_.pop_front();
        recv_offset_ = 0;
      }
    }
    buffered_ -= copied;
    // From here until the next Read the pump may hold unwritten bytes, so Deliver must queue.
    sink_holding_ = sink_fd_ >= 0;
  }
  // The data is the caller's either way; a failed update means the
  // connection is failing and the next call will say so.
  (void)SendWindowUpdate(false);
  return copied;
}

absl::Status Stream::WriteFrames(
    size_t size, absl::FunctionRef<absl::Status(const Header&, size_t offset)> send) {
  for (size_t offset = 0; offset < size;) {
    Header header;
    {
      absl::MutexLock l(&mu_);
      for (;;) {
        if (session_ended_) return ShutdownError();
        if (state_ == State::kLocalClosed || state_ == State::kClosed) {
          return Fail(kErrStreamClosed, absl::StatusCode::kFailedPrecondition);
        }
        if (state_ == State::kReset) {
          return Fail(kErrStreamReset, absl::StatusCode::kAborted);
        }
        if (send_window_ > 0) break;
        if (absl::Now() >= write_deadline_) return DeadlineError();
        writable_.WaitWithDeadline(&mu_, write_deadline_);
      }
      uint32_t length = static_cast<uint32_t>(std::min<size_t>(size - offset, send_window_));
      // Credit is taken under the same lock that checked it, so concurrent writers cannot spend it
      // twice. Writing 300000 bytes with a full window makes a frame of 262144, then waits for
      // credit for the other 37856.
      send_window_ -= length;
      // The first frame out takes the owed flag and clears it, so it is sent once.
      header = Header::Make(FrameType::kData, std::exchange(owed_flag_, 0), id_, length);
    }
    if (absl::Status s = send(header, offset); !s.ok()) return s;
    offset += header.length;
  }
  return absl::OkStatus();
}

absl::Status Stream::Write(absl::string_view data) {
  return WriteFrames(data.size(), [&](const Header& header, size_t offset) {
    return core_->writer().Send(header, {.bytes = data.substr(offset, header.length)});
  });
}

absl::Status Stream::WriteFromPipe(int pipe, size_t size) {
  return WriteFrames(size, [&](const Header& header, size_t) {
    return core_->writer().Send(header, {.pipe = pipe, .pipe_size = header.length});
  });
}

absl::Status Stream::Close() {
  bool remove = false;
  {
    absl::MutexLock l(&mu_);
    if (session_ended_) return ShutdownError();
    switch (state_) {
      case State::kSynSent:
      case State::kSynReceived:
      case State::kEstablished: {
        state_ = State::kLocalClosed;
        // Bounds the wait for the peer's FIN. The callback holds a raw core pointer and a weak
        // stream pointer, so a pending timer keeps neither alive.
        close_timer_ = core_->timers().Add(
            core_->config().stream_close_timeout,
            [core = core_.get(), weak = weak_from_this()] { core->CloseTimedOut(weak); });
        break;
      }
      case State::kRemoteClosed:
        // The peer had finished already, so both directions are done and no timer is needed.
        state_ = State::kClosed;
        remove = true;
        break;
      default:
        return absl::OkStatus();
    }
  }
  if (remove) core_->RemoveStream(*this);
  return core_->writer().Send(WindowUpdate(kFlagFin, id_, 0));
}

void Stream::Reset() {
  uint64_t timers[2];
  bool acknowledged = false;
  {
    absl::MutexLock l(&mu_);
    if (session_ended_ || state_ == State::kReset || state_ == State::kClosed) {
      return;
    }
    state_ = State::kReset;
    // Taking the flag and the timer ids with exchange under the lock means that a second caller
    // cannot release the pending open or cancel the timers again.
    acknowledged = std::exchange(awaiting_ack_, false);
    timers[0] = std::exchange(open_timer_, 0);
    timers[1] = std::exchange(close_timer_, 0);
    readable_.SignalAll();
    writable_.SignalAll();
  }
  // An id of 0 stands for no timer and is passed along as well.
  for (uint64_t t : timers) core_->timers().Cancel(t);
  if (acknowledged) core_->ReleasePendingOpen();
  core_->RemoveStream(*this);
  core_->writer().SendNoWait(WindowUpdate(kFlagRst, id_, 0));
}

void Stream::SetDeadline(absl::Time deadline) {
  SetReadDeadline(deadline);
  SetWriteDeadline(deadline);
}

void Stream::SetReadDeadline(absl::Time deadline) {
  absl::MutexLock l(&mu_);
  read_deadline_ = deadline;
  // Waiters sleep on the deadline they read earlier; waking them makes them loop and use the new
  // one.
  readable_.SignalAll();
}

void Stream::SetWriteDeadline(absl::Time deadline) {
  absl::MutexLock l(&mu_);
  write_deadline_ = deadline;
  writable_.SignalAll();
}

}  // namespace corvane::pluginframework::mux
