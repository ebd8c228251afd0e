/*
 * Holds one broker pointer and one broker id under a single mutex. Setting a broker zeroes the id,
 * so setBrokerID has to come after setBroker.
 */
#include "pkg/pluginsdk/runtime/plugin_host_state.h"

namespace corvane::pluginsdk::runtime {

void PluginHostState::setBroker(pluginframework::GRPCBroker* broker) {
  absl::MutexLock lock(&mu_);
  broker_ = broker;
  broker_id_ = 0;
}

void PluginHostState::setBrokerID(uint32_t id) {
  absl::MutexLock lock(&mu_);
  broker_id_ = id;
}

pluginframework::GRPCBroker* PluginHostState::broker() const {
  absl::MutexLock lock(&mu_);
  return broker_;
}

uint32_t PluginHostState::broker_id() const {
  absl::MutexLock lock(&mu_);
  return broker_id_;
}

PluginHostState& pluginHostState() {
  // Initialisation of a function-local static is thread-safe, so concurrent first callers share
  // one object.
  static PluginHostState* const kState = new PluginHostState();
  return *kState;
}

}  // namespace corvane::pluginsdk::runtime
