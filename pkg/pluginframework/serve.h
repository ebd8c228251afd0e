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
#include "pkg/launch/environment.h"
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
  virtual absl::Status GRPCServer(GRPCBroker& broker, grpc::ServerBuilder& server) = 0;
};

using PluginSet = std::map<std::string, std::shared_ptr<GRPCPlugin>>;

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
  launch::Getenv getenv;
  // Absent: nothing to wait for. Called once, when the server is built and
  // before the "plugin address" log line and the handshake line: start-up
  // work of the plug-in's own that runs beside the framework's finishes
  // here, as the host calls the plug-in as soon as it reads the line. A
  // non-zero result ends serving without the line: the listener closes and
  // Serve returns that status (the hook has said why).
  std::function<int()> before_handshake;
};

// Runs the framework and returns the status the process should exit with:
// 0 when serving has ended or preparation failed in a way that is only
// logged; 1 on a cookie mismatch, when the standard-stream pipes cannot be
// made or when the server's TLS identity cannot be made; before_handshake's
// when that fails. The socket file is
// gone when it returns. SIGPIPE is ignored from the start (a host that went
// away makes writes fail, not the process end), and a fatal signal removes
// the socket file before it ends the process.
//
// One connection holds at most 32 streams at once and calls run on at most
// 128 server threads; a call beyond the threads ends with
// RESOURCE_EXHAUSTED. Nothing the process writes to its standard streams
// waits for the host to read them (see StdioRelay).
//
// Serving ends within about two seconds of the host's Shutdown even when
// handlers do not return: those are then left running, with the server and
// the services they use, and the caller must not destroy the plug-in
// objects before the process exits (main returns the status at once).
int Serve(const ServeConfig& config);

}  // namespace corvane::pluginframework

#endif  // CORVANE_PKG_PLUGINFRAMEWORK_SERVE_H_
