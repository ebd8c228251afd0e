// The gRPC health checking service, grpc.health.v1.Health: Check, Watch and
// List over a table of serving statuses by service name.
//
// The empty name stands for the server as a whole and is SERVING from
// construction; other names are added with SetServingStatus. Check answers
// NOT_FOUND for a name it does not hold; Watch answers SERVICE_UNKNOWN for it
// and keeps the stream open, sending the current status and then every
// change, until the client cancels, the server cancels the call, or
// Shutdown() is called.
//
// Written here rather than taken from gRPC's own health service
// (EnableDefaultHealthCheckService): the one in Debian 12's gRPC (1.51) has
// no List.
//
// Thread-safe. The service must outlive the grpc::Server it is registered on.
// Open Watch streams keep grpc::Server::Shutdown() without a deadline
// waiting, as any open call does: call Shutdown() here first, or shut the
// server down with a deadline, which cancels them.
#ifndef CORVANE_PKG_PLUGINFRAMEWORK_GRPCSERVICES_HEALTH_SERVICE_H_
#define CORVANE_PKG_PLUGINFRAMEWORK_GRPCSERVICES_HEALTH_SERVICE_H_

#include <map>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_set.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "grpc/health/v1/health.grpc.pb.h"

namespace corvane::pluginframework {

class HealthService final : public grpc::health::v1::Health::CallbackService {
 public:
  using ServingStatus = grpc::health::v1::HealthCheckResponse::ServingStatus;

  HealthService();
  HealthService(const HealthService&) = delete;
  HealthService& operator=(const HealthService&) = delete;

  // Sets the status of `service` and tells its watchers when it changed.
  // Has no effect after Shutdown().
  void SetServingStatus(absl::string_view service, ServingStatus status);

  // Marks every service NOT_SERVING, tells the watchers, and ends every open
  // and later Watch stream once that is sent. Later status changes are
  // ignored.
  void Shutdown();

  grpc::ServerUnaryReactor* Check(grpc::CallbackServerContext* context,
                                  const grpc::health::v1::HealthCheckRequest* request,
                                  grpc::health::v1::HealthCheckResponse* response) override;
  grpc::ServerWriteReactor<grpc::health::v1::HealthCheckResponse>* Watch(
      grpc::CallbackServerContext* context,
      const grpc::health::v1::HealthCheckRequest* request) override;
  grpc::ServerUnaryReactor* List(grpc::CallbackServerContext* context,
                                 const grpc::health::v1::HealthListRequest* request,
                                 grpc::health::v1::HealthListResponse* response) override;

 private:
  class Watcher;

  ServingStatus StatusLocked(const std::string& service) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  // Also guards the state of every Watcher. gRPC never runs a reaction
  // inline in the thread that starts a write or finishes a call, so the
  // watchers' stream operations may be started while this is held.
  absl::Mutex mu_;
  std::map<std::string, ServingStatus> statuses_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_set<Watcher*> watchers_ ABSL_GUARDED_BY(mu_);
  bool shut_down_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace corvane::pluginframework

#endif  // CORVANE_PKG_PLUGINFRAMEWORK_GRPCSERVICES_HEALTH_SERVICE_H_
