#include "pkg/pluginframework/controller.h"

#include "absl/time/clock.h"

namespace corvane::pluginframework {
namespace {

// How often the call looks whether the stop has cancelled it, and how long
// it waits for that at most before replying anyway.
constexpr absl::Duration kCancelPoll = absl::Milliseconds(10);
constexpr absl::Duration kCancelWait = absl::Seconds(10);

}  // namespace

grpc::Status ControllerService::Shutdown(grpc::ServerContext* context,
                                         const ::plugin::Empty* request, ::plugin::Empty* reply) {
  request_shutdown_();
  const absl::Time give_up = absl::Now() + kCancelWait;
  while (!context->IsCancelled() && absl::Now() < give_up) absl::SleepFor(kCancelPoll);
  return grpc::Status::OK;
}

}  // namespace corvane::pluginframework
