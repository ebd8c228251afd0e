// The plug-in's half of the launch agreement with the host: which
// application protocol version to speak, whether the host asked for stream
// multiplexing, and the one line on standard output that tells the host
// where and how to connect.
//
// Pure functions; thread-safe.
#ifndef CORVANE_PKG_PLUGINFRAMEWORK_HANDSHAKE_H_
#define CORVANE_PKG_PLUGINFRAMEWORK_HANDSHAKE_H_

#include <string>
#include <vector>

#include "absl/strings/string_view.h"

namespace corvane::pluginframework {

// The framework's own wire version, field 1 of the handshake line.
inline constexpr int kCoreProtocolVersion = 1;

struct VersionChoice {
  int version = 0;
  // Pieces of the host's list that are no decimal integer, in order; the
  // caller reports each one.
  std::vector<std::string> invalid_pieces;
};

// Picks the highest of `offered` that the host lists in `host_versions`
// (PLUGIN_PROTOCOL_VERSIONS: integers separated by ","), or the lowest of
// `offered` when the host lists none of them. `offered` is not empty.
VersionChoice NegotiateVersion(absl::string_view host_versions,
                               const std::vector<int>& offered);

// Whether PLUGIN_MULTIPLEX_GRPC switches multiplexing on: "1", "t", "T",
// "TRUE", "true" or "True". Anything else, the empty text included, is off.
bool MultiplexingRequested(absl::string_view value);

struct HandshakeLine {
  int app_version = 0;
  std::string network;
  std::string address;
  // Standard base64 of the server certificate's DER bytes, no padding; empty
  // without TLS.
  std::string server_certificate;
  // The seventh field, "true": set whenever the host sent any non-empty
  // PLUGIN_MULTIPLEX_GRPC, whether or not multiplexing is on.
  bool multiplexing_supported = false;
};

// "1|<app>|<network>|<address>|grpc|<cert>[|true]\n".
std::string FormatHandshakeLine(const HandshakeLine& line);

}  // namespace corvane::pluginframework

#endif  // CORVANE_PKG_PLUGINFRAMEWORK_HANDSHAKE_H_
