// plugin.GRPCStdio: relays what the process writes to its standard output
// and standard error, once these point into the relay's pipes, to the host.
//
// One reader thread per pipe reads chunks of at most 1024 bytes, each into a
// buffer of its own, and queues them at once: a writer to descriptor 1 or 2
// never waits for the host to read, whether or not a StreamStdio call is
// open. The queue is bounded (kMaxQueuedBytes, kMaxQueuedChunks); when it is
// full the oldest chunk is dropped, so a host that never reads loses output
// instead of stopping the process. Each queued chunk goes to exactly one
// open call, oldest first, so chunks of one pipe keep their order and the
// two pipes interleave as their chunks arrived.
//
// Thread-safe. Shared by the gRPC server and the reader threads, so it is
// held by shared_ptr; the readers run until their pipe ends.
#ifndef CORVANE_PKG_PLUGINFRAMEWORK_STDIO_RELAY_H_
#define CORVANE_PKG_PLUGINFRAMEWORK_STDIO_RELAY_H_

#include <cstddef>
#include <deque>
#include <memory>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "internal/plugin/grpc_stdio.grpc.pb.h"
#include "pkg/pluginframework/logging/logger.h"
#include "pkg/posix/unique_fd.h"

namespace corvane::pluginframework {

class StdioRelay final : public ::plugin::GRPCStdio::Service,
                         public std::enable_shared_from_this<StdioRelay> {
 public:
  // As much as a pipe holds by default: what a host that reads late still
  // gets of what was written meanwhile.
  static constexpr size_t kMaxQueuedBytes = 64 * 1024;
  // Bounds the bookkeeping of many tiny writes.
  static constexpr size_t kMaxQueuedChunks = 1024;

  // Starts the two readers on the pipes' read ends.
  static std::shared_ptr<StdioRelay> Start(posix::UniqueFd stdout_pipe, posix::UniqueFd stderr_pipe,
                                           std::shared_ptr<Logger> logger);

  grpc::Status StreamStdio(grpc::ServerContext* context, const google::protobuf::Empty* request,
                           grpc::ServerWriter<::plugin::StdioData>* writer) override;

  // Ends every open call and drops what is queued; readers then drain their
  // pipes without relaying.
  void Close();

  explicit StdioRelay(std::shared_ptr<Logger> logger) : logger_(std::move(logger)) {}

 private:
  struct Chunk {
    ::plugin::StdioData::Channel channel;
    std::string data;
  };

  void Read(posix::UniqueFd pipe, ::plugin::StdioData::Channel channel);
  // Queues the chunk, dropping the oldest ones beyond the bounds.
  void Queue(::plugin::StdioData::Channel channel, std::string data) ABSL_LOCKS_EXCLUDED(mu_);

  const std::shared_ptr<Logger> logger_;
  absl::Mutex mu_;
  std::deque<Chunk> queued_ ABSL_GUARDED_BY(mu_);
  size_t queued_bytes_ ABSL_GUARDED_BY(mu_) = 0;
  // Set by the first drop since the queue last ran empty, so that a host
  // that does not read costs one log line per episode, not one per chunk.
  bool dropping_ ABSL_GUARDED_BY(mu_) = false;
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace corvane::pluginframework

#endif  // CORVANE_PKG_PLUGINFRAMEWORK_STDIO_RELAY_H_
