#include "pkg/pluginframework/mux/frame_reader.h"

#include <poll.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pkg/errors/errors.h"
#include "pkg/posix/wait.h"

namespace corvane::pluginframework::mux::internal {

FrameReader::FrameReader(int fd) : fd_(fd), buffer_(new char[kBufferSize]) {}

// Reads go straight into `dst`, the surplus into the buffer.
absl::Status FrameReader::ReadFull(char* dst, size_t n) {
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
      // Example: a 12-byte header is wanted and readv returns 100; 12 bytes are in dst, and the
      // other 88 lie at the buffer's start for the next call.
      start_ = 0;
      end_ = *got - n;
      n = 0;
    }
  }
  return absl::OkStatus();
}

absl::Status FrameReader::Discard(size_t n) {
  char scratch[4096];
  while (n > 0) {
    size_t take = std::min(n, sizeof scratch);
    if (absl::Status s = ReadFull(scratch, take); !s.ok()) return s;
    n -= take;
  }
  return absl::OkStatus();
}

absl::StatusOr<size_t> FrameReader::ReadSome(iovec (&iov)[2]) {
  for (;;) {
    ssize_t r = ::readv(fd_, iov, 2);
    if (r > 0) return static_cast<size_t>(r);
    if (r == 0) {
      peer_closed_ = true;
      return errors::New("connection closed by the peer", absl::StatusCode::kUnavailable);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A failing poll is left to the next read to report.
      (void)posix::PollUntil(fd_, POLLIN, absl::InfiniteFuture());
      continue;
    }
    if (errno == ECONNRESET) peer_closed_ = true;
    return errors::FromErrno(errno, "read");
  }
}

}  // namespace corvane::pluginframework::mux::internal
