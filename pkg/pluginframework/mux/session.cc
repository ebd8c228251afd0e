/*
 * Runs a multiplexed connection over one socket, with Session as a thin front for Core. Incoming
 * frames go from RecvLoop to a handler by type and, for stream frames, on to ApplyFrame; a failed
 * handler has already ended the connection, and the loop then stops. Open, Accept and Ping run on
 * the caller's thread and meet the receive thread through tables, flags and condition variables
 * guarded by mu_. Whatever the cause, the end goes through End, which marks ending_ first and
 * ended_ last. Join may only follow End, because the threads run until then.
 */
#include "pkg/pluginframework/mux/session.h"

#include <sys/socket.h>

#include <cerrno>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "pkg/errors/errors.h"
#include "pkg/pluginframework/mux/error_texts.h"
#include "pkg/pluginframework/mux/frame.h"
#include "pkg/pluginframework/mux/session_core.h"
#include "pkg/posix/fd_io.h"
#include "pkg/posix/thread.h"

namespace corvane::pluginframework::mux {
namespace internal {

// The initializers build on one another in declaration order: fd_ is read from conn_ after the
// move, and writer_ takes both fd_ and config_. A write error reported by the writer ends the
// connection through the callback.
Core::Core(posix::UniqueFd conn, Role role, Config config)
    : conn_(std::move(conn)),
      fd_(conn_.get()),
      config_(std::move(config)),
      writer_(fd_, config_.write_timeout, config_.logger,
              [this](absl::Status error) { End(std::move(error)); }),
      next_stream_id_(role == Role::kAccepting ? 2 : 1) {}

// The thread bodies hold a bare this, so the Core has to outlive them; Session keeps its reference
// until Close has joined them.
absl::Status Core::StartThreads() {
  absl::Status started = timers_.Start();
  if (started.ok()) {
    std::vector<std::pair<absl::string_view, std::function<void()>>> bodies = {
        {"multiplexer's receiver", [this] { RecvLoop(); }},
        {"multiplexer's writer", [this] { writer_.Run(); }}};
    if (config_.keepalive)
      bodies.emplace_back("multiplexer's keep-alive", [this] { KeepaliveLoop(); });
    // Held while the threads start, so that a Join they cause waits for all.
    absl::MutexLock l(&join_mu_);
    for (auto& [what, body] : bodies) {
      absl::StatusOr<std::thread> thread = posix::StartThread(what, std::move(body));
      started = thread.status();
      if (!started.ok()) break;
      threads_.push_back(*std::move(thread));
    }
  }
  // End has to come before Join, since the threads that did start return only once the connection
  // has ended. join_mu_ was released with the block above, and Join takes it again.
  if (!started.ok()) {
    End(started);
    Join();
  }
  return started;
}

// A sender that writes its own frame does so outside the writer's lock, on
// no thread of ours: the descriptor closes only once no such writer is
// left, so that its number, reused by then, never receives frame bytes.
void Core::Join() {
  // Held for the whole join, so a second caller returns only when the first has finished; it then
  // finds no thread joinable.
  absl::MutexLock l(&join_mu_);
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  timers_.Join();
  writer_.AwaitNoWriter();
  conn_.reset();
}

absl::Status Core::Wait() const {
  absl::MutexLock l(&mu_);
  while (!ended_) end_cv_.Wait(&mu_);
  return end_reason_;
}

bool Core::ended() const {
  absl::MutexLock l(&mu_);
  // Reports ending_, not ended_, so it turns true while End is still at work and Wait still
  // blocks. The receive and keep-alive threads use it to tell failures caused by the shutdown from
  // real ones.
  return ending_;
}

size_t Core::NumStreams() const {
  absl::MutexLock l(&mu_);
  return streams_.size();
}

void Core::RemoveStream(const Stream& s) {
  absl::MutexLock l(&mu_);
  auto it = streams_.find(s.id());
  if (it != streams_.end() && it->second.get() == &s) streams_.erase(it);
}

// ApplyFrame calls this only after clearing awaiting_ack_ itself, so an open is counted down once
// even if both an ACK and an RST arrive for it.
void Core::ReleasePendingOpen() {
  absl::MutexLock l(&mu_);
  --pending_opens_;
  open_cv_.SignalAll();
}

// ---------------------------------------------------------------------------
// Ending

void Core::End(absl::Status reason) {
  // Collected here so that each stream's lock is taken without mu_. Being declared before the
  // locks, the vector drops its references after mu_ is released.
  std::vector<std::shared_ptr<Stream>> streams;
  {
    absl::MutexLock l(&mu_);
    // A later call returns at once, possibly before the first has finished; Wait is what tells
    // that the end is complete.
    if (ending_) return;
    ending_ = true;
    end_reason_ = std::move(reason);
    for (auto& [id, s] : streams_) streams.push_back(std::move(s));
    streams_.clear();
    accept_queue_.clear();
  }
  // Everything that could still succeed is shut first; only then do the
  // waiters learn of the end, so that nothing they try next succeeds.
  writer_.Close();
  // Wakes the receive thread and a blocked write; the descriptor itself is
  // closed once the threads are joined.
  ::shutdown(fd_, SHUT_RDWR);
  // A stream already reset keeps that state, the others become closed. Clearing awaiting_ack_
  // makes an open timer that fires now return without logging.
  for (const std::shared_ptr<Stream>& s : streams) {
    absl::MutexLock l(&s->mu_);
    if (s->state_ != Stream::State::kReset) s->state_ = Stream::State::kClosed;
    s->session_ended_ = true;
    s->awaiting_ack_ = false;
    s->readable_.SignalAll();
    s->writable_.SignalAll();
  }
  timers_.Close();
  absl::MutexLock l(&mu_);
  ended_ = true;
  end_cv_.SignalAll();
  accept_cv_.SignalAll();
  open_cv_.SignalAll();
  ping_cv_.SignalAll();
}

// Takes mu_ and waits for the send, so callers must hold no lock. It runs on the receive thread,
// which therefore handles no further frame meanwhile.
absl::Status Core::ProtocolViolation(absl::string_view reason, absl::string_view detail) {
  Log(absl::StrCat("[ERR] ", detail));
  {
    absl::MutexLock l(&mu_);
    local_goaway_ = true;
  }
  // Waits so that the go-away is on the wire before the socket closes.
  (void)writer_.Send(
      Header::Make(FrameType::kGoAway, 0, 0, static_cast<uint32_t>(GoAwayCode::kProtocolError)));
  // If another thread began the end first, End keeps that earlier reason, but the caller still
  // gets this error and stops reading.
  absl::Status error = Fail(reason);
  End(error);
  return error;
}

// ---------------------------------------------------------------------------
// Receiving

absl::Status Core::ReadFailed(const FrameReader& reader, absl::Status error,
                              absl::string_view what) {
  // A closed or reset connection while waiting for the next header is how a
  // peer normally goes away; everything else is worth a line.
  bool quiet = ended() || (what == "header" && reader.peer_closed());
  // ended() covers reads that fail because End shut the socket down. A peer that closes in the
  // middle of a payload is still logged, as what is then "payload".
  if (!quiet) {
    Log(absl::StrCat("[ERR] failed to read ", what, ": ", error.message()));
  }
  End(error);
  return error;
}

// The one reader of the socket, handling each frame fully before the next. Each way out of the
// loop comes after the connection has ended, so no caller has to be told.
void Core::RecvLoop() {
  FrameReader reader(fd_);
  for (;;) {
    uint8_t raw[kHeaderSize];
    if (absl::Status s = reader.ReadFull(reinterpret_cast<char*>(raw), kHeaderSize); !s.ok()) {
      (void)ReadFailed(reader, s, "header");
      return;
    }
    Header h = Header::Decode(raw);
    // A wrong version or type ends the connection without a go-away; only ProtocolViolation sends
    // one.
    if (h.version != kProtocolVersion) {
      Log(absl::StrFormat("[ERR] invalid protocol version: %d", h.version));
      End(Fail(kErrInvalidVersion));
      return;
    }
    // Checked before the cast, so the switch needs no default.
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

// A refused stream also yields OK: the connection goes on, and HandleStreamFrame, finding no table
// entry, discards the frame's payload. A duplicate is only noted under the lock, because
// ProtocolViolation takes mu_ itself.
absl::Status Core::IncomingStream(uint32_t id) {
  bool duplicate = false;
  {
    absl::MutexLock l(&mu_);
    if (ending_) return ShutdownError();
    if (local_goaway_) {
      // Sent while mu_ is held, so unlike the ping reply and ApplyFrame's window update it is not
      // allowed to block.
      writer_.SendNoWait(WindowUpdate(kFlagRst, id, 0));
      return absl::OkStatus();
    }
    if (streams_.contains(id)) {
      duplicate = true;
    } else if (streams_.size() >= static_cast<size_t>(config_.max_streams)) {
      // With max_streams at 2 and both places taken, SYNs for 5, 7 and 9 raise refused_ to 3 but
      // log only stream 5; the next admitted stream logs the 3 and sets it back to 0.
      if (refused_++ == 0) {
        Log(
            absl::StrFormat("[WARN] %d streams open, the most served at once: refusing new "
                            "streams (first: %d)",
                            config_.max_streams, id));
      }
      writer_.SendNoWait(WindowUpdate(kFlagRst, id, 0));
      return absl::OkStatus();
    } else if (accept_queue_.size() >= static_cast<size_t>(config_.accept_backlog)) {
      // The queue holds streams not yet accepted. One that the peer has reset leaves the table but
      // stays queued, and counts here, until Accept skips it.
      Log(absl::StrFormat("[WARN] backlog of %d streams exceeded, resetting stream %d",
                          config_.accept_backlog, id));
      writer_.SendNoWait(WindowUpdate(kFlagRst, id, 0));
      return absl::OkStatus();
    } else {
      if (refused_ > 0) {
        Log(absl::StrFormat("[INFO] serving new streams again; %d were refused", refused_));
        refused_ = 0;
      }
      // The ACK is handed to the stream now but goes out only when Accept sends the first window
      // update. Stream and Core keep each other alive through the table; End breaks that cycle by
      // clearing it.
      std::shared_ptr<Stream> s(
          new Stream(shared_from_this(), id, Stream::State::kSynReceived, kFlagAck));
      streams_.emplace(id, s);
      accept_queue_.push_back(std::move(s));
      accept_cv_.Signal();
    }
  }
  if (duplicate) {
    return ProtocolViolation(kErrDuplicateStream,
                             absl::StrFormat("duplicate stream declared: %d", id));
  }
  return absl::OkStatus();
}

// Flags first (ACK, FIN, RST), but the payload goes into the buffer before
// a FIN in the same frame wakes the reader, so that nothing is lost.
absl::Status Core::ApplyFrame(Stream& s, const Header& h, Chunk payload) {
  // State changes happen under the stream's lock, while their consequences are gathered in these
  // locals and carried out after it is released. RemoveStream and ReleasePendingOpen take mu_,
  // which must come before a stream's lock.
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
      // Only kSynSent moves on. A stream closed locally before its ACK came keeps its half-closed
      // state, though its open no longer counts as pending.
      if (s.state_ == Stream::State::kSynSent) {
        s.state_ = Stream::State::kEstablished;
      }
    }
    if (h.type == static_cast<uint8_t>(FrameType::kWindowUpdate)) {
      // Added in 64 bits and capped, so a large increment cannot wrap the window to a small one:
      // 4294967000 + 1000 gives 4294967295, not 704.
      s.send_window_ = static_cast<uint32_t>(
          std::min<uint64_t>(uint64_t{s.send_window_} + h.length, UINT32_MAX));
      s.writable_.SignalAll();
    } else if (payload.size > 0 && s.state_ != Stream::State::kReset) {
      // Deliver returns the increment to announce to the peer, sent below once the lock is gone.
      // Payload for a reset stream has been read off the socket and is dropped here.
      window_update = s.Deliver(std::move(payload));
    }
    // The first FIN half-closes the stream, or completes the close if this end closed before. A
    // second one finds kRemoteClosed, falls to the default and counts as a protocol violation.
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
    // RST is accepted in any state. It also settles an open still awaiting its ACK, so a refused
    // open gives its place back.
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
  // A timer that fires before it is cancelled does no harm: OpenTimedOut and CloseTimedOut check
  // the stream's state again under its lock.
  for (uint64_t t : timers) timers_.Cancel(t);
  if (acknowledged) ReleasePendingOpen();
  if (remove) RemoveStream(s);
  if (window_update > 0) {
    // No lock is held here; a window update must not be dropped, or the
    // peer's writer would wait for it forever.
    writer_.SendNoWait(WindowUpdate(0, s.id(), window_update), /*may_block=*/true);
  }
  if (unexpected_fin) {
    return ProtocolViolation(kErrUnexpectedFlag,
                             absl::StrFormat("unexpected FIN flag in state of stream %d", s.id()));
  }
  return absl::OkStatus();
}

absl::Status Core::HandleStreamFrame(FrameReader& reader, const Header& h) {
  const bool is_data = h.type == static_cast<uint8_t>(FrameType::kData);
  // The lookup below then finds the new stream, so data carried by the SYN frame itself is
  // delivered like any other.
  if (h.flags & kFlagSyn) {
    if (absl::Status s = IncomingStream(h.stream_id); !s.ok()) return s;
  }
  // A copy of the reference, so the stream outlives its removal from the table by another thread
  // while the payload is read.
  std::shared_ptr<Stream> stream;
  {
    absl::MutexLock l(&mu_);
    auto it = streams_.find(h.stream_id);
    if (it != streams_.end()) stream = it->second;
  }
  if (stream == nullptr) {
    if (is_data && h.length > 0) {
      Log(absl::StrFormat("[WARN] discarding data for stream: %d (%d bytes)", h.stream_id,
                          h.length));
      // The payload has to be consumed even with no one to take it, or its bytes would be read as
      // the next header.
      if (absl::Status s = reader.Discard(h.length); !s.ok()) {
        return ReadFailed(reader, s, "payload");
      }
    }
    return absl::OkStatus();
  }
  Chunk payload;
  if (is_data && h.length > 0) {
    // Copied out so that the lock is not held during the socket read, where a slow peer would
    // stall the stream's other users.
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
          absl::StrFormat("receive window exceeded (stream: %d, remain: %d, recv: %d)", h.stream_id,
                          window, h.length));
    }
    payload.data.reset(new char[h.length]);
    payload.size = h.length;
    if (absl::Status s = reader.ReadFull(payload.data.get(), h.length); !s.ok()) {
      return ReadFailed(reader, s, "payload");
    }
  }
  return ApplyFrame(*stream, h, std::move(payload));
}

absl::Status Core::HandlePing(const Header& h) {
  if (h.flags & kFlagSyn) {
    // The receive thread holds no lock here, so it may wait for room: a peer
    // flooding pings without reading the replies is slowed to its own pace.
    writer_.SendNoWait(Header::Make(FrameType::kPing, kFlagAck, 0, h.length),
                       /*may_block=*/true);
    return absl::OkStatus();
  }
  absl::MutexLock l(&mu_);
  // A reply that comes after Ping gave up finds no entry and is ignored.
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
      // Only opens from this side stop; existing streams and those the peer opens go on.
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
    while (!ending_ && !remote_goaway_ && pending_opens_ >= config_.max_pending_opens) {
      open_cv_.Wait(&mu_);
    }
    if (ending_) return ShutdownError();
    if (remote_goaway_) return Fail(kErrRemoteGoAway);
    // The peer may have taken ids of this side's parity (they are not
    // checked); those are skipped.
    while (next_stream_id_ < kMaxStreamId && streams_.contains(next_stream_id_)) {
      next_stream_id_ += 2;
    }
    // Ids only go up and are not reused, so once this fails, later opens fail too.
    if (next_stream_id_ >= kMaxStreamId) return Fail(kErrStreamsExhausted);
    uint32_t id = next_stream_id_;
    next_stream_id_ += 2;
    // Entered in the table before the SYN is sent, so that the ACK finds it. The count rises under
    // the same lock as the check above, which keeps simultaneous opens within the limit.
    stream.reset(new Stream(shared_from_this(), id, Stream::State::kSynSent, kFlagSyn));
    streams_.emplace(id, stream);
    ++pending_opens_;
  }
  {
    // Weak, so that a pending timer does not keep the stream alive.
    std::weak_ptr<Stream> weak = stream;
    absl::MutexLock l(&stream->mu_);
    stream->awaiting_ack_ = true;
    stream->open_timer_ =
        timers_.Add(config_.stream_open_timeout, [this, weak] { OpenTimedOut(weak); });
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
      // Tests ended_ rather than ending_, so the end reason is returned only when streams and
      // writer are already shut.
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
    // Registered before sending, since the reply may arrive before the send returns. Each ping has
    // its own id, so a caller's ping and the keep-alive's do not take each other's reply.
    pings_[id] = false;
  }
  absl::Time start = absl::Now();
  // One deadline covers sending and waiting: with 300 ms, a send that takes 100 ms leaves 200 ms
  // for the reply.
  absl::Time deadline = start + config_.write_timeout;
  absl::Status sent = writer_.SendBy(Header::Make(FrameType::kPing, kFlagSyn, 0, id), {}, deadline);
  absl::MutexLock l(&mu_);
  bool answered = false;
  if (sent.ok()) {
    while (!pings_[id] && !ended_) {
      if (ping_cv_.WaitWithDeadline(&mu_, deadline)) break;
    }
    // Read again after the loop, so a reply that arrives just as the deadline passes still counts.
    answered = pings_[id];
  }
  pings_.erase(id);
  if (answered) return absl::Now() - start;
  // The shutdown is reported ahead of a send error, which may be no more than its consequence.
  if (ended_) return ShutdownError();
  if (!sent.ok()) return sent;
  return DeadlineError();
}

