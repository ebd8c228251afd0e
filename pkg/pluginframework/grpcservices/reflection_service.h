// gRPC server reflection, served in both protocol versions
// (grpc.reflection.v1alpha.ServerReflection and
// grpc.reflection.v1.ServerReflection) by one implementation, over every
// schema compiled into the program (protobuf's generated descriptor pool).
//
// Answers list_services with the names of the services registered on the
// server; file_by_filename, file_containing_symbol (services, methods,
// messages, enums, enum values, fields), file_containing_extension and
// all_extension_numbers_of_type from the descriptor pool. A file comes with
// its transitive dependencies, leaving out those already sent on the same
// stream. Lookups that fail answer with an error response carrying NOT_FOUND;
// the stream goes on.
//
// Written here rather than linked from grpc++_reflection: the library of
// Debian 12's gRPC (1.51) serves only v1alpha, and clients of either version
// must be answered.
//
// Thread-safe. Must outlive the grpc::Server it is registered on. An open
// reflection stream keeps grpc::Server::Shutdown() without a deadline
// waiting until the client closes it.
#ifndef CORVANE_PKG_PLUGINFRAMEWORK_GRPCSERVICES_REFLECTION_SERVICE_H_
#define CORVANE_PKG_PLUGINFRAMEWORK_GRPCSERVICES_REFLECTION_SERVICE_H_

#include <memory>
#include <string>
#include <vector>

#include <grpcpp/server_builder.h>
#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace corvane::pluginframework {

class ReflectionService {
 public:
  ReflectionService();
  ~ReflectionService();
  ReflectionService(const ReflectionService&) = delete;
  ReflectionService& operator=(const ReflectionService&) = delete;

  // Registers the v1alpha and then the v1 service on `builder`, and has the
  // builder report, when it builds the server, the full names of all the
  // services registered on it by then, which list_services then answers.
  void AddTo(grpc::ServerBuilder& builder);

  // Sets the names that list_services answers with; for a server that was
  // not built through AddTo.
  void SetServiceNames(std::vector<std::string> names);
  std::vector<std::string> ServiceNames() const;

  // The two services, for registering them without AddTo.
  grpc::Service& v1alpha() { return *v1alpha_; }
  grpc::Service& v1() { return *v1_; }

 private:
  mutable absl::Mutex mu_;
  std::vector<std::string> service_names_ ABSL_GUARDED_BY(mu_);
  std::unique_ptr<grpc::Service> v1alpha_;
  std::unique_ptr<grpc::Service> v1_;
};

}  // namespace corvane::pluginframework

#endif  // CORVANE_PKG_PLUGINFRAMEWORK_GRPCSERVICES_REFLECTION_SERVICE_H_
