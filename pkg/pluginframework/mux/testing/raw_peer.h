// Tests: one end of a multiplexed connection that the test drives frame by
// frame and byte by byte, with builders and printers for expectations. Not
// thread-safe.
#ifndef CORVANE_PKG_PLUGINFRAMEWORK_MUX_TESTING_RAW_PEER_H_
#define CORVANE_PKG_PLUGINFRAMEWORK_MUX_TESTING_RAW_PEER_H_

#include <endian.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "gtest/gtest.h"
#include "pkg/pluginframework/mux/frame.h"
#include "pkg/posix/unique_fd.h"

namespace corvane::pluginframework::mux::testing {

struct Frame {
  Header header;
  std::string payload;
};

// One end of a multiplexed connection driven byte by byte by the test.
class RawPeer {
 public:
  explicit RawPeer(posix::UniqueFd fd) : fd_(std::move(fd)) {}

  int fd() const { return fd_.get(); }

  // Writes the 12 header bytes exactly as the table lays them out: any
  // version and type, the numbers in network byte order.
  void Send(uint8_t version, uint8_t type, uint16_t flags, uint32_t stream_id, uint32_t length,
            const std::string& payload = "") {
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
  void Send(FrameType type, uint16_t flags, uint32_t stream_id, uint32_t length,
            const std::string& payload = "") {
    Send(0, static_cast<uint8_t>(type), flags, stream_id, length, payload);
  }
  void SendData(uint16_t flags, uint32_t stream_id, const std::string& data) {
    Send(FrameType::kData, flags, stream_id, data.size(), data);
  }

  void WriteAll(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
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

  posix::UniqueFd fd_;
  std::string pending_;
  bool closed_ = false;
};

// Frame builders for expectations.
inline Header H(FrameType type, uint16_t flags, uint32_t id, uint32_t length) {
  return Header::Make(type, flags, id, length);
}

// Reads until the connection ends, within `timeout`: whether a go-away
// with code 1 (protocol error) came first.
inline bool ProtocolErrorGoAwayBeforeClose(RawPeer& peer,
                                           absl::Duration timeout = absl::Seconds(5)) {
  bool go_away = false;
  for (const Frame& f : peer.DrainUntilClosed(timeout)) {
    if (f.header == H(FrameType::kGoAway, 0, 0, 1)) go_away = true;
  }
  return go_away;
}

}  // namespace corvane::pluginframework::mux::testing

#endif  // CORVANE_PKG_PLUGINFRAMEWORK_MUX_TESTING_RAW_PEER_H_
