// plugin.GRPCController: the host's way to end serving. Shutdown asks the
// framework to stop the gRPC server at once; the stop runs on another thread
// (a server cannot finish stopping inside one of its own calls), and the
// call returns only once the stop has cancelled it, so the host normally
// sees its connection go away instead of a reply.
//
// Thread-safe; the request callback must be too.
#ifndef CORVANE_PKG_PLUGINFRAMEWORK_CONTROLLER_H_
#define CORVANE_PKG_PLUGINFRAMEWORK_CONTROLLER_H_

#include <functional>

#include "internal/plugin/grpc_controller.grpc.pb.h"

namespace corvane::pluginframework {

class ControllerService final : public ::plugin::GRPCController::Service {
 public:
  // `request_shutdown` starts the stop and returns without waiting for it;
  // it may be called more than once.
  explicit ControllerService(std::function<void()> request_shutdown)
      : request_shutdown_(std::move(request_shutdown)) {}

  grpc::Status Shutdown(grpc::ServerContext* context, const ::plugin::Empty* request,
                        ::plugin::Empty* reply) override;

 private:
  const std::function<void()> request_shutdown_;
};

}  // namespace corvane::pluginframework

#endif  // CORVANE_PKG_PLUGINFRAMEWORK_CONTROLLER_H_
