#include "pkg/pluginframework/mux/bridge.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <utility>

#include "pkg/errors/errors.h"
#include "pkg/posix/fd_io.h"
#include "pkg/posix/thread.h"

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
  posix::UniqueFd pipe_out(spliced ? pipe[0] : -1), pipe_in(spliced ? pipe[1] : -1);
  if (spliced) ::fcntl(pipe_in.get(), F_SETPIPE_SZ, kChunkSize);
  std::unique_ptr<char[]> buffer;
  for (;;) {
    ssize_t n;
    if (spliced) {
      n = ::splice(fd, nullptr, pipe_in.get(), nullptr, kChunkSize, SPLICE_F_MOVE);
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
    absl::Status written = spliced ? stream.WriteFromPipe(pipe_out.get(), static_cast<size_t>(n))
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
    if (!posix::WriteAll(fd, absl::string_view(buffer.get(), *n)).ok()) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
  }
}

}  // namespace

Bridges::~Bridges() {
  std::thread reaper;
  {
    absl::MutexLock l(&mu_);
    auto all_reaped = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return pumps_.empty(); };
    mu_.Await(absl::Condition(&all_reaped));
    closing_ = true;
    reaper = std::move(reaper_);
  }
  if (reaper.joinable()) reaper.join();
}

size_t Bridges::NumBridges() const {
  absl::MutexLock l(&mu_);
  return pumps_.size();
}

void Bridges::PumpEnded(Pump& p) {
  if (++p.finished < 2) return;
  absl::MutexLock l(&mu_);
  ++ended_;
}

void Bridges::ReapLoop() {
  absl::MutexLock l(&mu_);
  for (;;) {
    auto work = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return closing_ || ended_ > 0; };
    mu_.Await(absl::Condition(&work));
    if (ended_ == 0) return;  // closing, and nothing left
    std::list<std::unique_ptr<Pump>> done;
    for (auto it = pumps_.begin(); it != pumps_.end();) {
      auto next = std::next(it);
      if ((*it)->finished.load() == 2) done.splice(done.end(), pumps_, it);
      it = next;
    }
    ended_ -= static_cast<int>(done.size());
    mu_.Unlock();
    for (const std::unique_ptr<Pump>& p : done) {
      p->to_stream.join();
      p->to_socket.join();
      p->stream->SetSink(-1);  // before the socket closes
    }
    done.clear();
    mu_.Lock();
  }
}

absl::StatusOr<posix::UniqueFd> Bridges::Attach(std::shared_ptr<Stream> stream) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    absl::Status error = errors::FromErrno(errno, "socketpair");
    stream->Reset();
    return error;
  }
  posix::UniqueFd theirs(fds[0]);
  if (absl::Status s = Attach(std::move(stream), posix::UniqueFd(fds[1])); !s.ok()) {
    return s;
  }
  return theirs;
}

absl::Status Bridges::Attach(std::shared_ptr<Stream> stream, posix::UniqueFd socket) {
  auto pump = std::make_unique<Pump>();
  pump->stream = std::move(stream);
  pump->socket = std::move(socket);
  Pump* p = pump.get();
  absl::MutexLock l(&mu_);
  absl::Status started = absl::OkStatus();
  if (!reaper_.joinable()) {
    absl::StatusOr<std::thread> reaper =
        posix::StartThread("bridge reaper", [this] { ReapLoop(); });
    if (reaper.ok()) reaper_ = *std::move(reaper);
    started = reaper.status();
  }
  if (started.ok()) {
    p->stream->SetSink(p->socket.get());
    absl::StatusOr<std::thread> to_stream = posix::StartThread("bridge pump", [this, p] {
      PumpToStream(*p->stream, p->socket.get());
      PumpEnded(*p);
    });
    if (to_stream.ok()) p->to_stream = *std::move(to_stream);
    started = to_stream.status();
  }
  if (started.ok()) {
    absl::StatusOr<std::thread> to_socket = posix::StartThread("bridge pump", [this, p] {
      PumpToSocket(*p->stream, p->socket.get());
      PumpEnded(*p);
    });
    if (to_socket.ok()) p->to_socket = *std::move(to_socket);
    started = to_socket.status();
  }
  if (!started.ok()) {
    // The socket's end of file and the reset stop a pump already running;
    // having ended once, it never takes the lock.
    ::shutdown(p->socket.get(), SHUT_RDWR);
    p->stream->Reset();
    if (p->to_stream.joinable()) p->to_stream.join();
    p->stream->SetSink(-1);
    return started;
  }
  pumps_.push_back(std::move(pump));
  return absl::OkStatus();
}

}  // namespace corvane::pluginframework::mux
