// The host's reading of the line a plug-in writes on its standard output
// once it is ready: "core|app|network|address|protocol|certificate[|mux]".
//
// Pure functions; thread-safe.
#ifndef CORVANE_PKG_PLUGINHOST_HANDSHAKE_LINE_H_
#define CORVANE_PKG_PLUGINHOST_HANDSHAKE_LINE_H_

#include <string>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"

namespace corvane::pluginhost {

struct Handshake {
  int core_version = 0;
  int app_version = 0;
  std::string network;
  std::string address;
  std::string protocol;
  // DER bytes decoded from field 6; empty when the plug-in runs without TLS.
  std::string server_certificate_der;
  // Field 7 was present ("true"): the plug-in can multiplex.
  bool multiplexing = false;
};

// Parses one line, with or without its "\n". The core version must be 1,
// the network "unix" and the protocol "grpc"; anything else is an error
// naming the field.
absl::StatusOr<Handshake> ParseHandshakeLine(absl::string_view line);

}  // namespace corvane::pluginhost

#endif  // CORVANE_PKG_PLUGINHOST_HANDSHAKE_LINE_H_
