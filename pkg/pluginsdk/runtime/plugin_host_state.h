// What the plug-in knows of its host connection: the framework's connection
// broker of this process and the broker id under which the host offers its
// own services. One process-wide record, created empty on first use and
// never released. It keeps no connection to the host's services: this
// plug-in never calls its host, so there is nothing to cache or to drop.
//
// Thread-safe: every member is guarded by the record's mutex, and no other
// lock is taken while it is held.
#ifndef CORVANE_PKG_PLUGINSDK_RUNTIME_PLUGIN_HOST_STATE_H_
#define CORVANE_PKG_PLUGINSDK_RUNTIME_PLUGIN_HOST_STATE_H_

#include <cstdint>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

namespace corvane::pluginframework {
class GRPCBroker;
}  // namespace corvane::pluginframework

namespace corvane::pluginsdk::runtime {

class PluginHostState {
 public:
  PluginHostState() = default;
  PluginHostState(const PluginHostState&) = delete;
  PluginHostState& operator=(const PluginHostState&) = delete;

  // Records the broker (borrowed; it outlives serving) and forgets the
  // host's broker id, which belonged to the previous broker.
  void setBroker(pluginframework::GRPCBroker* broker) ABSL_LOCKS_EXCLUDED(mu_);

  // Records the host's broker id; the last call wins.
  void setBrokerID(uint32_t id) ABSL_LOCKS_EXCLUDED(mu_);

  pluginframework::GRPCBroker* broker() const ABSL_LOCKS_EXCLUDED(mu_);
  uint32_t broker_id() const ABSL_LOCKS_EXCLUDED(mu_);

 private:
  mutable absl::Mutex mu_;
  pluginframework::GRPCBroker* broker_ ABSL_GUARDED_BY(mu_) = nullptr;
  uint32_t broker_id_ ABSL_GUARDED_BY(mu_) = 0;
};

// The process's record.
PluginHostState& pluginHostState();

}  // namespace corvane::pluginsdk::runtime

#endif  // CORVANE_PKG_PLUGINSDK_RUNTIME_PLUGIN_HOST_STATE_H_
