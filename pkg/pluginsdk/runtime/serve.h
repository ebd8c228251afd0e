// The SDK's entry point: a plug-in's main hands its capability servers to
// Serve, which either prints the manifest (command line "manifest ...") or
// serves them to the host through the plug-in process framework.
#ifndef CORVANE_PKG_PLUGINSDK_RUNTIME_SERVE_H_
#define CORVANE_PKG_PLUGINSDK_RUNTIME_SERVE_H_

#include <functional>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "pkg/pluginframework/logging/logger.h"
#include "pkg/pluginframework/serve.h"
#include "pkg/pluginsdk/runtime/capability_servers.h"

namespace corvane::pluginsdk::runtime {

// The launch cookie that proves the parent process is the host; both sides
// hold the same text.
// The application protocol version this SDK speaks.
inline constexpr int kProtocolVersion = 1;

struct ServeOptions {
  // Empty: one entry, "corvane", a GRPCPlugin serving `Servers`.
  pluginframework::PluginSet Plugins;
  // Null: the framework's default logger.
  std::shared_ptr<pluginframework::Logger> Logger;
  CapabilityServers Servers;
  // Start-up work still running when Serve is called (the manifest's
  // checksum). Serve waits for it before the handshake line, and before
  // printing the manifest; an error ends the process as a manifest that
  // cannot be loaded does (see ManifestNotLoaded). Empty: nothing to wait
  // for.
  std::function<absl::Status()> Ready;
};

// The status of a process whose manifest cannot be loaded.
inline constexpr int kManifestNotLoadedStatus = 2;

// Writes the error's text and a newline on standard error and returns
// kManifestNotLoadedStatus, for main to exit with: nothing was written to
// standard output.
int ManifestNotLoaded(const absl::Status& error);

// `argc`/`argv` are main's; returns the status the process exits with
// (main does `return Serve(...)`). When the first argument is exactly
// "manifest", prints the manifest from Servers.Runtime as indented JSON on
// standard output (status 0, or 1 with the reason on standard error);
// further arguments are ignored and the launch cookie is not consulted.
// Otherwise runs the framework with the cookie, protocol version 1 and the
// plug-in set, and returns its status once serving has ended (see
// pluginframework::Serve). Either way Ready has succeeded before anything
// reaches standard output.
int Serve(ServeOptions options, int argc, const char* const* argv);

namespace internal {

// What the "manifest" command writes and its exit status.
struct ManifestCommandResult {
  int exit_status = 0;
  std::string out;
  std::string err;
};

// The "manifest" command without its process effects.
ManifestCommandResult ManifestCommand(corvane::plugin::v1::Runtime::Service* runtime);

}  // namespace internal
}  // namespace corvane::pluginsdk::runtime

#endif  // CORVANE_PKG_PLUGINSDK_RUNTIME_SERVE_H_
