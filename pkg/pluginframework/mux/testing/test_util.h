// Helpers for the multiplexer's tests: a peer that speaks raw frames, a
// logger that keeps its lines, and socket pairs.
#ifndef CORVANE_PKG_PLUGINFRAMEWORK_MUX_TESTING_TEST_UTIL_H_
#define CORVANE_PKG_PLUGINFRAMEWORK_MUX_TESTING_TEST_UTIL_H_

#include <endian.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "gtest/gtest.h"
#include "pkg/pluginframework/logging/logger.h"
#include "pkg/pluginframework/mux/config.h"
#include "pkg/pluginframework/mux/frame.h"
#include "pkg/pluginframework/mux/stream.h"
#include "pkg/pluginframework/transport/listener.h"
#include "pkg/posix/unique_fd.h"

namespace corvane::pluginframework::mux::testing {

inline std::pair<UniqueFd, UniqueFd> SocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    ADD_FAILURE() << "socketpair: " << std::strerror(errno);
    return {};
  }
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Keeps every line and entry, so tests can look for what was reported.
class CapturingLogger : public Logger,
                        public std::enable_shared_from_this<CapturingLogger> {
 public:
  void Log(LogLevel level, absl::string_view message,
           std::initializer_list<LogValue> args) override {
    std::string line(message);
    for (const LogValue& v : args) {
      if (const auto* text = std::get_if<std::string>(&v.value())) {
        absl::StrAppend(&line, " ", *text);
      }
    }
    absl::MutexLock l(&mu_);
    lines_.push_back(std::move(line));
  }
  std::shared_ptr<Logger> Named(absl::string_view name) override {
    return shared_from_this();
  }
  void LogPlainLine(absl::string_view line) override {
    absl::MutexLock l(&mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() const {
    absl::MutexLock l(&mu_);
    return lines_;
  }
  std::string Joined() const { return absl::StrJoin(lines(), "\n"); }
  // Lines that contain `text`.
  int Count(absl::string_view text) const {
    absl::MutexLock l(&mu_);
    int n = 0;
    for (const std::string& line : lines_) n += absl::StrContains(line, text);
    return n;
  }

 private:
  mutable absl::Mutex mu_;
  std::vector<std::string> lines_ ABSL_GUARDED_BY(mu_);
};

// A main listener whose connections the test hands in: each Connect makes
// a socket pair, queues one end for Accept and returns the other.
class QueueListener : public pluginframework::Listener {
 public:
  UniqueFd Connect() {
    auto [mine, theirs] = SocketPair();
    absl::MutexLock l(&mu_);
    queue_.push_back(std::move(mine));
    changed_.SignalAll();
    return std::move(theirs);
  }
  // The next Accept fails with `error` instead.
  void FailAccept(absl::Status error) {
    absl::MutexLock l(&mu_);
    error_ = std::move(error);
    changed_.SignalAll();
  }
  absl::StatusOr<UniqueFd> Accept() override {
    absl::MutexLock l(&mu_);
    while (!closed_ && queue_.empty() && error_.ok()) changed_.Wait(&mu_);
    if (!error_.ok()) return std::exchange(error_, absl::OkStatus());
    if (closed_) return absl::CancelledError("listener closed");
    UniqueFd fd = std::move(queue_.front());
    queue_.pop_front();
    ++accepted_;
    return fd;
  }
  void Close() override {
    absl::MutexLock l(&mu_);
    closed_ = true;
    changed_.SignalAll();
  }
  std::string Network() const override { return "unix"; }
  std::string Address() const override { return "/tmp/plugin-test"; }

  bool closed() const {
    absl::MutexLock l(&mu_);
    return closed_;
  }
  int accepted() const {
    absl::MutexLock l(&mu_);
    return accepted_;
  }

 private:
  mutable absl::Mutex mu_;
  absl::CondVar changed_;
  std::deque<UniqueFd> queue_ ABSL_GUARDED_BY(mu_);
  absl::Status error_ ABSL_GUARDED_BY(mu_);
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  int accepted_ ABSL_GUARDED_BY(mu_) = 0;
};

struct Frame {
  Header header;
  std::string payload;
};

// Short write, open and close time-outs, so that tests of them end soon.
inline Config ShortTimers() {
  Config c;
  c.write_timeout = absl::Seconds(2);
  c.stream_open_timeout = absl::Seconds(2);
  c.stream_close_timeout = absl::Milliseconds(300);
  return c;
}

// Reads until end of stream, in reads of varying size.
inline std::string ReadAll(Stream& s) {
  std::string out;
  char buf[70000];
  size_t sizes[] = {1, 4096, 70000, 333};
  for (int i = 0;; ++i) {
    absl::StatusOr<size_t> n = s.Read(buf, sizes[i % 4]);
    EXPECT_TRUE(n.ok()) << n.status();
    if (!n.ok() || *n == 0) return out;
    out.append(buf, *n);
  }
}

// Exactly `n` bytes, or what came before the stream ended (a failure).
inline std::string ReadExactly(Stream& s, size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    absl::StatusOr<size_t> got = s.Read(out.data() + done, n - done);
    if (!got.ok() || *got == 0) {
      ADD_FAILURE() << "stream ended after " << done << " bytes";
      break;
    }
    done += *got;
  }
  out.resize(done);
  return out;
}

// One end of a multiplexed connection driven byte by byte by the test.
class RawPeer {
 public:
  explicit RawPeer(UniqueFd fd) : fd_(std::move(fd)) {}

  int fd() const { return fd_.get(); }

  // Writes the 12 header bytes exactly as the table lays them out: any
  // version and type, the numbers in network byte order.
  void Send(uint8_t version, uint8_t type, uint16_t flags, uint32_t stream_id,
            uint32_t length, const std::string& payload = "") {
    const uint16_t wire_flags = htobe16(flags);
    const uint32_t wire_stream_id = htobe32(stream_id);
    const uint32_t wire_length = htobe32(length);
    std::string bytes = {static_cast<char>(version), static_cast<char>(type)};
    bytes.append(reinterpret_cast<const char*>(&wire_flags), sizeof wire_flags);
    bytes.append(reinterpret_cast<const char*>(&wire_stream_id), sizeof wire_stream_id);
    bytes.append(reinterpret_cast<const char*>(&wire_length), sizeof wire_length);
    bytes += payload;
    WriteAll(bytes);
  }
  void Send(FrameType type, uint16_t flags, uint32_t stream_id,
            uint32_t length, const std::string& payload = "") {
    Send(0, static_cast<uint8_t>(type), flags, stream_id, length, payload);
  }
  void SendData(uint16_t flags, uint32_t stream_id, const std::string& data) {
    Send(FrameType::kData, flags, stream_id, data.size(), data);
  }

  void WriteAll(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_.get(), bytes.data() + done, bytes.size() - done,
                         MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // The other end may end the connection halfway through a frame.
        if (errno != EPIPE && errno != ECONNRESET) {
          ADD_FAILURE() << "send: " << std::strerror(errno);
        }
        return;
      }
      done += n;
    }
  }

  // The next frame within `timeout`; nothing when the time passes or the
  // connection ends (see closed()).
  std::optional<Frame> Next(absl::Duration timeout = absl::Seconds(5)) {
    absl::Time deadline = absl::Now() + timeout;
    std::string head;
    if (!ReadExactly(kHeaderSize, deadline, head)) return std::nullopt;
    Frame f;
    f.header = Header::Decode(reinterpret_cast<const uint8_t*>(head.data()));
    if (f.header.type == static_cast<uint8_t>(FrameType::kData) &&
        !ReadExactly(f.header.length, deadline, f.payload)) {
      return std::nullopt;
    }
    return f;
  }

  // The next frame that is not a keep-alive ping or the like: skips pings.
  std::optional<Frame> NextNonPing(absl::Duration timeout = absl::Seconds(5)) {
    for (;;) {
      std::optional<Frame> f = Next(timeout);
      if (!f || f->header.type != static_cast<uint8_t>(FrameType::kPing)) {
        return f;
      }
    }
  }

  // True once the other end closed the connection (reads end of file).
  bool closed() const { return closed_; }

  // Reads until the connection ends, within `timeout`; the frames seen.
  std::vector<Frame> DrainUntilClosed(absl::Duration timeout = absl::Seconds(5)) {
    std::vector<Frame> frames;
    absl::Time deadline = absl::Now() + timeout;
    while (!closed_ && absl::Now() < deadline) {
      std::optional<Frame> f = Next(deadline - absl::Now());
      if (f) frames.push_back(std::move(*f));
    }
    return frames;
  }

 private:
  bool ReadExactly(size_t n, absl::Time deadline, std::string& out) {
    out.resize(n);
    size_t done = 0;
    while (done < n) {
      if (pending_.size() > 0) {
        size_t take = std::min(n - done, pending_.size());
        std::memcpy(out.data() + done, pending_.data(), take);
        pending_.erase(0, take);
        done += take;
        continue;
      }
      absl::Duration left = deadline - absl::Now();
      if (left <= absl::ZeroDuration()) break;
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, absl::ToInt64Milliseconds(left) + 1) <= 0) continue;
      char buf[65536];
      ssize_t r = ::read(fd_.get(), buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        closed_ = true;
        break;
      }
      pending_.append(buf, r);
    }
    if (done < n) {
      // Keep what arrived for the next call.
      pending_.insert(0, out.data(), done);
      return false;
    }
    return true;
  }

  UniqueFd fd_;
  std::string pending_;
  bool closed_ = false;
};

// Frame builders for expectations.
inline Header H(FrameType type, uint16_t flags, uint32_t id, uint32_t length) {
  return Header::Make(type, flags, id, length);
}

// Reads until the connection ends, within `timeout`: whether a go-away
// with code 1 (protocol error) came first.
inline bool ProtocolErrorGoAwayBeforeClose(
    RawPeer& peer, absl::Duration timeout = absl::Seconds(5)) {
  bool go_away = false;
  for (const Frame& f : peer.DrainUntilClosed(timeout)) {
    if (f.header == H(FrameType::kGoAway, 0, 0, 1)) go_away = true;
  }
  return go_away;
}

}  // namespace corvane::pluginframework::mux::testing

namespace corvane::pluginframework::mux {
inline void PrintTo(const Header& h, std::ostream* os) {
  *os << "{version " << int{h.version} << ", type " << int{h.type}
      << ", flags " << h.flags << ", stream " << h.stream_id << ", length "
      << h.length << "}";
}
}  // namespace corvane::pluginframework::mux

#endif  // CORVANE_PKG_PLUGINFRAMEWORK_MUX_TESTING_TEST_UTIL_H_
