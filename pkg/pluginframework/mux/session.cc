#include "pkg/pluginframework/mux/session.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/types/span.h"
#include "pkg/errors/errors.h"
#include "pkg/pluginframework/mux/frame.h"

namespace corvane::pluginframework::mux {
namespace internal {
namespace {

absl::Status Fail(absl::string_view text,
                  absl::StatusCode code = absl::StatusCode::kUnavailable) {
  return errors::New(text, code);
}

absl::Status ShutdownError() { return Fail(kErrSessionShutdown); }
absl::Status DeadlineError() {
  return Fail(kErrTimeout, absl::StatusCode::kDeadlineExceeded);
}

Header WindowUpdate(uint16_t flags, uint32_t id, uint32_t increment) {
  return Header::Make(FrameType::kWindowUpdate, flags, id, increment);
}

// Waits until `fd` is ready for `events` or `deadline` passes. Returns
// false on time-out.
bool PollUntil(int fd, short events, absl::Time deadline) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline != absl::InfiniteFuture()) {
      absl::Duration left = deadline - absl::Now();
      if (left <= absl::ZeroDuration()) return false;
      timeout_ms = static_cast<int>(
          std::min<int64_t>(absl::ToInt64Milliseconds(absl::Ceil(
                                left, absl::Milliseconds(1))),
                            1 << 30));
    }
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, timeout_ms);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return true;  // let the I/O call report it
  }
}

// Reads the frames of a non-blocking socket through a buffer, except that
// large payloads go straight to their destination.
class FrameReader {
 public:
  explicit FrameReader(int fd) : fd_(fd), buffer_(new char[kBufferSize]) {}

  // Fills `dst` completely. An end of file, or a reset by the peer, sets
  // peer_closed(). Reads go straight into `dst`, the surplus into the
  // buffer, so that payloads are copied once.
  absl::Status ReadFull(char* dst, size_t n) {
    while (n > 0) {
      if (start_ < end_) {
        size_t take = std::min(n, end_ - start_);
        std::memcpy(dst, buffer_.get() + start_, take);
        start_ += take;
        dst += take;
        n -= take;
        continue;
      }
      iovec iov[2] = {{dst, n}, {buffer_.get(), kBufferSize}};
      absl::StatusOr<size_t> got = ReadSome(iov);
      if (!got.ok()) return got.status();
      if (*got <= n) {
        dst += *got;
        n -= *got;
      } else {
        start_ = 0;
        end_ = *got - n;
        n = 0;
      }
    }
    return absl::OkStatus();
  }

  absl::Status Discard(size_t n) {
    char scratch[4096];
    while (n > 0) {
      size_t take = std::min(n, sizeof scratch);
      if (absl::Status s = ReadFull(scratch, take); !s.ok()) return s;
      n -= take;
    }
    return absl::OkStatus();
  }

  bool peer_closed() const { return peer_closed_; }

 private:
  static constexpr size_t kBufferSize = 65536;

  absl::StatusOr<size_t> ReadSome(iovec (&iov)[2]) {
    for (;;) {
      ssize_t r = ::readv(fd_, iov, 2);
      if (r > 0) return static_cast<size_t>(r);
      if (r == 0) {
        peer_closed_ = true;
        return Fail("connection closed by the peer");
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        PollUntil(fd_, POLLIN, absl::InfiniteFuture());
        continue;
      }
      if (errno == ECONNRESET) peer_closed_ = true;
      return errors::FromErrno(errno, "read");
    }
  }

  const int fd_;
  std::unique_ptr<char[]> buffer_;
  size_t start_ = 0;
  size_t end_ = 0;
  bool peer_closed_ = false;
};

}  // namespace

// A data frame's payload: memory that the sender lends, or bytes waiting
// in a pipe, which move to the socket without passing through memory.
struct Payload {
  absl::string_view bytes;
  int pipe = -1;
  size_t pipe_size = 0;
  size_t size() const { return pipe >= 0 ? pipe_size : bytes.size(); }
};

// One frame waiting for the send thread. A sender that waits for the result
// lends its payload until `done`.
struct Outgoing {
  std::array<uint8_t, kHeaderSize> header;
  Payload payload;
  // For a waiting sender: queueing and writing end by then. Otherwise:
  // queueing ends by then.
  absl::Time deadline;
  bool waiting;
  // Bytes already written by a non-blocking attempt; such a frame is the
  // first in the queue.
  size_t written = 0;
  // Guarded by Core::send_mu_.
  bool started = false;
  bool cancelled = false;
  bool done = false;
  absl::Status result;
};

