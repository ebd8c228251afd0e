// Where the accept loop delivers each connection it takes from the
// listener: into the gRPC server. Without TLS the connected socket becomes
// a server transport directly. With TLS (gRPC takes descriptors only for
// plain connections) the server listens with its TLS credentials on a
// private socket in a directory of its own, and each connection is bridged
// byte for byte to a fresh connection to that socket.
//
// Deliver is called from the accept loop only; the sink must outlive it.
// Bridges run on threads of their own and end when either side closes.
#ifndef CORVANE_PKG_PLUGINFRAMEWORK_CONNECTION_SINK_H_
#define CORVANE_PKG_PLUGINFRAMEWORK_CONNECTION_SINK_H_

#include <memory>
#include <string>

#include <grpcpp/server.h>

#include "absl/status/statusor.h"
#include "pkg/pluginframework/unique_fd.h"

namespace corvane::pluginframework {

class ConnectionSink {
 public:
  virtual ~ConnectionSink() = default;
  virtual void Deliver(UniqueFd connection) = 0;
};

// Hands connections to `server` as plain gRPC transports. The server must be
// started and outlive the sink.
std::unique_ptr<ConnectionSink> NewDirectSink(grpc::Server& server);

// The private socket a TLS server listens on: a 0700 directory made in
// `parent_directory`, removed again (with the socket) when destroyed.
class PrivateSocket {
 public:
  static absl::StatusOr<std::unique_ptr<PrivateSocket>> Create(
      const std::string& parent_directory);
  ~PrivateSocket();
  PrivateSocket(const PrivateSocket&) = delete;
  PrivateSocket& operator=(const PrivateSocket&) = delete;

  const std::string& path() const { return path_; }
  // "unix:<path>", for grpc::ServerBuilder::AddListeningPort.
  std::string GrpcAddress() const { return "unix:" + path_; }

 private:
  PrivateSocket(std::string directory, std::string path)
      : directory_(std::move(directory)), path_(std::move(path)) {}
  const std::string directory_;
  const std::string path_;
};

// Bridges each connection to a new connection to `socket`, which the gRPC
// server listens on. `socket` must outlive the sink.
std::unique_ptr<ConnectionSink> NewBridgeSink(const PrivateSocket& socket);

}  // namespace corvane::pluginframework

#endif  // CORVANE_PKG_PLUGINFRAMEWORK_CONNECTION_SINK_H_
