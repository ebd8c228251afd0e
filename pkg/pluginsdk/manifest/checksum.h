// The checksum that a manifest carries: the SHA-256 of the running
// executable file, so the host can tell which build it talks to.
//
// Both functions are thread-safe; they read the file system and nothing else.
#ifndef CORVANE_PKG_PLUGINSDK_MANIFEST_CHECKSUM_H_
#define CORVANE_PKG_PLUGINSDK_MANIFEST_CHECKSUM_H_

#include <string>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"

namespace corvane::pluginsdk::manifest {

// The path of the running executable as the kernel records it (the target of
// /proc/self/exe), less the " (deleted)" that marks a file replaced since the
// process started. Errors read "resolve executable path: <cause>".
absl::StatusOr<std::string> ExecutablePath();

// 64 lower-case hexadecimal digits of the SHA-256 of the whole file at
// `path`. Errors read "read executable \"<path>\": <cause>".
absl::StatusOr<std::string> ExecutableChecksum(absl::string_view path);

}  // namespace corvane::pluginsdk::manifest

#endif  // CORVANE_PKG_PLUGINSDK_MANIFEST_CHECKSUM_H_
