/*
 * Registers the borrowed capability servers with the framework's gRPC builder; a missing Runtime
 * stops it before anything is registered.
 */
#include "pkg/pluginsdk/runtime/grpc_plugin.h"

#include "pkg/errors/errors.h"
#include "pkg/pluginsdk/runtime/plugin_host_state.h"

namespace corvane::pluginsdk::runtime {

absl::Status GRPCPlugin::GRPCServer(pluginframework::GRPCBroker& broker,
                                    grpc::ServerBuilder& server) {
  pluginHostState().setBroker(&broker);
  if (servers_.Runtime == nullptr)
    return errors::New("runtime server is required", absl::StatusCode::kFailedPrecondition);
  // Array order is registration order and mirrors the declaration in CapabilityServers. A slot
  // added there must be listed here too, or its service is silently left out.
  grpc::Service* const in_order[] = {
      servers_.Runtime,        servers_.MetadataProvider, servers_.ImageResolver,
      servers_.MarkerProvider, servers_.MediaAnalyzer,    servers_.ScheduledTask,
      servers_.ScanSource,     servers_.RequestRouter,    servers_.EventConsumer,
      servers_.AuthProvider,   servers_.HttpRoutes,       servers_.DezerOzazProvider,
  };
  for (grpc::Service* service : in_order) {
    if (service != nullptr) server.RegisterService(service);
  }
  return absl::OkStatus();
}

}  // namespace corvane::pluginsdk::runtime