// The state shared by a Session, its threads and its streams.
class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(UniqueFd conn, Role role, Config config)
      : conn_(std::move(conn)),
        fd_(conn_.get()),
        config_(std::move(config)),
        next_stream_id_(role == Role::kAccepting ? 2 : 1) {}

  // A thread that cannot be started ends the connection (the threads
  // already running are joined) and is reported.
  absl::Status StartThreads() ABSL_LOCKS_EXCLUDED(join_mu_) {
    absl::Status started;
    {
      absl::MutexLock l(&join_mu_);
      try {
        threads_.emplace_back([this] { RecvLoop(); });
        threads_.emplace_back([this] { SendLoop(); });
        threads_.emplace_back([this] { TimerLoop(); });
        if (config_.keepalive) {
          threads_.emplace_back([this] { KeepaliveLoop(); });
        }
      } catch (const std::system_error& e) {
        started = errors::FromErrno(e.code().value(),
                                    "start the multiplexer's threads");
      }
    }
    if (!started.ok()) {
      End(started);
      Join();
    }
    return started;
  }

  // Joins the threads and closes the socket. Call after End. A sender that
  // writes its own frame does so outside the lock, on no thread of ours: the
  // descriptor closes only once no such writer is left, so that its number,
  // reused by then, never receives frame bytes.
  void Join() ABSL_LOCKS_EXCLUDED(join_mu_, send_mu_) {
    absl::MutexLock l(&join_mu_);
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
    {
      absl::MutexLock send(&send_mu_);
      auto no_writer = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(send_mu_) {
        return !writing_;
      };
      send_mu_.Await(absl::Condition(&no_writer));
    }
    conn_.reset();
  }

  absl::StatusOr<std::shared_ptr<Stream>> Open();
  absl::StatusOr<std::shared_ptr<Stream>> Accept();
  absl::StatusOr<absl::Duration> Ping();

  // Ends the connection; the first reason is kept.
  void End(absl::Status reason) ABSL_LOCKS_EXCLUDED(mu_);

  absl::Status Wait() const ABSL_LOCKS_EXCLUDED(mu_) {
    absl::MutexLock l(&mu_);
    while (!ended_) end_cv_.Wait(&mu_);
    return end_reason_;
  }
  bool ended() const ABSL_LOCKS_EXCLUDED(mu_) {
    absl::MutexLock l(&mu_);
    return ending_;
  }
  size_t NumStreams() const ABSL_LOCKS_EXCLUDED(mu_) {
    absl::MutexLock l(&mu_);
    return streams_.size();
  }

  // Queues a frame and waits until it is written, at most the write
  // time-out for queueing and writing together.
  absl::Status SendFrame(const Header& header, Payload payload = {})
      ABSL_LOCKS_EXCLUDED(send_mu_) {
    return SendFrameBy(header, payload, absl::Now() + config_.write_timeout);
  }
  // Queues a frame without waiting; dropped if not written within the
  // write time-out.
  // Frames nobody waits for (ping replies, resets, window updates). With
  // `may_block`, a full send queue holds the caller back until there is room
  // or the frame's queueing time is up (then the frame is dropped); without
  // it, a full queue drops the frame at once. Either way a peer that never
  // reads cannot make the queue grow without bound.
  void SendFrameNoWait(const Header& header, bool may_block = false)
      ABSL_LOCKS_EXCLUDED(send_mu_);

  // Removes `s` from the table; an entry that by now holds a newer stream
  // under the same id (the peer reset it and opened the id again) stays.
  void RemoveStream(const Stream& s) ABSL_LOCKS_EXCLUDED(mu_) {
    absl::MutexLock l(&mu_);
    auto it = streams_.find(s.id());
    if (it != streams_.end() && it->second.get() == &s) streams_.erase(it);
  }

  uint64_t AddTimer(absl::Duration after, std::function<void()> fn)
      ABSL_LOCKS_EXCLUDED(timer_mu_);
  void CancelTimer(uint64_t id) ABSL_LOCKS_EXCLUDED(timer_mu_);

  const Config& config() const { return config_; }

  // Timer callbacks for one stream.
  void OpenTimedOut(const std::weak_ptr<Stream>& weak);
  void CloseTimedOut(const std::weak_ptr<Stream>& weak);

  void Log(absl::string_view line) const {
    if (config_.logger) config_.logger->LogPlainLine(line);
  }

  // An own open that awaited the peer's ACK no longer does.
  void ReleasePendingOpen() ABSL_LOCKS_EXCLUDED(mu_) {
    absl::MutexLock l(&mu_);
    --pending_opens_;
    open_cv_.SignalAll();
  }

 private:
  absl::Status SendFrameBy(const Header& header, Payload payload,
                           absl::Time deadline) ABSL_LOCKS_EXCLUDED(send_mu_);

  void RecvLoop();
  void SendLoop();
  void KeepaliveLoop();
  void TimerLoop();

  // Frame handlers of the receive thread. A non-OK result means the
  // connection has ended.
  absl::Status HandleStreamFrame(FrameReader& reader, const Header& h);
  absl::Status IncomingStream(uint32_t id) ABSL_LOCKS_EXCLUDED(mu_);
  absl::Status ApplyFrame(Stream& s, const Header& h, Chunk payload);
  absl::Status HandlePing(const Header& h) ABSL_LOCKS_EXCLUDED(mu_);
  absl::Status HandleGoAway(const Header& h);
  absl::Status ReadFailed(const FrameReader& reader, absl::Status error,
                          absl::string_view what);

  // Tells the peer about its protocol error (go-away code 1), then ends.
  absl::Status ProtocolViolation(absl::string_view reason,
                                 absl::string_view detail)
      ABSL_LOCKS_EXCLUDED(mu_);

  // Writes a batch of started frames in order; returns false once the
  // connection has failed.
  bool WriteBatch(absl::Span<const std::shared_ptr<Outgoing>> batch)
      ABSL_LOCKS_EXCLUDED(send_mu_);
  void Complete(Outgoing& frame, absl::Status result)
      ABSL_LOCKS_EXCLUDED(send_mu_);

  UniqueFd conn_;  // reset by Join
  const int fd_;
  const Config config_;

  absl::Mutex join_mu_;
  std::vector<std::thread> threads_ ABSL_GUARDED_BY(join_mu_);

  mutable absl::Mutex mu_;
  mutable absl::CondVar end_cv_;
  absl::CondVar accept_cv_;
  absl::CondVar open_cv_;
  absl::CondVar ping_cv_;
  // The end has begun: no new streams or pings. Set first.
  bool ending_ ABSL_GUARDED_BY(mu_) = false;
  // The end is complete: waiters return. Set last.
  bool ended_ ABSL_GUARDED_BY(mu_) = false;
  absl::Status end_reason_ ABSL_GUARDED_BY(mu_);
  bool local_goaway_ ABSL_GUARDED_BY(mu_) = false;
  bool remote_goaway_ ABSL_GUARDED_BY(mu_) = false;
  uint32_t next_stream_id_ ABSL_GUARDED_BY(mu_);
  int pending_opens_ ABSL_GUARDED_BY(mu_) = 0;
  absl::flat_hash_map<uint32_t, std::shared_ptr<Stream>> streams_
      ABSL_GUARDED_BY(mu_);
  std::deque<std::shared_ptr<Stream>> accept_queue_ ABSL_GUARDED_BY(mu_);
  uint32_t next_ping_id_ ABSL_GUARDED_BY(mu_) = 0;
  absl::flat_hash_map<uint32_t, bool> pings_ ABSL_GUARDED_BY(mu_);
  // Streams refused at max_streams since the table last had room; the
  // first of a burst is logged, the count when room returns.
  int refused_ ABSL_GUARDED_BY(mu_) = 0;

  absl::Mutex send_mu_ ABSL_ACQUIRED_AFTER(mu_);
  absl::CondVar send_cv_;  // work for the send thread
  absl::CondVar sent_cv_;  // a frame was started or finished
  bool send_closed_ ABSL_GUARDED_BY(send_mu_) = false;
  // A thread is writing frames: the send thread or a sender writing its
  // own frame while the queue was empty.
  bool writing_ ABSL_GUARDED_BY(send_mu_) = false;
  std::deque<std::shared_ptr<Outgoing>> send_queue_ ABSL_GUARDED_BY(send_mu_);

  absl::Mutex timer_mu_;
  absl::CondVar timer_cv_;
  bool timers_closed_ ABSL_GUARDED_BY(timer_mu_) = false;
  uint64_t next_timer_id_ ABSL_GUARDED_BY(timer_mu_) = 0;
  std::map<std::pair<absl::Time, uint64_t>, std::function<void()>> timers_
      ABSL_GUARDED_BY(timer_mu_);
  absl::flat_hash_map<uint64_t, absl::Time> timer_deadlines_
      ABSL_GUARDED_BY(timer_mu_);
};

