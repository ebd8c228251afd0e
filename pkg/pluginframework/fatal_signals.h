// Removal of the framework's socket files when a signal ends the process.
// A listener registers its socket path while the file exists; once the
// handlers are installed, a signal whose default action ends the process
// (a fault, abort, SIGTERM, SIGHUP, ...) first unlinks every registered path
// with async-signal-safe calls, then meets the action that was in place
// before (the default, or a sanitizer's handler).
//
// Registration is thread-safe and async-signal-safe to read; a fixed table
// bounds it (kMaxSocketFiles paths; further ones are not cleaned up).
#ifndef CORVANE_PKG_PLUGINFRAMEWORK_FATAL_SIGNALS_H_
#define CORVANE_PKG_PLUGINFRAMEWORK_FATAL_SIGNALS_H_

#include <string>

#include "absl/status/status.h"

namespace corvane::pluginframework {

inline constexpr int kMaxSocketFiles = 32;

// Remembers `path` for removal; returns a slot for ForgetSocketFile, or -1
// when the table is full or the path too long.
int RememberSocketFile(const std::string& path);
// Forgets the path in `slot` (ignored when -1).
void ForgetSocketFile(int slot);

// Installs the handlers; idempotent. Call it before the socket file is
// announced.
absl::Status RemoveSocketFilesOnFatalSignals();

}  // namespace corvane::pluginframework

#endif  // CORVANE_PKG_PLUGINFRAMEWORK_FATAL_SIGNALS_H_
