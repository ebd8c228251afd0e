#include "pkg/pluginframework/mux/frame_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <ctime>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "pkg/errors/errors.h"
#include "pkg/pluginframework/mux/error_texts.h"
#include "pkg/posix/wait.h"

namespace corvane::pluginframework::mux::internal {

// One frame waiting for the send thread. A sender that waits for the result
// lends its payload until `done`.
struct FrameWriter::Outgoing {
  std::array<uint8_t, kHeaderSize> header;
  Payload payload;
  // For a waiting sender: queueing and writing end by then. Otherwise:
  // queueing ends by then.
  absl::Time deadline;
  bool waiting;
  // Bytes already written by a non-blocking attempt; such a frame is the
  // first in the queue.
  size_t written = 0;
  // Guarded by FrameWriter::mu_.
  bool started = false;
  bool cancelled = false;
  bool done = false;
  absl::Status result;
};

FrameWriter::FrameWriter(int fd, absl::Duration write_timeout, std::shared_ptr<Logger> logger,
                         std::function<void(absl::Status)> fail)
    : fd_(fd), write_timeout_(write_timeout), logger_(std::move(logger)), fail_(std::move(fail)) {}

absl::Status FrameWriter::Send(const Header& header, Payload payload) {
  return SendBy(header, payload, absl::Now() + write_timeout_);
}

void FrameWriter::Close() {
  absl::MutexLock l(&mu_);
  closed_ = true;
  work_cv_.SignalAll();
  sent_cv_.SignalAll();
}

void FrameWriter::AwaitNoWriter() {
  absl::MutexLock l(&mu_);
  auto no_writer = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return !writing_; };
  mu_.Await(absl::Condition(&no_writer));
}

bool FrameWriter::closed() const {
  absl::MutexLock l(&mu_);
  return closed_;
}

absl::Status FrameWriter::SendBy(const Header& header, Payload payload, absl::Time deadline) {
  auto frame = std::make_shared<Outgoing>();
  frame->header = header.Encode();
  frame->payload = payload;
  frame->deadline = deadline;
  frame->waiting = true;
  absl::MutexLock l(&mu_);
  if (closed_) return ShutdownError();
  if (!writing_ && queue_.empty()) {
    // Nothing ahead of this frame: write it from this thread, sparing the
    // hand-over to the send thread.
    writing_ = true;
    frame->started = true;
    mu_.Unlock();
    std::shared_ptr<Outgoing> batch[] = {frame};
    WriteBatch(batch);
    mu_.Lock();
    writing_ = false;
    if (!queue_.empty()) work_cv_.Signal();
    return frame->result;
  }
  queue_.push_back(frame);
  work_cv_.Signal();
  while (!frame->done) {
    if (frame->started) {
      // The send thread bounds the write by the deadline itself.
      sent_cv_.Wait(&mu_);
      continue;
    }
    if (sent_cv_.WaitWithDeadline(&mu_, deadline) && !frame->started && !frame->done) {
      frame->cancelled = true;
      return WriteTimeoutError();
    }
  }
  return frame->result;
}

void FrameWriter::SendNoWait(const Header& header, bool may_block) {
  // Enough for every stream's window update and then some; each entry is a
  // few dozen bytes.
  constexpr size_t kMaxQueuedFrames = 4096;
  auto frame = std::make_shared<Outgoing>();
  frame->header = header.Encode();
  frame->deadline = absl::Now() + write_timeout_;
  frame->waiting = false;
  absl::MutexLock l(&mu_);
  while (queue_.size() >= kMaxQueuedFrames && !closed_) {
    if (!may_block || sent_cv_.WaitWithDeadline(&mu_, frame->deadline)) {
      return;
    }
  }
  if (closed_) return;
  if (!writing_ && queue_.empty()) {
    // Try to write it at once, without blocking (the caller may be the
    // receive thread); what does not fit goes to the send thread.
    ssize_t n = ::send(fd_, frame->header.data(), kHeaderSize, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(kHeaderSize)) return;
    if (n > 0) frame->written = static_cast<size_t>(n);
  }
  queue_.push_back(std::move(frame));
  work_cv_.Signal();
}

void FrameWriter::Complete(Outgoing& frame, absl::Status result) {
  absl::MutexLock l(&mu_);
  frame.done = true;
  frame.result = std::move(result);
  sent_cv_.SignalAll();
}