// ---------------------------------------------------------------------------
// Ending

void Core::End(absl::Status reason) {
  std::vector<std::shared_ptr<Stream>> streams;
  {
    absl::MutexLock l(&mu_);
    if (ending_) return;
    ending_ = true;
    end_reason_ = std::move(reason);
    for (auto& [id, s] : streams_) streams.push_back(std::move(s));
    streams_.clear();
    accept_queue_.clear();
  }
  // Everything that could still succeed is shut first; only then do the
  // waiters learn of the end, so that nothing they try next succeeds.
  {
    absl::MutexLock l(&send_mu_);
    send_closed_ = true;
    send_cv_.SignalAll();
    sent_cv_.SignalAll();
  }
  // Wakes the receive thread and a blocked write; the descriptor itself is
  // closed once the threads are joined.
  ::shutdown(fd_, SHUT_RDWR);
  for (const std::shared_ptr<Stream>& s : streams) {
    absl::MutexLock l(&s->mu_);
    if (s->state_ != Stream::State::kReset) s->state_ = Stream::State::kClosed;
    s->session_ended_ = true;
    s->awaiting_ack_ = false;
    s->readable_.SignalAll();
    s->writable_.SignalAll();
  }
  {
    absl::MutexLock l(&timer_mu_);
    timers_closed_ = true;
    timers_.clear();
    timer_deadlines_.clear();
    timer_cv_.SignalAll();
  }
  absl::MutexLock l(&mu_);
  ended_ = true;
  end_cv_.SignalAll();
  accept_cv_.SignalAll();
  open_cv_.SignalAll();
  ping_cv_.SignalAll();
}

absl::Status Core::ProtocolViolation(absl::string_view reason,
                                     absl::string_view detail) {
  Log(absl::StrCat("[ERR] ", detail));
  {
    absl::MutexLock l(&mu_);
    local_goaway_ = true;
  }
  // Waits so that the go-away is on the wire before the socket closes.
  (void)SendFrame(Header::Make(FrameType::kGoAway, 0, 0,
                               static_cast<uint32_t>(GoAwayCode::kProtocolError)));
  absl::Status error = Fail(reason);
  End(error);
  return error;
}

// ---------------------------------------------------------------------------
// Sending

absl::Status Core::SendFrameBy(const Header& header, Payload payload,
                               absl::Time deadline) {
  auto frame = std::make_shared<Outgoing>();
  frame->header = header.Encode();
  frame->payload = payload;
  frame->deadline = deadline;
  frame->waiting = true;
  absl::MutexLock l(&send_mu_);
  if (send_closed_) return ShutdownError();
  if (!writing_ && send_queue_.empty()) {
    // Nothing ahead of this frame: write it from this thread, sparing the
    // hand-over to the send thread.
    writing_ = true;
    frame->started = true;
    send_mu_.Unlock();
    std::shared_ptr<Outgoing> batch[] = {frame};
    WriteBatch(batch);
    send_mu_.Lock();
    writing_ = false;
    if (!send_queue_.empty()) send_cv_.Signal();
    return frame->result;
  }
  send_queue_.push_back(frame);
  send_cv_.Signal();
  while (!frame->done) {
    if (frame->started) {
      // The send thread bounds the write by the deadline itself.
      sent_cv_.Wait(&send_mu_);
      continue;
    }
    if (sent_cv_.WaitWithDeadline(&send_mu_, deadline) && !frame->started &&
        !frame->done) {
      frame->cancelled = true;
      return Fail(kErrConnectionWriteTimeout,
                  absl::StatusCode::kDeadlineExceeded);
    }
  }
  return frame->result;
}

