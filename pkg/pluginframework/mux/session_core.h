// The state of one multiplexed connection, shared by its Session, the
// session's threads and its streams (which keep it alive after the Session
// is gone): the stream table, the accept queue, pings, the end reason, and
// the connection's frame writer and timer queue. Internal to the
// multiplexer; Session and Stream are the interface.
//
// The Core owns its socket and its threads: one reads frames in order
// (RecvLoop), one runs the frame writer's send queue, one runs the timer
// queue and, with keep-alive on, one sends pings. End begins the end from
// any thread; Join, from outside those threads, waits for them and closes
// the socket.
//
// Thread-safe. Lock order: mu_, then a stream's lock, then the writer's and
// the timer queue's own.
#ifndef CORVANE_PKG_PLUGINFRAMEWORK_MUX_SESSION_CORE_H_
#define CORVANE_PKG_PLUGINFRAMEWORK_MUX_SESSION_CORE_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "pkg/pluginframework/mux/config.h"
#include "pkg/pluginframework/mux/frame.h"
#include "pkg/pluginframework/mux/frame_reader.h"
#include "pkg/pluginframework/mux/frame_writer.h"
#include "pkg/pluginframework/mux/stream.h"
#include "pkg/pluginframework/mux/timer_queue.h"
#include "pkg/posix/unique_fd.h"

namespace corvane::pluginframework::mux::internal {

inline Header WindowUpdate(uint16_t flags, uint32_t id, uint32_t increment) {
  return Header::Make(FrameType::kWindowUpdate, flags, id, increment);
}

class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(posix::UniqueFd conn, Role role, Config config);

  // A thread that cannot be started ends the connection (the threads
  // already running are joined) and is reported.
  absl::Status StartThreads() ABSL_LOCKS_EXCLUDED(join_mu_);
  // Joins the threads and closes the socket. Call after End.
  void Join() ABSL_LOCKS_EXCLUDED(join_mu_);

  absl::StatusOr<std::shared_ptr<Stream>> Open() ABSL_LOCKS_EXCLUDED(mu_);
  absl::StatusOr<std::shared_ptr<Stream>> Accept() ABSL_LOCKS_EXCLUDED(mu_);
  absl::StatusOr<absl::Duration> Ping() ABSL_LOCKS_EXCLUDED(mu_);

  // Ends the connection; the first reason is kept.
  void End(absl::Status reason) ABSL_LOCKS_EXCLUDED(mu_);

  absl::Status Wait() const ABSL_LOCKS_EXCLUDED(mu_);
  bool ended() const ABSL_LOCKS_EXCLUDED(mu_);
  size_t NumStreams() const ABSL_LOCKS_EXCLUDED(mu_);

  FrameWriter& writer() { return writer_; }
  TimerQueue& timers() { return timers_; }
  const Config& config() const { return config_; }

  // Removes `s` from the table; an entry that by now holds a newer stream
  // under the same id (the peer reset it and opened the id again) stays.
  void RemoveStream(const Stream& s) ABSL_LOCKS_EXCLUDED(mu_);
  // An own open that awaited the peer's ACK no longer does.
  void ReleasePendingOpen() ABSL_LOCKS_EXCLUDED(mu_);

  // Timer callbacks for one stream.
  void OpenTimedOut(const std::weak_ptr<Stream>& weak);
  void CloseTimedOut(const std::weak_ptr<Stream>& weak);

  void Log(absl::string_view line) const {
    if (config_.logger) config_.logger->LogPlainLine(line);
  }

 private:
  void RecvLoop();
  void KeepaliveLoop();

  // Frame handlers of the receive thread. A non-OK result means the
  // connection has ended.
  absl::Status HandleStreamFrame(FrameReader& reader, const Header& h);
  absl::Status IncomingStream(uint32_t id) ABSL_LOCKS_EXCLUDED(mu_);
  absl::Status ApplyFrame(Stream& s, const Header& h, Chunk payload);
  absl::Status HandlePing(const Header& h) ABSL_LOCKS_EXCLUDED(mu_);
  absl::Status HandleGoAway(const Header& h);
  absl::Status ReadFailed(const FrameReader& reader, absl::Status error, absl::string_view what);

  // Tells the peer about its protocol error (go-away code 1), then ends.
  absl::Status ProtocolViolation(absl::string_view reason, absl::string_view detail)
      ABSL_LOCKS_EXCLUDED(mu_);

  posix::UniqueFd conn_;  // reset by Join
  const int fd_;
  const Config config_;
  FrameWriter writer_;
  TimerQueue timers_;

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
  absl::flat_hash_map<uint32_t, std::shared_ptr<Stream>> streams_ ABSL_GUARDED_BY(mu_);
  std::deque<std::shared_ptr<Stream>> accept_queue_ ABSL_GUARDED_BY(mu_);
  uint32_t next_ping_id_ ABSL_GUARDED_BY(mu_) = 0;
  absl::flat_hash_map<uint32_t, bool> pings_ ABSL_GUARDED_BY(mu_);
  // Streams refused at max_streams since the table last had room; the
  // first of a burst is logged, the count when room returns.
  int refused_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace corvane::pluginframework::mux::internal

#endif  // CORVANE_PKG_PLUGINFRAMEWORK_MUX_SESSION_CORE_H_
