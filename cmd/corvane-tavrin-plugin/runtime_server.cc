/*
 * Answers three calls without changing the server object: one copies the shared manifest, one
 * leaves its response empty, and one writes to the process-wide host state, where the id stays
 * after the call returns.
 */
#include "cmd/corvane-tavrin-plugin/runtime_server.h"

#include "pkg/pluginsdk/runtime/plugin_host_state.h"

namespace corvane::tavrinplugin {

// Assigning a protobuf message copies it deeply, so the response shares nothing with the manifest
// that other calls are reading.
grpc::Status runtimeServer::GetManifest(grpc::ServerContext*,
                                        const corvane::plugin::v1::GetManifestRequest*,
                                        corvane::plugin::v1::GetManifestResponse* response) {
  *response->mutable_manifest() = *manifest_;
  return grpc::Status::OK;
}

grpc::Status runtimeServer::Configure(grpc::ServerContext*,
                                      const corvane::plugin::v1::ConfigureRequest*,
                                      corvane::plugin::v1::ConfigureResponse*) {
  return grpc::Status::OK;
}

grpc::Status runtimeServer::BindHostBroker(grpc::ServerContext*,
                                           const corvane::plugin::v1::BindHostBrokerRequest* request,
                                           corvane::plugin::v1::BindHostBrokerResponse*) {
  // A null request records 0 instead of being dereferenced.
  pluginsdk::runtime::pluginHostState().setBrokerID(request != nullptr ? request->broker_id() : 0);
  return grpc::Status::OK;
}

}  // namespace corvane::tavrinplugin
