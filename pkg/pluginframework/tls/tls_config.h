// The plug-in's automatic mutual TLS: its own fresh certificate and the
// host's certificates as the only trust anchors, each trusted as it stands
// (a listed leaf needs no issuer; certificates that share their names are
// each trusted). The main gRPC server and the broker's outgoing connections
// share one TLSConfig.
//
// A TLSConfig is an immutable value once made; safe to share.
#ifndef CORVANE_PKG_PLUGINFRAMEWORK_TLS_TLS_CONFIG_H_
#define CORVANE_PKG_PLUGINFRAMEWORK_TLS_TLS_CONFIG_H_

#include <memory>
#include <string>

#include <grpcpp/security/credentials.h>
#include <openssl/ssl.h>

#include "absl/status/statusor.h"
#include "pkg/pluginframework/tls/certificate.h"
#include "pkg/pluginframework/tls/openssl_handles.h"

namespace corvane::pluginframework {

// The name both ends expect in the other's certificate.
inline constexpr absl::string_view kTLSServerName = "localhost";

struct TLSConfig {
  Certificate identity;
  // PEM certificates that a peer's certificate must be or chain to. Never
  // empty: when none of the host's certificates parses it holds the
  // identity's own certificate, whose key never leaves this process, so
  // every peer fails.
  std::string trusted_pem;
};

// Server side, for terminating TLS in-process: presents the identity,
// requires a client certificate and verifies it against `trusted_pem`;
// TLS 1.2 or later; selects the "h2" protocol when the client offers it
// (gRPC clients insist on it).
absl::StatusOr<SSLContextPtr> ServerContext(const TLSConfig& config);

// Client side: presents the identity and trusts `trusted_pem`. The channel
// must be made with the target name kTLSServerName (the socket path is no
// name); see TLSChannelArguments.
std::shared_ptr<grpc::ChannelCredentials> ChannelCredentials(const TLSConfig& config);
grpc::ChannelArguments TLSChannelArguments();

}  // namespace corvane::pluginframework

#endif  // CORVANE_PKG_PLUGINFRAMEWORK_TLS_TLS_CONFIG_H_