void Core::SendFrameNoWait(const Header& header, bool may_block) {
  // Enough for every stream's window update and then some; each entry is a
  // few dozen bytes.
  constexpr size_t kMaxQueuedFrames = 4096;
  auto frame = std::make_shared<Outgoing>();
  frame->header = header.Encode();
  frame->deadline = absl::Now() + config_.write_timeout;
  frame->waiting = false;
  absl::MutexLock l(&send_mu_);
  while (send_queue_.size() >= kMaxQueuedFrames && !send_closed_) {
    if (!may_block || sent_cv_.WaitWithDeadline(&send_mu_, frame->deadline)) {
      return;
    }
  }
  if (send_closed_) return;
  if (!writing_ && send_queue_.empty()) {
    // Try to write it at once, without blocking (the caller may be the
    // receive thread); what does not fit goes to the send thread.
    ssize_t n = ::send(fd_, frame->header.data(), kHeaderSize,
                       MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(kHeaderSize)) return;
    if (n > 0) frame->written = static_cast<size_t>(n);
  }
  send_queue_.push_back(std::move(frame));
  send_cv_.Signal();
}

void Core::Complete(Outgoing& frame, absl::Status result) {
  absl::MutexLock l(&send_mu_);
  frame.done = true;
  frame.result = std::move(result);
  sent_cv_.SignalAll();
}

