#include "cmd/corvane-tavrin-plugin/runtime_server.h"

#include "pkg/pluginsdk/runtime/plugin_host_state.h"

namespace corvane::tavrinplugin {

void runtimeServer::SetManifest(
    std::shared_ptr<const corvane::plugin::v1::PluginManifest> manifest) {
  absl::MutexLock lock(&mu_);
  manifest_ = std::move(manifest);
}

grpc::Status runtimeServer::GetManifest(grpc::ServerContext*,
                                        const corvane::plugin::v1::GetManifestRequest*,
                                        corvane::plugin::v1::GetManifestResponse* response) {
  std::shared_ptr<const corvane::plugin::v1::PluginManifest> manifest;
  {
    absl::ReaderMutexLock lock(&mu_);
    manifest = manifest_;
  }
  // Always set: the host calls only after start-up has set it.
  if (manifest != nullptr) *response->mutable_manifest() = *manifest;
  return grpc::Status::OK;
}

grpc::Status runtimeServer::Configure(grpc::ServerContext*,
                                      const corvane::plugin::v1::ConfigureRequest*,
                                      corvane::plugin::v1::ConfigureResponse*) {
  return grpc::Status::OK;
}

grpc::Status runtimeServer::BindHostBroker(
    grpc::ServerContext*, const corvane::plugin::v1::BindHostBrokerRequest* request,
    corvane::plugin::v1::BindHostBrokerResponse*) {
  pluginsdk::runtime::pluginHostState().setBrokerID(request != nullptr ? request->broker_id() : 0);
  return grpc::Status::OK;
}

}  // namespace corvane::tavrinplugin
