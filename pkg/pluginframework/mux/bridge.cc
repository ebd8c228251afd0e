#include "pkg/pluginframework/mux/bridge.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "pkg/errors/errors.h"
#include "pkg/pluginframework/fd_io.h"

namespace corvane::pluginframework::mux {
namespace {

// One read's worth. A data frame carries at most this much, so a bulk
// transfer fills a 256 KiB window in four frames.
constexpr size_t kChunkSize = 262144;

// Socket to stream. The socket's end of file becomes the stream's
// half-close. The bytes pass through a pipe, so that the kernel moves them
// from one socket to the other without copying them through this process.
void PumpToStream(Stream& stream, int fd) {
  int pipe[2];
  bool spliced = ::pipe2(pipe, O_CLOEXEC) == 0;
  UniqueFd pipe_out(spliced ? pipe[0] : -1), pipe_in(spliced ? pipe[1] : -1);
  if (spliced) ::fcntl(pipe_in.get(), F_SETPIPE_SZ, kChunkSize);
  std::unique_ptr<char[]> buffer;
  for (;;) {
    ssize_t n;
    if (spliced) {
      n = ::splice(fd, nullptr, pipe_in.get(), nullptr, kChunkSize,
                   SPLICE_F_MOVE);
      if (n < 0 && errno == EINVAL) {  // not a socket that splices
        spliced = false;
        continue;
      }
    } else {
      if (buffer == nullptr) buffer.reset(new char[kChunkSize]);
      n = ::read(fd, buffer.get(), kChunkSize);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      (void)stream.Close();
      return;
    }
    absl::Status written =
        spliced ? stream.WriteFromPipe(pipe_out.get(), static_cast<size_t>(n))
                : stream.Write(absl::string_view(buffer.get(), n));
    if (!written.ok()) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
  }
}

// Stream to socket. The stream's end becomes the socket's half-close; a
// failed stream ends the socket both ways, which also stops the other pump.
void PumpToSocket(Stream& stream, int fd) {
  std::unique_ptr<char[]> buffer(new char[kChunkSize]);
  for (;;) {
    absl::StatusOr<size_t> n = stream.Read(buffer.get(), kChunkSize);
    if (!n.ok()) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
    if (*n == 0) {
      ::shutdown(fd, SHUT_WR);
      return;
    }
    if (!WriteAll(fd, absl::string_view(buffer.get(), *n)).ok()) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
  }
}

}  // namespace

Bridges::~Bridges() {
  absl::MutexLock l(&mu_);
  for (const std::unique_ptr<Pump>& p : pumps_) {
    p->to_stream.join();
    p->to_socket.join();
    p->stream->SetSink(-1);
  }
}

void Bridges::Reap() {
  for (auto it = pumps_.begin(); it != pumps_.end();) {
    Pump& p = **it;
    if (p.finished.load() < 2) {
      ++it;
      continue;
    }
    p.to_stream.join();
    p.to_socket.join();
    p.stream->SetSink(-1);  // before the socket closes
    it = pumps_.erase(it);
  }
}

absl::StatusOr<UniqueFd> Bridges::Attach(std::shared_ptr<Stream> stream) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return errors::FromErrno(errno, "socketpair");
  }
  Attach(std::move(stream), UniqueFd(fds[1]));
  return UniqueFd(fds[0]);
}

void Bridges::Attach(std::shared_ptr<Stream> stream, UniqueFd socket) {
  auto pump = std::make_unique<Pump>();
  pump->stream = std::move(stream);
  pump->socket = std::move(socket);
  Pump* p = pump.get();
  p->stream->SetSink(p->socket.get());
  p->to_stream = std::thread([p] {
    PumpToStream(*p->stream, p->socket.get());
    ++p->finished;
  });
  p->to_socket = std::thread([p] {
    PumpToSocket(*p->stream, p->socket.get());
    ++p->finished;
  });
  absl::MutexLock l(&mu_);
  Reap();
  pumps_.push_back(std::move(pump));
}

}  // namespace corvane::pluginframework::mux
