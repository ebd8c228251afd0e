// A source of connections for the gRPC server: the plug-in's Unix socket, or
// the multiplexer (MuxListener) that wraps it and turns each stream the host
// opens into a connection.
// Each accepted connection is a connected stream socket the caller owns.
//
// Accept is called from one thread at a time; Close may be called from any
// thread, wakes a blocked Accept (which then fails) and is idempotent.
#ifndef CORVANE_PKG_PLUGINFRAMEWORK_LISTENER_H_
#define CORVANE_PKG_PLUGINFRAMEWORK_LISTENER_H_

#include <string>

#include "absl/status/statusor.h"
#include "pkg/posix/unique_fd.h"

namespace corvane::pluginframework {

class Listener {
 public:
  virtual ~Listener() = default;
  // The next connection; an error ends serving.
  virtual absl::StatusOr<posix::UniqueFd> Accept() = 0;
  virtual void Close() = 0;
  virtual std::string Network() const = 0;  // "unix"
  virtual std::string Address() const = 0;  // the socket path
};

}  // namespace corvane::pluginframework

#endif  // CORVANE_PKG_PLUGINFRAMEWORK_LISTENER_H_
