// plugin.GRPCStdio: relays what the process writes to its standard output
// and standard error, once these point into the relay's pipes, to the host.
//
// One reader thread per pipe reads chunks of at most 1024 bytes, each into a
// buffer of its own, and offers one chunk at a time: the reader waits until
// a StreamStdio call takes it, so output waits in the pipe while no call is
// open. Each chunk goes to exactly one open call; chunks of one pipe keep
// their order.
//
// Thread-safe. Shared by the gRPC server and the reader threads, so it is
// held by shared_ptr; the readers run until their pipe ends.
#ifndef CORVANE_PKG_PLUGINFRAMEWORK_STDIO_RELAY_H_
#define CORVANE_PKG_PLUGINFRAMEWORK_STDIO_RELAY_H_

#include <cstdint>
#include <memory>
#include <optional>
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
  // Starts the two readers on the pipes' read ends.
  static std::shared_ptr<StdioRelay> Start(UniqueFd stdout_pipe, UniqueFd stderr_pipe,
                                           std::shared_ptr<Logger> logger);

  grpc::Status StreamStdio(grpc::ServerContext* context,
                           const google::protobuf::Empty* request,
                           grpc::ServerWriter<::plugin::StdioData>* writer) override;

  // Ends every open call and every pending offer; readers then drain their
  // pipes without relaying, so writers never block.
  void Close();

  explicit StdioRelay(std::shared_ptr<Logger> logger) : logger_(std::move(logger)) {}

 private:
  struct Chunk {
    ::plugin::StdioData::Channel channel;
    std::string data;
    uint64_t sequence;  // offers are taken oldest first
  };

  void Read(UniqueFd pipe, ::plugin::StdioData::Channel channel);
  // Waits until a call takes the chunk; false once the relay is closed.
  bool Offer(::plugin::StdioData::Channel channel, std::string data);

  const std::shared_ptr<Logger> logger_;
  absl::Mutex mu_;
  // One slot per channel (STDOUT, STDERR), indexed by channel - 1.
  std::optional<Chunk> offered_[2] ABSL_GUARDED_BY(mu_);
  uint64_t next_sequence_ ABSL_GUARDED_BY(mu_) = 0;
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace corvane::pluginframework

#endif  // CORVANE_PKG_PLUGINFRAMEWORK_STDIO_RELAY_H_
