// Server side of the plug-in process framework: the entry that checks the
// launch, opens the Unix socket (mutual TLS when the host asks), builds the
// gRPC server with the framework's own services and the plug-in's, writes
// the handshake line and serves until the host calls Shutdown.
#ifndef CORVANE_PKG_PLUGINFRAMEWORK_SERVE_H_
#define CORVANE_PKG_PLUGINFRAMEWORK_SERVE_H_

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <grpcpp/server_builder.h>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "pkg/pluginframework/logging/logger.h"

namespace corvane::pluginframework {

class GRPCBroker;

// A plug-in object served in gRPC mode.
class GRPCPlugin {
 public:
  virtual ~GRPCPlugin() = default;

  // Called exactly once, while the server is being built and before the
  // handshake line. Registers the plug-in's services on `server`; the
  // services must outlive serving (the plug-in object owns or borrows them).
  // `broker` is the process's connection broker and outlives serving.
  virtual absl::Status GRPCServer(GRPCBroker& broker,
                                  grpc::ServerBuilder& server) = 0;
};

using PluginSet = std::map<std::string, std::shared_ptr<GRPCPlugin>>;

// Reads one launch variable; an unset variable reads as empty.
using Getenv = std::function<std::string(absl::string_view name)>;

struct HandshakeConfig {
  int protocol_version = 1;
  std::string magic_cookie_key;
  std::string magic_cookie_value;
};

struct ServeConfig {
  HandshakeConfig handshake;
  PluginSet plugins;
  // Absent: the default logger (JSON lines, trace and up, descriptor 2).
  std::shared_ptr<Logger> logger;
  // Absent: the process environment. Tests drive the launch checks with it.
  Getenv getenv;
};

// Runs the framework. Returns when serving has ended or when preparation
// failed in a way that is only logged; exits the process itself on a cookie
// mismatch (status 1) or when the standard-stream pipes cannot be made, and
// aborts when the server certificate cannot be made.
void Serve(const ServeConfig& config);

}  // namespace corvane::pluginframework

#endif  // CORVANE_PKG_PLUGINFRAMEWORK_SERVE_H_
