// Wire format of the stream multiplexer: a fixed 12-byte header, big-endian,
// followed by a payload only in data frames.
//
//   offset 0  version   always 0
//   offset 1  type      data, window update, ping, go-away
//   offset 2  flags     SYN, ACK, FIN, RST (16 bits)
//   offset 4  stream id 0 in pings and go-aways
//   offset 8  length    data: payload bytes; window update: increment;
//                       ping: opaque value; go-away: reason code
//
// Plain values and pure functions; thread-safe.
#ifndef CORVANE_PKG_PLUGINFRAMEWORK_MUX_FRAME_H_
#define CORVANE_PKG_PLUGINFRAMEWORK_MUX_FRAME_H_

#include <endian.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace corvane::pluginframework::mux {

inline constexpr uint8_t kProtocolVersion = 0;
inline constexpr size_t kHeaderSize = 12;

enum class FrameType : uint8_t {
  kData = 0,
  kWindowUpdate = 1,
  kPing = 2,
  kGoAway = 3,
};
inline constexpr uint8_t kMaxFrameType = 3;

// Flag bits. In pings SYN marks a request and ACK a reply.
inline constexpr uint16_t kFlagSyn = 0x0001;
inline constexpr uint16_t kFlagAck = 0x0002;
inline constexpr uint16_t kFlagFin = 0x0004;
inline constexpr uint16_t kFlagRst = 0x0008;

// Reason codes carried by go-away frames.
enum class GoAwayCode : uint32_t {
  kNormal = 0,  // no new streams will be accepted
  kProtocolError = 1,
  kInternalError = 2,
};

// Stream ids at or above this are never opened.
inline constexpr uint32_t kMaxStreamId = 4294967294u;

struct Header {
  uint8_t version = kProtocolVersion;
  uint8_t type = 0;  // raw, so that unknown types can be reported
  uint16_t flags = 0;
  uint32_t stream_id = 0;
  uint32_t length = 0;

  static Header Make(FrameType type, uint16_t flags, uint32_t stream_id, uint32_t length) {
    return Header{kProtocolVersion, static_cast<uint8_t>(type), flags, stream_id, length};
  }

  std::array<uint8_t, kHeaderSize> Encode() const {
    std::array<uint8_t, kHeaderSize> out = {version, type};
    const uint16_t wire_flags = htobe16(flags);
    const uint32_t wire_stream_id = htobe32(stream_id);
    const uint32_t wire_length = htobe32(length);
    std::memcpy(&out[2], &wire_flags, sizeof wire_flags);
    std::memcpy(&out[4], &wire_stream_id, sizeof wire_stream_id);
    std::memcpy(&out[8], &wire_length, sizeof wire_length);
    return out;
  }

  static Header Decode(const uint8_t* b) {
    Header h{b[0], b[1]};
    std::memcpy(&h.flags, b + 2, sizeof h.flags);
    std::memcpy(&h.stream_id, b + 4, sizeof h.stream_id);
    std::memcpy(&h.length, b + 8, sizeof h.length);
    h.flags = be16toh(h.flags);
    h.stream_id = be32toh(h.stream_id);
    h.length = be32toh(h.length);
    return h;
  }

  bool operator==(const Header&) const = default;
};

}  // namespace corvane::pluginframework::mux

#endif  // CORVANE_PKG_PLUGINFRAMEWORK_MUX_FRAME_H_