// Ends the whole connection, not just this stream. The stream's lock is released first, because
// End takes it too.
void Core::OpenTimedOut(const std::weak_ptr<Stream>& weak) {
  std::shared_ptr<Stream> s = weak.lock();
  if (s == nullptr) return;
  {
    absl::MutexLock l(&s->mu_);
    if (!s->awaiting_ack_) return;
  }
  Log(absl::StrFormat("[ERR] aborted stream open: no acknowledgement of stream %d", s->id()));
  End(Fail("timed out waiting for the peer to accept a stream"));
}

void Core::CloseTimedOut(const std::weak_ptr<Stream>& weak) {
  std::shared_ptr<Stream> s = weak.lock();
  if (s == nullptr) return;
  {
    absl::MutexLock l(&s->mu_);
    // If the peer's FIN or an RST was handled first, the state has moved on and nothing is left to
    // do.
    if (s->state_ != Stream::State::kLocalClosed) return;
    s->state_ = Stream::State::kClosed;
    s->close_timer_ = 0;
    s->readable_.SignalAll();
    s->writable_.SignalAll();
  }
  Log(absl::StrFormat("[WARN] stream %d: no close from the peer in time, resetting it", s->id()));
  RemoveStream(*s);
  writer_.SendNoWait(WindowUpdate(kFlagRst, s->id(), 0));
}

