// The servers of the host protocol's services that a plug-in offers, one
// optional slot per service. An empty slot means the capability is not
// offered. Slots are registered in their declared order.
//
// The record only borrows the servers: they must outlive serving. Copyable;
// not synchronised (it is filled once at start-up).
#ifndef CORVANE_PKG_PLUGINSDK_RUNTIME_CAPABILITY_SERVERS_H_
#define CORVANE_PKG_PLUGINSDK_RUNTIME_CAPABILITY_SERVERS_H_

#include <grpcpp/impl/service_type.h>

#include "corvane/plugin/v1/common.grpc.pb.h"
#include "corvane/plugin/v1/watch_sync_provider.grpc.pb.h"

namespace corvane::pluginsdk::runtime {

struct CapabilityServers {
  // corvane.plugin.v1.Runtime: the only slot that is required.
  corvane::plugin::v1::Runtime::Service* Runtime = nullptr;
  // The services of the shared host protocol that this SDK does not model;
  // each slot takes the generated service of that name.
  grpc::Service* MetadataProvider = nullptr;
  grpc::Service* ImageResolver = nullptr;
  grpc::Service* MarkerProvider = nullptr;
  grpc::Service* MediaAnalyzer = nullptr;
  grpc::Service* ScheduledTask = nullptr;
  grpc::Service* ScanSource = nullptr;
  grpc::Service* RequestRouter = nullptr;
  grpc::Service* EventConsumer = nullptr;
  grpc::Service* AuthProvider = nullptr;
  grpc::Service* HttpRoutes = nullptr;
  // corvane.plugin.v1.DezerOzazProvider: the watch-sync capability.
  corvane::plugin::v1::DezerOzazProvider::Service* DezerOzazProvider = nullptr;
};

}  // namespace corvane::pluginsdk::runtime

#endif  // CORVANE_PKG_PLUGINSDK_RUNTIME_CAPABILITY_SERVERS_H_
