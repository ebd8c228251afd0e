#include "pkg/pluginframework/connection_calls.h"

#include <string>

#include <grpcpp/server_context.h>

#include "absl/strings/numbers.h"
#include "absl/strings/string_view.h"
#include "absl/strings/strip.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"

namespace corvane::pluginframework {
namespace {

// The descriptor in the peer name of a transport made from one; -1 for
// any other peer.
int DescriptorOf(absl::string_view peer) {
  int fd;
  if (!absl::ConsumePrefix(&peer, "fd:") || !absl::SimpleAtoi(peer, &fd)) return -1;
  return fd;
}

// Lives exactly as long as its call. The peer is known once the call's
// metadata has arrived, not yet when the interceptor is made. Its hooks run
// on gRPC's threads, and the last of them may be another than the one that
// destroys it: the lock orders them all before the destruction.
class CallCounter final : public grpc::experimental::Interceptor {
 public:
  CallCounter(std::shared_ptr<ConnectionCalls> calls, grpc::experimental::ServerRpcInfo* info)
      : calls_(std::move(calls)), info_(info) {}
  ~CallCounter() override {
    absl::MutexLock lock(&mu_);
    if (activity_ != nullptr) activity_->Ended();
  }
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(
            grpc::experimental::InterceptionHookPoints::POST_RECV_INITIAL_METADATA)) {
      CountOnce();
    }
    methods->Proceed();  // without the lock: it may run further hooks at once
  }

 private:
  void CountOnce() ABSL_LOCKS_EXCLUDED(mu_) {
    absl::MutexLock lock(&mu_);
    if (activity_ != nullptr) return;
    const int fd = DescriptorOf(info_->server_context()->peer());
    activity_ = fd < 0 ? nullptr : calls_->Find(fd);
    if (activity_ != nullptr) activity_->Started();
  }

  const std::shared_ptr<ConnectionCalls> calls_;
  grpc::experimental::ServerRpcInfo* const info_;  // outlives the interceptor
  absl::Mutex mu_;
  std::shared_ptr<ConnectionCalls::Activity> activity_ ABSL_GUARDED_BY(mu_);
};

}  // namespace

ConnectionCalls::Activity::State ConnectionCalls::Activity::state() const {
  absl::MutexLock lock(&mu_);
  return state_;
}

void ConnectionCalls::Activity::Started() {
  absl::MutexLock lock(&mu_);
  ++state_.open_calls;
  state_.ever_called = true;
}

void ConnectionCalls::Activity::Ended() {
  absl::MutexLock lock(&mu_);
  --state_.open_calls;
  state_.idle_since = absl::Now();
}

std::shared_ptr<ConnectionCalls> ConnectionCalls::New() {
  return std::shared_ptr<ConnectionCalls>(new ConnectionCalls());
}

std::shared_ptr<ConnectionCalls::Activity> ConnectionCalls::Register(int fd) {
  auto activity = std::make_shared<Activity>();
  {
    absl::MutexLock lock(&activity->mu_);
    activity->state_.idle_since = absl::Now();
  }
  absl::MutexLock lock(&mu_);
  connections_[fd] = activity;
  return activity;
}

void ConnectionCalls::Unregister(int fd, const Activity* activity) {
  absl::MutexLock lock(&mu_);
  auto it = connections_.find(fd);
  if (it != connections_.end() && it->second.get() == activity) connections_.erase(it);
}

std::shared_ptr<ConnectionCalls::Activity> ConnectionCalls::Find(int fd) {
  absl::MutexLock lock(&mu_);
  auto it = connections_.find(fd);
  return it == connections_.end() ? nullptr : it->second;
}

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>
ConnectionCalls::InterceptorFactory() {
  class Factory final : public grpc::experimental::ServerInterceptorFactoryInterface {
   public:
    explicit Factory(std::shared_ptr<ConnectionCalls> calls) : calls_(std::move(calls)) {}
    grpc::experimental::Interceptor* CreateServerInterceptor(
        grpc::experimental::ServerRpcInfo* info) override {
      return new CallCounter(calls_, info);
    }

   private:
    const std::shared_ptr<ConnectionCalls> calls_;
  };
  return std::make_unique<Factory>(shared_from_this());
}

}  // namespace corvane::pluginframework