void Core::KeepaliveLoop() {
  for (;;) {
    {
      absl::MutexLock l(&mu_);
      // Counted from the end of the previous ping, so pings never overlap. Waiting on end_cv_ lets
      // End cut the pause short.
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

}  // namespace internal

// ---------------------------------------------------------------------------
// Session

Session::Session(std::shared_ptr<internal::Core> core) : core_(std::move(core)) {}

Session::~Session() { Close(); }

absl::StatusOr<std::unique_ptr<Session>> Session::Start(posix::UniqueFd conn, Role role,
                                                        Config config) {
  // Needed because reader and writer wait for the descriptor with a deadline instead of blocking
  // in the I/O call.
  if (absl::Status status = posix::SetNonBlocking(conn.get()); !status.ok()) return status;
  // Owned by a shared_ptr before any thread starts, as the receive thread calls shared_from_this
  // for the first incoming stream.
  auto core = std::make_shared<internal::Core>(std::move(conn), role, std::move(config));
  if (absl::Status s = core->StartThreads(); !s.ok()) return s;
  return std::unique_ptr<Session>(new Session(std::move(core)));
}

absl::StatusOr<std::shared_ptr<Stream>> Session::Open() { return core_->Open(); }
absl::StatusOr<std::shared_ptr<Stream>> Session::Accept() { return core_->Accept(); }
absl::StatusOr<absl::Duration> Session::Ping() { return core_->Ping(); }

// Joins even if the connection had ended by itself, since End alone leaves the threads unjoined
// and the descriptor open. Not for the session's own threads, which would wait for themselves.
void Session::Close() {
  core_->End(internal::ShutdownError());
  core_->Join();
}

absl::Status Session::Wait() const { return core_->Wait(); }
bool Session::IsClosed() const { return core_->ended(); }
size_t Session::NumStreams() const { return core_->NumStreams(); }

}  // namespace corvane::pluginframework::mux