void FrameWriter::Run() {
  constexpr size_t kMaxBatch = 32;
  std::vector<std::shared_ptr<Outgoing>> batch;
  for (;;) {
    batch.clear();
    {
      absl::MutexLock l(&mu_);
      while ((queue_.empty() || writing_) && !closed_) {
        work_cv_.Wait(&mu_);
      }
      if (closed_) {
        for (const std::shared_ptr<Outgoing>& f : queue_) {
          f->done = true;
          f->result = ShutdownError();
        }
        queue_.clear();
        sent_cv_.SignalAll();
        return;
      }
      absl::Time now = absl::Now();
      while (!queue_.empty() && batch.size() < kMaxBatch) {
        std::shared_ptr<Outgoing> f = std::move(queue_.front());
        queue_.pop_front();
        if (f->cancelled) continue;
        if (now > f->deadline) {
          f->done = true;
          f->result = WriteTimeoutError();
          continue;
        }
        f->started = true;
        batch.push_back(std::move(f));
      }
      sent_cv_.SignalAll();
      if (batch.empty()) continue;
      writing_ = true;
    }
    bool ok = WriteBatch(batch);
    absl::MutexLock l(&mu_);
    writing_ = false;
    if (!ok) return;
  }
}

namespace {

// splice has no MSG_NOSIGNAL: towards a peer that has gone it raises SIGPIPE,
// which would end a process that embeds the multiplexer without ignoring the
// signal (a host, a test). The signal is held back for this thread during the
// call and a pending one taken away, so the write fails with EPIPE instead.
ssize_t SpliceWithoutSigpipe(int from_pipe, int to_socket, size_t size) {
  sigset_t pipe_signal, old;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
  const ssize_t n =
      ::splice(from_pipe, nullptr, to_socket, nullptr, size, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  const int error = errno;
  if (n < 0 && error == EPIPE && !sigismember(&old, SIGPIPE)) {
    const timespec no_wait{};
    while (sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = error;
  return n;
}

}  // namespace

bool FrameWriter::WriteBatch(absl::Span<const std::shared_ptr<Outgoing>> batch) {
  constexpr int kMaxIov = 64;
  size_t current = 0;                      // frame being written
  size_t offset = batch.front()->written;  // bytes of it written
  auto fail_rest = [&](const absl::Status& error) {
    for (size_t i = current; i < batch.size(); ++i) Complete(*batch[i], error);
  };
  while (current < batch.size()) {
    ssize_t n;
    const Outgoing& head = *batch[current];
    if (head.payload.pipe >= 0 && offset >= kHeaderSize) {
      n = SpliceWithoutSigpipe(head.payload.pipe, fd_, kHeaderSize + head.payload.size() - offset);
    } else {
      iovec iov[kMaxIov];
      int count = 0;
      for (size_t i = current; i < batch.size() && count + 2 <= kMaxIov; ++i) {
        const Outgoing& f = *batch[i];
        size_t skip = i == current ? offset : 0;
        if (skip < kHeaderSize) {
          iov[count++] = {const_cast<uint8_t*>(f.header.data()) + skip, kHeaderSize - skip};
          skip = 0;
        } else {
          skip -= kHeaderSize;
        }
        // A payload in a pipe is spliced on its own, after its header.
        if (f.payload.pipe >= 0 && f.payload.size() > 0) break;
        if (f.payload.size() > skip) {
          iov[count++] = {const_cast<char*>(f.payload.bytes.data()) + skip,
                          f.payload.size() - skip};
        }
      }
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = count;
      n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    }
    if (n > 0) {
      size_t left = static_cast<size_t>(n);
      while (left > 0) {
        Outgoing& f = *batch[current];
        size_t rest = kHeaderSize + f.payload.size() - offset;
        if (left < rest) {
          offset += left;
          break;
        }
        left -= rest;
        Complete(f, absl::OkStatus());
        ++current;
        offset = 0;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      Outgoing& f = *batch[current];
      absl::Time deadline = f.waiting ? f.deadline : absl::InfiniteFuture();
      // Only the deadline ends the wait; a failing poll is left to the
      // next write to report.
      if (!absl::IsDeadlineExceeded(posix::PollUntil(fd_, POLLOUT, deadline))) continue;
      absl::Status timeout = WriteTimeoutError();
      if (offset == 0) {
        // Nothing of this frame went out: drop it, the connection goes on.
        Complete(f, timeout);
        ++current;
        continue;
      }
      // Half a frame on the wire cannot be taken back.
      Log("[ERR] timed out in the middle of writing a frame");
      fail_(timeout);
      fail_rest(timeout);
      return false;
    }
    bool ended = closed();
    absl::Status error =
        ended ? ShutdownError() : errors::FromErrno(n < 0 ? errno : EPIPE, "write");
    if (!ended) Log(absl::StrCat("[ERR] failed to write frame: ", error.message()));
    fail_(error);
    fail_rest(error);
    return false;
  }
  return true;
}

}  // namespace corvane::pluginframework::mux::internal
