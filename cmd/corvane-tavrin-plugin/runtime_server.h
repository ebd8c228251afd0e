// The plug-in's server of the host's Runtime service: answers the manifest
// loaded at start-up, accepts and ignores configuration, and records the
// broker id of the host's own services in the SDK's host state.
//
// The manifest is set once start-up has loaded it, before the handshake line
// lets the host call; it is shared read-only from then on, and there is no
// other state, so any number of calls may run at once. The methods never
// fail.
#ifndef CORVANE_CMD_CORVANE_TAVRIN_PLUGIN_RUNTIME_SERVER_H_
#define CORVANE_CMD_CORVANE_TAVRIN_PLUGIN_RUNTIME_SERVER_H_

#include <memory>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

#include "corvane/plugin/v1/common.grpc.pb.h"

namespace corvane::tavrinplugin {

class runtimeServer final : public corvane::plugin::v1::Runtime::Service {
 public:
  runtimeServer() = default;

  // Serves `manifest` from now on. Start-up calls it once, before serving.
  void SetManifest(std::shared_ptr<const corvane::plugin::v1::PluginManifest> manifest);

  grpc::Status GetManifest(grpc::ServerContext* context,
                           const corvane::plugin::v1::GetManifestRequest* request,
                           corvane::plugin::v1::GetManifestResponse* response) override;
  grpc::Status Configure(grpc::ServerContext* context,
                         const corvane::plugin::v1::ConfigureRequest* request,
                         corvane::plugin::v1::ConfigureResponse* response) override;
  grpc::Status BindHostBroker(grpc::ServerContext* context,
                              const corvane::plugin::v1::BindHostBrokerRequest* request,
                              corvane::plugin::v1::BindHostBrokerResponse* response) override;

 private:
  // The lock orders the one SetManifest before the calls, which start on
  // gRPC's threads.
  absl::Mutex mu_;
  std::shared_ptr<const corvane::plugin::v1::PluginManifest> manifest_ ABSL_GUARDED_BY(mu_);
};

}  // namespace corvane::tavrinplugin

#endif  // CORVANE_CMD_CORVANE_TAVRIN_PLUGIN_RUNTIME_SERVER_H_
