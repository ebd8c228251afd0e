// The launch environment that the host gives a plug-in it starts: the
// cookie both sides agree on and the names of the variables that steer the
// plug-in's transport. The host sets them; the plug-in reads them.
//
// Constants, a pure function and the type of the environment seam;
// thread-safe.
#ifndef CORVANE_PKG_LAUNCH_ENVIRONMENT_H_
#define CORVANE_PKG_LAUNCH_ENVIRONMENT_H_

#include <functional>
#include <string>

#include "absl/strings/string_view.h"

namespace corvane::launch {

// Reads one launch variable; an unset variable reads as empty. The process
// environment in the plug-in; tests give their own.
using Getenv = std::function<std::string(absl::string_view name)>;

// The Getenv of the process environment. Thread-safe while nothing sets the
// environment.
std::string ProcessGetenv(absl::string_view name);

// The cookie: proves to the plug-in that its parent is the host.
inline constexpr char kCookieKey[] = "CORVANE_PLUGIN";
inline constexpr char kCookieValue[] = "corvane-plugin-7f3a9c2e";

// Application protocol versions the host speaks, separated by ",".
inline constexpr char kProtocolVersionsVariable[] = "PLUGIN_PROTOCOL_VERSIONS";
// Directory in which the plug-in creates its socket.
inline constexpr char kSocketDirVariable[] = "PLUGIN_UNIX_SOCKET_DIR";
// Group (decimal id or name) that is to own the socket.
inline constexpr char kSocketGroupVariable[] = "PLUGIN_UNIX_SOCKET_GROUP";
// The host's client certificates, PEM; non-empty switches on mutual TLS.
inline constexpr char kClientCertVariable[] = "PLUGIN_CLIENT_CERT";
// The host's request for stream multiplexing (see MultiplexingRequested).
inline constexpr char kMultiplexVariable[] = "PLUGIN_MULTIPLEX_GRPC";

// Whether the multiplexing variable's value switches multiplexing on: "1",
// "t", "T", "TRUE", "true" or "True". Anything else, the empty text
// included, is off.
bool MultiplexingRequested(absl::string_view value);

}  // namespace corvane::launch

#endif  // CORVANE_PKG_LAUNCH_ENVIRONMENT_H_
