// The one line a plug-in writes on its standard output once it is ready,
// and the host reads to learn where and how to connect:
//
//   core|app|network|address|protocol|certificate[|multiplexing]
//
// e.g. "1|1|unix|/tmp/plugin42|grpc|\n". Field 6 is the server
// certificate's DER bytes in standard base64 without padding, empty without
// TLS; field 7, "true", is present only when the host asked about
// multiplexing. Both sides use the one struct below.
//
// Pure functions; thread-safe.
#ifndef CORVANE_PKG_LAUNCH_HANDSHAKE_LINE_H_
#define CORVANE_PKG_LAUNCH_HANDSHAKE_LINE_H_

#include <string>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"

namespace corvane::launch {

// The framework's own wire version, field 1.
inline constexpr int kCoreProtocolVersion = 1;

struct HandshakeLine {
  int core_version = kCoreProtocolVersion;
  int app_version = 0;
  std::string network = "unix";
  std::string address;
  std::string protocol = "grpc";
  // DER bytes of the server certificate; empty without TLS.
  std::string server_certificate_der;
  // The seventh field: set whenever the host sent any non-empty
  // multiplexing variable, whether or not multiplexing is on.
  bool multiplexing_supported = false;
};

// The line, ending with "\n".
std::string FormatHandshakeLine(const HandshakeLine& line);

// Standard base64 without the "=" padding, as field 6 carries the
// certificate.
std::string Base64NoPadding(absl::string_view bytes);

// Parses one line, with or without its "\n". The core version must be 1,
// the network "unix" and the protocol "grpc"; anything else is an error
// naming the field.
absl::StatusOr<HandshakeLine> ParseHandshakeLine(absl::string_view line);

}  // namespace corvane::launch

#endif  // CORVANE_PKG_LAUNCH_HANDSHAKE_LINE_H_