void Core::SendLoop() {
  constexpr size_t kMaxBatch = 32;
  std::vector<std::shared_ptr<Outgoing>> batch;
  for (;;) {
    batch.clear();
    {
      absl::MutexLock l(&send_mu_);
      while ((send_queue_.empty() || writing_) && !send_closed_) {
        send_cv_.Wait(&send_mu_);
      }
      if (send_closed_) {
        for (const std::shared_ptr<Outgoing>& f : send_queue_) {
          f->done = true;
          f->result = ShutdownError();
        }
        send_queue_.clear();
        sent_cv_.SignalAll();
        return;
      }
      absl::Time now = absl::Now();
      while (!send_queue_.empty() && batch.size() < kMaxBatch) {
        std::shared_ptr<Outgoing> f = std::move(send_queue_.front());
        send_queue_.pop_front();
        if (f->cancelled) continue;
        if (now > f->deadline) {
          f->done = true;
          f->result = Fail(kErrConnectionWriteTimeout,
                           absl::StatusCode::kDeadlineExceeded);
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
    absl::MutexLock l(&send_mu_);
    writing_ = false;
    if (!ok) return;
  }
}

bool Core::WriteBatch(absl::Span<const std::shared_ptr<Outgoing>> batch) {
  constexpr int kMaxIov = 64;
  size_t current = 0;  // frame being written
  size_t offset = batch.front()->written;  // bytes of it written
  auto fail_rest = [&](const absl::Status& error) {
    for (size_t i = current; i < batch.size(); ++i) Complete(*batch[i], error);
  };
  while (current < batch.size()) {
    ssize_t n;
    const Outgoing& head = *batch[current];
    if (head.payload.pipe >= 0 && offset >= kHeaderSize) {
      n = ::splice(head.payload.pipe, nullptr, fd_, nullptr,
                   kHeaderSize + head.payload.size() - offset,
                   SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    } else {
      iovec iov[kMaxIov];
      int count = 0;
      for (size_t i = current; i < batch.size() && count + 2 <= kMaxIov; ++i) {
        const Outgoing& f = *batch[i];
        size_t skip = i == current ? offset : 0;
        if (skip < kHeaderSize) {
          iov[count++] = {const_cast<uint8_t*>(f.header.data()) + skip,
                          kHeaderSize - skip};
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
      if (PollUntil(fd_, POLLOUT, deadline)) continue;
      absl::Status timeout = Fail(kErrConnectionWriteTimeout,
                                  absl::StatusCode::kDeadlineExceeded);
      if (offset == 0) {
        // Nothing of this frame went out: drop it, the connection goes on.
        Complete(f, timeout);
        ++current;
        continue;
      }
      // Half a frame on the wire cannot be taken back.
      Log("[ERR] timed out in the middle of writing a frame");
      End(timeout);
      fail_rest(timeout);
      return false;
    }
    bool ended = this->ended();
    absl::Status error =
        ended ? ShutdownError()
              : errors::FromErrno(n < 0 ? errno : EPIPE, "write");
    if (!ended) Log(absl::StrCat("[ERR] failed to write frame: ", error.message()));
    End(error);
    fail_rest(error);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Receiving

absl::Status Core::ReadFailed(const FrameReader& reader, absl::Status error,
                              absl::string_view what) {
  // A closed or reset connection while waiting for the next header is how a
  // peer normally goes away; everything else is worth a line.
  bool quiet = ended() || (what == "header" && reader.peer_closed());
  if (!quiet) {
    Log(absl::StrCat("[ERR] failed to read ", what, ": ", error.message()));
  }
  End(error);
  return error;
}

void Core::RecvLoop() {
  FrameReader reader(fd_);
  for (;;) {
    uint8_t raw[kHeaderSize];
    if (absl::Status s =
            reader.ReadFull(reinterpret_cast<char*>(raw), kHeaderSize);
        !s.ok()) {
      (void)ReadFailed(reader, s, "header");
      return;
    }
    Header h = Header::Decode(raw);
    if (h.version != kProtocolVersion) {
      Log(absl::StrFormat("[ERR] invalid protocol version: %d", h.version));
      End(Fail(kErrInvalidVersion));
      return;
    }
    if (h.type > kMaxFrameType) {
      Log(absl::StrFormat("[ERR] invalid message type: %d", h.type));
      End(Fail(kErrInvalidMsgType));
      return;
    }
    absl::Status result;
    switch (static_cast<FrameType>(h.type)) {
      case FrameType::kData:
      case FrameType::kWindowUpdate:
        result = HandleStreamFrame(reader, h);
        break;
      case FrameType::kPing:
        result = HandlePing(h);
        break;
      case FrameType::kGoAway:
        result = HandleGoAway(h);
        break;
    }
    if (!result.ok()) return;
  }
}

absl::Status Core::IncomingStream(uint32_t id) {
  bool duplicate = false;
  {
    absl::MutexLock l(&mu_);
    if (ending_) return ShutdownError();
    if (local_goaway_) {
      SendFrameNoWait(WindowUpdate(kFlagRst, id, 0));
      return absl::OkStatus();
    }
    if (streams_.contains(id)) {
      duplicate = true;
    } else if (streams_.size() >= static_cast<size_t>(config_.max_streams)) {
      if (refused_++ == 0) {
        Log(absl::StrFormat(
            "[WARN] %d streams open, the most served at once: refusing new "
            "streams (first: %d)",
            config_.max_streams, id));
      }
      SendFrameNoWait(WindowUpdate(kFlagRst, id, 0));
      return absl::OkStatus();
    } else if (accept_queue_.size() >=
               static_cast<size_t>(config_.accept_backlog)) {
      Log(absl::StrFormat(
          "[WARN] backlog of %d streams exceeded, resetting stream %d",
          config_.accept_backlog, id));
      SendFrameNoWait(WindowUpdate(kFlagRst, id, 0));
      return absl::OkStatus();
    } else {
      if (refused_ > 0) {
        Log(absl::StrFormat(
            "[INFO] serving new streams again; %d were refused", refused_));
        refused_ = 0;
      }
      std::shared_ptr<Stream> s(new Stream(shared_from_this(), id,
                                           Stream::State::kSynReceived,
                                           kFlagAck));
      streams_.emplace(id, s);
      accept_queue_.push_back(std::move(s));
      accept_cv_.Signal();
    }
  }
  if (duplicate) {
    return ProtocolViolation(
        kErrDuplicateStream,
        absl::StrFormat("duplicate stream declared: %d", id));
  }
  return absl::OkStatus();
}

// Flags first (ACK, FIN, RST), but the payload goes into the buffer before
// a FIN in the same frame wakes the reader, so that nothing is lost.
absl::Status Core::ApplyFrame(Stream& s, const Header& h, Chunk payload) {
  const uint16_t flags = h.flags;
  bool acknowledged = false;
  bool remove = false;
  bool unexpected_fin = false;
  uint32_t window_update = 0;
  std::vector<uint64_t> timers;
  {
    absl::MutexLock l(&s.mu_);
    if (flags & kFlagAck) {
      if (s.awaiting_ack_) {
        s.awaiting_ack_ = false;
        acknowledged = true;
        timers.push_back(std::exchange(s.open_timer_, 0));
      }
      if (s.state_ == Stream::State::kSynSent) {
        s.state_ = Stream::State::kEstablished;
      }
    }
    if (h.type == static_cast<uint8_t>(FrameType::kWindowUpdate)) {
      s.send_window_ = static_cast<uint32_t>(
          std::min<uint64_t>(uint64_t{s.send_window_} + h.length, UINT32_MAX));
      s.writable_.SignalAll();
    } else if (payload.size > 0 && s.state_ != Stream::State::kReset) {
      window_update = s.Deliver(std::move(payload));
    }
    if (flags & kFlagFin) {
      switch (s.state_) {
        case Stream::State::kSynSent:
        case Stream::State::kSynReceived:
        case Stream::State::kEstablished:
          s.state_ = Stream::State::kRemoteClosed;
          s.remote_fin_ = true;
          s.readable_.SignalAll();
          break;
        case Stream::State::kLocalClosed:
          s.state_ = Stream::State::kClosed;
          s.remote_fin_ = true;
          remove = true;
          timers.push_back(std::exchange(s.close_timer_, 0));
          s.readable_.SignalAll();
          break;
        default:
          unexpected_fin = true;
          break;
      }
    }
    if (!unexpected_fin && (flags & kFlagRst)) {
      s.state_ = Stream::State::kReset;
      remove = true;
      if (s.awaiting_ack_) {
        s.awaiting_ack_ = false;
        acknowledged = true;
      }
      timers.push_back(std::exchange(s.open_timer_, 0));
      timers.push_back(std::exchange(s.close_timer_, 0));
      s.readable_.SignalAll();
      s.writable_.SignalAll();
    }
  }
  for (uint64_t t : timers) CancelTimer(t);
  if (acknowledged) ReleasePendingOpen();
  if (remove) RemoveStream(s);
  if (window_update > 0) {
    // No lock is held here; a window update must not be dropped, or the
    // peer's writer would wait for it forever.
    SendFrameNoWait(WindowUpdate(0, s.id(), window_update), /*may_block=*/true);
  }
  if (unexpected_fin) {
    return ProtocolViolation(
        kErrUnexpectedFlag,
        absl::StrFormat("unexpected FIN flag in state of stream %d", s.id()));
  }
  return absl::OkStatus();
}

absl::Status Core::HandleStreamFrame(FrameReader& reader, const Header& h) {
  const bool is_data = h.type == static_cast<uint8_t>(FrameType::kData);
  if (h.flags & kFlagSyn) {
    if (absl::Status s = IncomingStream(h.stream_id); !s.ok()) return s;
  }
  std::shared_ptr<Stream> stream;
  {
    absl::MutexLock l(&mu_);
    auto it = streams_.find(h.stream_id);
    if (it != streams_.end()) stream = it->second;
  }
  if (stream == nullptr) {
    if (is_data && h.length > 0) {
      Log(absl::StrFormat("[WARN] discarding data for stream: %d (%d bytes)",
                          h.stream_id, h.length));
      if (absl::Status s = reader.Discard(h.length); !s.ok()) {
        return ReadFailed(reader, s, "payload");
      }
    }
    return absl::OkStatus();
  }
  Chunk payload;
  if (is_data && h.length > 0) {
    bool reset;
    uint32_t window;
    {
      absl::MutexLock l(&stream->mu_);
      reset = stream->state_ == Stream::State::kReset;
      window = stream->recv_window_;
    }
    if (!reset && h.length > window) {
      return ProtocolViolation(
          kErrRecvWindowExceeded,
          absl::StrFormat(
              "receive window exceeded (stream: %d, remain: %d, recv: %d)",
              h.stream_id, window, h.length));
    }
    payload.data.reset(new char[h.length]);
    payload.size = h.length;
    if (absl::Status s = reader.ReadFull(payload.data.get(), h.length);
        !s.ok()) {
      return ReadFailed(reader, s, "payload");
    }
  }
  return ApplyFrame(*stream, h, std::move(payload));
}

absl::Status Core::HandlePing(const Header& h) {
  if (h.flags & kFlagSyn) {
    // The receive thread holds no lock here, so it may wait for room: a peer
    // flooding pings without reading the replies is slowed to its own pace.
    SendFrameNoWait(Header::Make(FrameType::kPing, kFlagAck, 0, h.length),
                    /*may_block=*/true);
    return absl::OkStatus();
  }
  absl::MutexLock l(&mu_);
  auto it = pings_.find(h.length);
  if (it != pings_.end()) {
    it->second = true;
    ping_cv_.SignalAll();
  }
  return absl::OkStatus();
}

absl::Status Core::HandleGoAway(const Header& h) {
  absl::Status reason;
  switch (static_cast<GoAwayCode>(h.length)) {
    case GoAwayCode::kNormal: {
      absl::MutexLock l(&mu_);
      remote_goaway_ = true;
      return absl::OkStatus();
    }
    case GoAwayCode::kProtocolError:
      Log("[ERR] received protocol error go away");
      reason = Fail("go away received: protocol error");
      break;
    case GoAwayCode::kInternalError:
      Log("[ERR] received internal error go away");
      reason = Fail("go away received: internal error");
      break;
    default:
      Log(absl::StrFormat("[ERR] unexpected go away code: %d", h.length));
      reason = Fail(kErrUnexpectedGoAway);
      break;
  }
  End(reason);
  return reason;
}

// ---------------------------------------------------------------------------
// Opening, accepting, pinging

absl::StatusOr<std::shared_ptr<Stream>> Core::Open() {
  std::shared_ptr<Stream> stream;
  {
    absl::MutexLock l(&mu_);
    while (!ending_ && !remote_goaway_ &&
           pending_opens_ >= config_.max_pending_opens) {
      open_cv_.Wait(&mu_);
    }
    if (ending_) return ShutdownError();
    if (remote_goaway_) return Fail(kErrRemoteGoAway);
    // The peer may have taken ids of this side's parity (they are not
    // checked); those are skipped.
    while (next_stream_id_ < kMaxStreamId && streams_.contains(next_stream_id_)) {
      next_stream_id_ += 2;
    }
    if (next_stream_id_ >= kMaxStreamId) return Fail(kErrStreamsExhausted);
    uint32_t id = next_stream_id_;
    next_stream_id_ += 2;
    stream.reset(new Stream(shared_from_this(), id, Stream::State::kSynSent,
                            kFlagSyn));
    streams_.emplace(id, stream);
    ++pending_opens_;
  }
  {
    std::weak_ptr<Stream> weak = stream;
    absl::MutexLock l(&stream->mu_);
    stream->awaiting_ack_ = true;
    stream->open_timer_ = AddTimer(config_.stream_open_timeout,
                                   [this, weak] { OpenTimedOut(weak); });
  }
  if (absl::Status s = stream->SendWindowUpdate(false); !s.ok()) return s;
  return stream;
}

absl::StatusOr<std::shared_ptr<Stream>> Core::Accept() {
  for (;;) {
    std::shared_ptr<Stream> stream;
    {
      absl::MutexLock l(&mu_);
      while (accept_queue_.empty() && !ended_) accept_cv_.Wait(&mu_);
      if (ended_) return end_reason_;
      stream = std::move(accept_queue_.front());
      accept_queue_.pop_front();
    }
    if (absl::Status s = stream->SendWindowUpdate(true); !s.ok()) {
      if (s.message() == kErrStreamReset) continue;  // reset while queued
      return s;
    }
    return stream;
  }
}

absl::StatusOr<absl::Duration> Core::Ping() {
  uint32_t id;
  {
    absl::MutexLock l(&mu_);
    if (ending_) return ShutdownError();
    id = next_ping_id_++;
    pings_[id] = false;
  }
  absl::Time start = absl::Now();
  absl::Time deadline = start + config_.write_timeout;
  absl::Status sent =
      SendFrameBy(Header::Make(FrameType::kPing, kFlagSyn, 0, id), {}, deadline);
  absl::MutexLock l(&mu_);
  bool answered = false;
  if (sent.ok()) {
    while (!pings_[id] && !ended_) {
      if (ping_cv_.WaitWithDeadline(&mu_, deadline)) break;
    }
    answered = pings_[id];
  }
  pings_.erase(id);
  if (answered) return absl::Now() - start;
  if (ended_) return ShutdownError();
  if (!sent.ok()) return sent;
  return DeadlineError();
}

void Core::OpenTimedOut(const std::weak_ptr<Stream>& weak) {
  std::shared_ptr<Stream> s = weak.lock();
  if (s == nullptr) return;
  {
    absl::MutexLock l(&s->mu_);
    if (!s->awaiting_ack_) return;
  }
  Log(absl::StrFormat(
      "[ERR] aborted stream open: no acknowledgement of stream %d", s->id()));
  End(Fail("timed out waiting for the peer to accept a stream"));
}

void Core::CloseTimedOut(const std::weak_ptr<Stream>& weak) {
  std::shared_ptr<Stream> s = weak.lock();
  if (s == nullptr) return;
  {
    absl::MutexLock l(&s->mu_);
    if (s->state_ != Stream::State::kLocalClosed) return;
    s->state_ = Stream::State::kClosed;
    s->close_timer_ = 0;
    s->readable_.SignalAll();
    s->writable_.SignalAll();
  }
  Log(absl::StrFormat(
      "[WARN] stream %d: no close from the peer in time, resetting it",
      s->id()));
  RemoveStream(*s);
  SendFrameNoWait(WindowUpdate(kFlagRst, s->id(), 0));
}

void Core::KeepaliveLoop() {
  for (;;) {
    {
      absl::MutexLock l(&mu_);
      absl::Time next = absl::Now() + config_.keepalive_interval;
      while (!ended_) {
        if (end_cv_.WaitWithDeadline(&mu_, next)) break;
      }
      if (ended_) return;
    }
    absl::StatusOr<absl::Duration> rtt = Ping();
    if (!rtt.ok()) {
      if (ended()) return;
      Log(absl::StrCat("[ERR] keepalive failed: ", rtt.status().message()));
      End(Fail(kErrKeepaliveTimeout));
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// Timers

uint64_t Core::AddTimer(absl::Duration after, std::function<void()> fn) {
  absl::MutexLock l(&timer_mu_);
  if (timers_closed_) return 0;
  uint64_t id = ++next_timer_id_;
  absl::Time at = absl::Now() + after;
  timers_.emplace(std::make_pair(at, id), std::move(fn));
  timer_deadlines_.emplace(id, at);
  timer_cv_.Signal();
  return id;
}

void Core::CancelTimer(uint64_t id) {
  if (id == 0) return;
  absl::MutexLock l(&timer_mu_);
  auto it = timer_deadlines_.find(id);
  if (it == timer_deadlines_.end()) return;
  timers_.erase(std::make_pair(it->second, id));
  timer_deadlines_.erase(it);
}

void Core::TimerLoop() {
  absl::MutexLock l(&timer_mu_);
  while (!timers_closed_) {
    if (timers_.empty()) {
      timer_cv_.Wait(&timer_mu_);
      continue;
    }
    auto first = timers_.begin();
    if (absl::Now() < first->first.first) {
      timer_cv_.WaitWithDeadline(&timer_mu_, first->first.first);
      continue;
    }
    std::function<void()> fn = std::move(first->second);
    timer_deadlines_.erase(first->first.second);
    timers_.erase(first);
    timer_mu_.Unlock();
    fn();
    timer_mu_.Lock();
  }
}

}  // namespace internal

// ---------------------------------------------------------------------------
// Stream

Stream::Stream(std::shared_ptr<internal::Core> core, uint32_t id, State state,
               uint16_t owed_flag)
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
      return internal::Fail(kErrStreamReset, absl::StatusCode::kAborted);
    }
    if (session_ended_) return internal::ShutdownError();
    if (establish && state_ == State::kSynReceived) {
      state_ = State::kEstablished;
    }
    uint32_t increment =
        kMaxStreamWindow - static_cast<uint32_t>(buffered_) - recv_window_;
    uint16_t flags = owed_flag_;
    if (increment < kMaxStreamWindow / 2 && flags == 0) {
      return absl::OkStatus();
    }
    owed_flag_ = 0;
    recv_window_ += increment;
    header = internal::WindowUpdate(flags, id_, increment);
  }
  return core_->SendFrame(header);
}

uint32_t Stream::Deliver(internal::Chunk payload) {
  const size_t size = payload.size;
  recv_window_ -= static_cast<uint32_t>(size);
  size_t sent = 0;
  if (sink_fd_ >= 0 && buffered_ == 0 && !sink_holding_) {
    ssize_t n = ::send(sink_fd_, payload.data.get(), size,
                       MSG_DONTWAIT | MSG_NOSIGNAL);
    // A full or failed socket leaves the rest to the pump, which waits or
    // reports.
    if (n > 0) sent = static_cast<size_t>(n);
  }
  if (sent < size) {
    if (recv_chunks_.empty()) recv_offset_ = sent;  // else sent is 0
    buffered_ += size - sent;
    recv_chunks_.push_back(std::move(payload));
    readable_.Signal();
  }
  if (sent == 0 || owed_flag_ != 0) return 0;
  uint32_t increment =
      kMaxStreamWindow - static_cast<uint32_t>(buffered_) - recv_window_;
  if (increment < kMaxStreamWindow / 2) return 0;
  recv_window_ += increment;
  return increment;
}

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
      if (state_ == State::kReset) {
        return internal::Fail(kErrStreamReset, absl::StatusCode::kAborted);
      }
      if (remote_fin_) return 0;
      if (session_ended_) return internal::ShutdownError();
      if (state_ == State::kClosed) return 0;
      if (absl::Now() >= read_deadline_) return internal::DeadlineError();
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
    sink_holding_ = sink_fd_ >= 0;
  }
  // The data is the caller's either way; a failed update means the
  // connection is failing and the next call will say so.
  (void)SendWindowUpdate(false);
  return copied;
}

absl::Status Stream::WriteFrames(
    size_t size,
    absl::FunctionRef<absl::Status(const Header&, size_t offset)> send) {
  for (size_t offset = 0; offset < size;) {
    Header header;
    {
      absl::MutexLock l(&mu_);
      for (;;) {
        if (session_ended_) return internal::ShutdownError();
        if (state_ == State::kLocalClosed || state_ == State::kClosed) {
          return internal::Fail(kErrStreamClosed,
                                absl::StatusCode::kFailedPrecondition);
        }
        if (state_ == State::kReset) {
          return internal::Fail(kErrStreamReset, absl::StatusCode::kAborted);
        }
        if (send_window_ > 0) break;
        if (absl::Now() >= write_deadline_) return internal::DeadlineError();
        writable_.WaitWithDeadline(&mu_, write_deadline_);
      }
      uint32_t length = static_cast<uint32_t>(
          std::min<size_t>(size - offset, send_window_));
      send_window_ -= length;
      header = Header::Make(FrameType::kData, std::exchange(owed_flag_, 0),
                            id_, length);
    }
    if (absl::Status s = send(header, offset); !s.ok()) return s;
    offset += header.length;
  }
  return absl::OkStatus();
}

absl::Status Stream::Write(absl::string_view data) {
  return WriteFrames(data.size(), [&](const Header& header, size_t offset) {
    return core_->SendFrame(header,
                            {.bytes = data.substr(offset, header.length)});
  });
}

absl::Status Stream::WriteFromPipe(int pipe, size_t size) {
  return WriteFrames(size, [&](const Header& header, size_t) {
    return core_->SendFrame(header, {.pipe = pipe, .pipe_size = header.length});
  });
}

absl::Status Stream::Close() {
  bool remove = false;
  {
    absl::MutexLock l(&mu_);
    if (session_ended_) return internal::ShutdownError();
    switch (state_) {
      case State::kSynSent:
      case State::kSynReceived:
      case State::kEstablished: {
        state_ = State::kLocalClosed;
        close_timer_ = core_->AddTimer(
            core_->config().stream_close_timeout,
            [core = core_.get(), weak = weak_from_this()] {
              core->CloseTimedOut(weak);
            });
        break;
      }
      case State::kRemoteClosed:
        state_ = State::kClosed;
        remove = true;
        break;
      default:
        return absl::OkStatus();
    }
  }
  if (remove) core_->RemoveStream(*this);
  return core_->SendFrame(internal::WindowUpdate(kFlagFin, id_, 0));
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
    acknowledged = std::exchange(awaiting_ack_, false);
    timers[0] = std::exchange(open_timer_, 0);
    timers[1] = std::exchange(close_timer_, 0);
    readable_.SignalAll();
    writable_.SignalAll();
  }
  for (uint64_t t : timers) core_->CancelTimer(t);
  if (acknowledged) core_->ReleasePendingOpen();
  core_->RemoveStream(*this);
  core_->SendFrameNoWait(internal::WindowUpdate(kFlagRst, id_, 0));
}

void Stream::SetDeadline(absl::Time deadline) {
  SetReadDeadline(deadline);
  SetWriteDeadline(deadline);
}

void Stream::SetReadDeadline(absl::Time deadline) {
  absl::MutexLock l(&mu_);
  read_deadline_ = deadline;
  readable_.SignalAll();
}

void Stream::SetWriteDeadline(absl::Time deadline) {
  absl::MutexLock l(&mu_);
  write_deadline_ = deadline;
  writable_.SignalAll();
}

// ---------------------------------------------------------------------------
// Session

Session::Session(std::shared_ptr<internal::Core> core)
    : core_(std::move(core)) {}

Session::~Session() { Close(); }

absl::StatusOr<std::unique_ptr<Session>> Session::Start(UniqueFd conn,
                                                        Role role,
                                                        Config config) {
  int flags = ::fcntl(conn.get(), F_GETFL);
  if (flags < 0 || ::fcntl(conn.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return errors::FromErrno(errno, "make the connection non-blocking");
  }
  auto core =
      std::make_shared<internal::Core>(std::move(conn), role, std::move(config));
  if (absl::Status s = core->StartThreads(); !s.ok()) return s;
  return std::unique_ptr<Session>(new Session(std::move(core)));
}

absl::StatusOr<std::shared_ptr<Stream>> Session::Open() { return core_->Open(); }
absl::StatusOr<std::shared_ptr<Stream>> Session::Accept() {
  return core_->Accept();
}
absl::StatusOr<absl::Duration> Session::Ping() { return core_->Ping(); }

void Session::Close() {
  core_->End(internal::ShutdownError());
  core_->Join();
}

absl::Status Session::Wait() const { return core_->Wait(); }
bool Session::IsClosed() const { return core_->ended(); }
size_t Session::NumStreams() const { return core_->NumStreams(); }

}  // namespace corvane::pluginframework::mux
