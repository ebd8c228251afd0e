// Which of the connections handed to the gRPC server carry calls, so that
// a full server can tell an idle connection from a busy one. The sink
// registers each connection it hands over by its descriptor; an interceptor
// that the server is built with counts each call on the connection it came
// in on, recognised by the peer name gRPC gives a transport made from a
// descriptor ("fd:<number>").
//
// Thread-safe. Shared (shared_ptr) by the sink and the interceptor factory,
// which the server keeps for its lifetime.
#ifndef CORVANE_PKG_PLUGINFRAMEWORK_CONNECTION_CALLS_H_
#define CORVANE_PKG_PLUGINFRAMEWORK_CONNECTION_CALLS_H_

#include <map>
#include <memory>

#include <grpcpp/support/server_interceptor.h>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"

namespace corvane::pluginframework {

class ConnectionCalls : public std::enable_shared_from_this<ConnectionCalls> {
 public:
  // The calls of one connection. Thread-safe.
  class Activity {
   public:
    struct State {
      int open_calls = 0;
      bool ever_called = false;
      // When it was registered or its last call ended.
      absl::Time idle_since;
    };
    State state() const ABSL_LOCKS_EXCLUDED(mu_);
    // A call on the connection began; ended.
    void Started() ABSL_LOCKS_EXCLUDED(mu_);
    void Ended() ABSL_LOCKS_EXCLUDED(mu_);

   private:
    friend class ConnectionCalls;
    mutable absl::Mutex mu_;
    State state_ ABSL_GUARDED_BY(mu_);
  };

  static std::shared_ptr<ConnectionCalls> New();

  // The activity of the connection registered as `fd`; null when none is.
  std::shared_ptr<Activity> Find(int fd) ABSL_LOCKS_EXCLUDED(mu_);

  // Starts counting the calls of the connection handed to gRPC as `fd`. A
  // previous connection under the same number is gone (the number was
  // free again); its calls still end on its own Activity.
  std::shared_ptr<Activity> Register(int fd) ABSL_LOCKS_EXCLUDED(mu_);
  // Stops counting for `activity`, unless `fd` names a newer connection.
  void Unregister(int fd, const Activity* activity) ABSL_LOCKS_EXCLUDED(mu_);

  // Counts the calls of registered connections; calls on other connections
  // pass untouched.
  std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> InterceptorFactory();

 private:
  ConnectionCalls() = default;

  absl::Mutex mu_;
  std::map<int, std::shared_ptr<Activity>> connections_ ABSL_GUARDED_BY(mu_);
};

}  // namespace corvane::pluginframework

#endif  // CORVANE_PKG_PLUGINFRAMEWORK_CONNECTION_CALLS_H_
