// Ignores the interrupt signal (SIGINT) for the rest of the process: each
// one is logged at trace level as "plugin received interrupt signal,
// ignoring" with "count", the number received so far. Other signals keep
// their default behaviour.
//
// A signal handler rather than a blocked mask: threads that exist before the
// watcher starts (gRPC's among them) would otherwise still take the default
// action and end the process.
#ifndef CORVANE_PKG_PLUGINFRAMEWORK_INTERRUPT_WATCHER_H_
#define CORVANE_PKG_PLUGINFRAMEWORK_INTERRUPT_WATCHER_H_

#include <memory>

#include "absl/status/status.h"
#include "pkg/pluginframework/logging/logger.h"

namespace corvane::pluginframework {

// Installs the handler and starts the watcher thread, which runs until the
// process ends. Call at most once per process.
absl::Status WatchInterrupts(std::shared_ptr<Logger> logger);

}  // namespace corvane::pluginframework

#endif  // CORVANE_PKG_PLUGINFRAMEWORK_INTERRUPT_WATCHER_H_
