/*
 * Carries output from two pipes to whichever host call is reading it. Start gives each pipe a
 * detached reader thread, which loops in Read and hands its chunks to Queue; StreamStdio takes
 * them out again one at a time. The two sides meet in the queue, its byte count and two flags, all
 * under mu_, which is held neither while logging nor while writing to the host. Close ends the
 * calls, but the readers go on until end of file or a read error.
 */
#include "pkg/pluginframework/stdio_relay.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "absl/time/time.h"
#include "pkg/errors/errors.h"
#include "pkg/posix/thread.h"

namespace corvane::pluginframework {
namespace {

constexpr size_t kChunkSize = 1024;
// How often a waiting call looks whether the host has gone away.
constexpr absl::Duration kCancelPoll = absl::Milliseconds(100);

}  // namespace

std::shared_ptr<StdioRelay> StdioRelay::Start(posix::UniqueFd stdout_pipe,
                                              posix::UniqueFd stderr_pipe,
                                              std::shared_ptr<Logger> logger) {
  // Each reader's closure holds a copy of this pointer, so the relay lives at least until both
  // threads have ended.
  auto relay = std::make_shared<StdioRelay>(std::move(logger));
  for (auto [pipe, channel] : {std::pair{&stdout_pipe, ::plugin::StdioData::STDOUT},
                               std::pair{&stderr_pipe, ::plugin::StdioData::STDERR}}) {
    absl::Status started = posix::StartDetached(
        "standard stream reader",
        [relay, fd = std::move(*pipe), ch = channel]() mutable { relay->Read(std::move(fd), ch); });
    if (!started.ok()) {
      // The pipe's read end went with the thread: writes to that stream
      // then fail (SIGPIPE is ignored) instead of blocking.
      relay->logger_->Warn("standard stream not relayed",
                           {"channel", static_cast<int>(channel), "error", started});
    }
  }
  return relay;
}

void StdioRelay::Read(posix::UniqueFd pipe, ::plugin::StdioData::Channel channel) {
  for (;;) {
    std::string chunk(kChunkSize, '\0');
    ssize_t n = ::read(pipe.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      logger_->Debug("stdio EOF, exiting copy loop");
      return;
    }
    if (n < 0) {
      logger_->Warn("error copying stdio data, stopping copy",
                    {"err", errors::FromErrno(errno, "read")});
      return;
    }
    chunk.resize(static_cast<size_t>(n));
    Queue(channel, std::move(chunk));
  }
}

void StdioRelay::Queue(::plugin::StdioData::Channel channel, std::string data) {
  bool started_dropping = false;
  {
    absl::MutexLock lock(&mu_);
    if (closed_) return;
    queued_bytes_ += data.size();
    queued_.push_back(Chunk{channel, std::move(data)});
    // Full chunks of 1024 bytes reach the byte bound at 64. The 65th makes 66560 bytes, and
    // dropping one brings back 65536, which is allowed.
    while (queued_bytes_ > kMaxQueuedBytes || queued_.size() > kMaxQueuedChunks) {
      queued_bytes_ -= queued_.front().data.size();
      queued_.pop_front();
      started_dropping = started_dropping || !std::exchange(dropping_, true);
    }
  }
  if (started_dropping) {
    logger_->Warn("standard streams not read by the host; dropping the oldest output",
                  {"kept_bytes", kMaxQueuedBytes});
  }
}

grpc::Status StdioRelay::StreamStdio(grpc::ServerContext* context,
                                     const google::protobuf::Empty* request,
                                     grpc::ServerWriter<::plugin::StdioData>* writer) {
  for (;;) {
    ::plugin::StdioData message;
    {
      absl::MutexLock lock(&mu_);
      const auto ready = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
        return closed_ || !queued_.empty();
      };
      while (!ready() && !context->IsCancelled()) {
        // Cancellation changes nothing guarded by mu_, so it cannot wake this wait; the timeout
        // makes the loop look again. mu_ is released meanwhile, so Queue can add chunks.
        mu_.AwaitWithTimeout(absl::Condition(&ready), kCancelPoll);
      }
      if (closed_ || context->IsCancelled()) return grpc::Status::OK;
      Chunk& oldest = queued_.front();
      message.set_channel(oldest.channel);
      // Subtracted before the move below, which leaves the string's size unspecified.
      queued_bytes_ -= oldest.data.size();
      message.set_data(std::move(oldest.data));
      queued_.pop_front();
      if (queued_.empty()) dropping_ = false;
    }
    // The chunk has already left the queue: if this write fails, it is lost, not offered to
    // another call.
    if (!writer->Write(message)) {
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, "failed to send stdio data");
    }
  }
}

void StdioRelay::Close() {
  absl::MutexLock lock(&mu_);
  closed_ = true;
  queued_.clear();
  queued_bytes_ = 0;
}

}  // namespace corvane::pluginframework
