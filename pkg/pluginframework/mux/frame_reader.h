// Reads a multiplexed connection's bytes in frame-sized pieces from a
// non-blocking socket: headers and payloads are read exactly, through a
// buffer, except that large payloads go straight to their destination so
// that they are copied once.
//
// Borrows the descriptor, which must outlive the reader. Used by the
// session's one receive thread; not thread-safe.
#ifndef CORVANE_PKG_PLUGINFRAMEWORK_MUX_FRAME_READER_H_
#define CORVANE_PKG_PLUGINFRAMEWORK_MUX_FRAME_READER_H_

#include <sys/uio.h>

#include <cstddef>
#include <memory>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace corvane::pluginframework::mux::internal {

class FrameReader {
 public:
  explicit FrameReader(int fd);

  // Fills `dst` completely, waiting as needed. An end of file, or a reset by
  // the peer, sets peer_closed().
  absl::Status ReadFull(char* dst, size_t n);
  // Reads and drops `n` bytes.
  absl::Status Discard(size_t n);

  bool peer_closed() const { return peer_closed_; }

 private:
  static constexpr size_t kBufferSize = 65536;

  absl::StatusOr<size_t> ReadSome(iovec (&iov)[2]);

  const int fd_;
  std::unique_ptr<char[]> buffer_;
  size_t start_ = 0;
  size_t end_ = 0;
  bool peer_closed_ = false;
};

}  // namespace corvane::pluginframework::mux::internal

#endif  // CORVANE_PKG_PLUGINFRAMEWORK_MUX_FRAME_READER_H_
