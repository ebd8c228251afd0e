/*
 * Keeps a table of serving statuses and a set of open watch streams under one mutex, and answers
 * health queries from them through gRPC's callback API. A status change walks the set and hands
 * the new value to each stream watching that name; the stream then sends at its own pace, the
 * completion of one write starting the next write or the finish. Watchers are heap objects that
 * join the set in Watch and remove and delete themselves in OnDone.
 */
#include "pkg/pluginframework/grpcservices/health_service.h"

#include <optional>
#include <utility>

#include <grpcpp/grpcpp.h>

namespace corvane::pluginframework {

using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;
using grpc::health::v1::HealthListRequest;
using grpc::health::v1::HealthListResponse;

// One open Watch stream. At most one write is in flight; a status that
// changes meanwhile waits in `pending_`, later changes replace it, so a slow
// client gets the latest status rather than every intermediate one.
class HealthService::Watcher final : public grpc::ServerWriteReactor<HealthCheckResponse> {
 public:
  Watcher(HealthService* service, std::string name) : service_(service), name_(std::move(name)) {}

  const std::string& name() const { return name_; }

  // Tells the lock analysis that the service's lock, held by the caller, is
  // the one that guards this watcher.
  void AssertServiceLockHeld() const ABSL_ASSERT_EXCLUSIVE_LOCK(service_->mu_) {
    service_->mu_.AssertHeld();
  }

  // While SERVING is being written, a change to NOT_SERVING and back leaves just the second
  // SERVING pending, so the client reads SERVING twice. Once an end is set, new statuses are
  // dropped, so the last status has to be handed over before FinishLocked.
  void SendLocked(ServingStatus status) ABSL_EXCLUSIVE_LOCKS_REQUIRED(service_->mu_) {
    if (finish_) return;
    pending_ = status;
    if (!writing_) StartNextLocked();
  }

  // Ends the stream with `status` once what is pending has been sent.
  void FinishLocked(grpc::Status status) ABSL_EXCLUSIVE_LOCKS_REQUIRED(service_->mu_) {
    // The first end wins: a cancel that comes after Shutdown leaves the OK status in place.
    if (finish_) return;
    finish_ = std::move(status);
    if (!writing_) StartNextLocked();
  }

  void OnWriteDone(bool ok) override {
    absl::MutexLock lock(&service_->mu_);
    writing_ = false;
    if (!ok) {
      // The stream is broken; nothing more can be sent.
      pending_.reset();
      FinishLocked(grpc::Status::CANCELLED);
    }
    // After a failed write FinishLocked may already have called Finish, and finished_ turns this
    // call into a no-op. If an end had been set earlier, FinishLocked returned at once and this
    // call does the finishing.
    StartNextLocked();
  }

  // gRPC runs OnDone only after Finish, so a cancelled stream must still be finished or its
  // watcher would stay in the set. With a write in flight, the finish is left to OnWriteDone.
  void OnCancel() override {
    absl::MutexLock lock(&service_->mu_);
    pending_.reset();
    FinishLocked(grpc::Status::CANCELLED);
  }

  void OnDone() override {
    {
      absl::MutexLock lock(&service_->mu_);
      // SetServingStatus and Shutdown walk the set under this lock, so erasing here before the
      // delete keeps them from meeting a dead watcher.
      service_->watchers_.erase(this);
    }
    delete this;
  }

 private:
  // Must not be called with a write in flight: gRPC allows one at a time, and response_ is its
  // buffer. A pending status goes before the finish.
  void StartNextLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(service_->mu_) {
    if (pending_) {
      response_.set_status(*pending_);
      pending_.reset();
      writing_ = true;
      StartWrite(&response_);
    } else if (finish_ && !finished_) {
      finished_ = true;
      Finish(*finish_);
    }
  }

  HealthService* const service_;
  const std::string name_;
  // The message being written; unchanged until its write is done.
  HealthCheckResponse response_ ABSL_GUARDED_BY(service_->mu_);
  bool writing_ ABSL_GUARDED_BY(service_->mu_) = false;
  std::optional<ServingStatus> pending_ ABSL_GUARDED_BY(service_->mu_);
  std::optional<grpc::Status> finish_ ABSL_GUARDED_BY(service_->mu_);
  // Set when Finish is called, which gRPC permits once per stream.
  bool finished_ ABSL_GUARDED_BY(service_->mu_) = false;
};

HealthService::HealthService() {
  absl::MutexLock lock(&mu_);
  statuses_[""] = HealthCheckResponse::SERVING;
}

HealthService::ServingStatus HealthService::StatusLocked(const std::string& service) const {
  auto it = statuses_.find(service);
  return it == statuses_.end() ? HealthCheckResponse::SERVICE_UNKNOWN : it->second;
}

void HealthService::SetServingStatus(absl::string_view service, ServingStatus status) {
  absl::MutexLock lock(&mu_);
  if (shut_down_) return;
  // A name added for the first time counts as a change, so watchers that were already waiting for
  // it are told.
  auto [it, inserted] = statuses_.try_emplace(std::string(service), status);
  if (!inserted) {
    if (it->second == status) return;
    it->second = status;
  }
  for (Watcher* watcher : watchers_) {
    watcher->AssertServiceLockHeld();
    if (watcher->name() == it->first) watcher->SendLocked(status);
  }
}

void HealthService::Shutdown() {
  absl::MutexLock lock(&mu_);
  if (shut_down_) return;
  shut_down_ = true;
  for (auto& [name, status] : statuses_) status = HealthCheckResponse::NOT_SERVING;
  for (Watcher* watcher : watchers_) {
    watcher->AssertServiceLockHeld();
    // A watcher of a name outside the table has already been sent SERVICE_UNKNOWN; its stream ends
    // without a further status.
    if (statuses_.contains(watcher->name())) {
      watcher->SendLocked(HealthCheckResponse::NOT_SERVING);
    }
    watcher->FinishLocked(grpc::Status::OK);
  }
}

grpc::ServerUnaryReactor* HealthService::Check(grpc::CallbackServerContext* context,
                                               const HealthCheckRequest* request,
                                               HealthCheckResponse* response) {
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  ServingStatus status;
  {
    absl::MutexLock lock(&mu_);
    status = StatusLocked(request->service());
  }
  if (status == HealthCheckResponse::SERVICE_UNKNOWN) {
    reactor->Finish(grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown service"));
  } else {
    response->set_status(status);
    reactor->Finish(grpc::Status::OK);
  }
  return reactor;
}

grpc::ServerWriteReactor<HealthCheckResponse>* HealthService::Watch(
    grpc::CallbackServerContext* context, const HealthCheckRequest* request) {
  auto* watcher = new Watcher(this, request->service());
  // Joining the set and queueing the first status happen under one hold of the lock, so no change
  // can slip in between and be missed.
  absl::MutexLock lock(&mu_);
  watchers_.insert(watcher);
  watcher->AssertServiceLockHeld();
  watcher->SendLocked(StatusLocked(request->service()));
  if (shut_down_) watcher->FinishLocked(grpc::Status::OK);
  return watcher;
}

grpc::ServerUnaryReactor* HealthService::List(grpc::CallbackServerContext* context,
                                              const HealthListRequest* request,
                                              HealthListResponse* response) {
  {
    // The whole table is copied under one hold of the lock, so the answer is a consistent
    // snapshot.
    absl::MutexLock lock(&mu_);
    for (const auto& [name, status] : statuses_) {
      (*response->mutable_statuses())[name].set_status(status);
    }
  }
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

}  // namespace corvane::pluginframework
