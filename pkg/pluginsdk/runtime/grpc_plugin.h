// The SDK's plug-in object for the framework's gRPC mode: when the framework
// builds its gRPC server, it records the process's broker and registers the
// Runtime service and every other capability server that is set.
//
// There is no counterpart for the framework's older, non-gRPC protocol, and
// no client half: this SDK only serves.
//
// Borrows the servers of its CapabilityServers. GRPCServer is called once by
// the framework; the object is otherwise immutable.
#ifndef CORVANE_PKG_PLUGINSDK_RUNTIME_GRPC_PLUGIN_H_
#define CORVANE_PKG_PLUGINSDK_RUNTIME_GRPC_PLUGIN_H_

#include <grpcpp/server_builder.h>

#include "absl/status/status.h"
#include "pkg/pluginframework/serve.h"
#include "pkg/pluginsdk/runtime/capability_servers.h"

namespace corvane::pluginsdk::runtime {

class GRPCPlugin final : public pluginframework::GRPCPlugin {
 public:
  explicit GRPCPlugin(CapabilityServers servers) : servers_(servers) {}

  // Records `broker` in pluginHostState() (even when registration then
  // fails), then registers Runtime followed by each set slot in declared
  // order. Fails with "runtime server is required" when Runtime is empty.
  absl::Status GRPCServer(pluginframework::GRPCBroker& broker,
                          grpc::ServerBuilder& server) override;

  const CapabilityServers& Servers() const { return servers_; }

 private:
  const CapabilityServers servers_;
};

}  // namespace corvane::pluginsdk::runtime

#endif  // CORVANE_PKG_PLUGINSDK_RUNTIME_GRPC_PLUGIN_H_
