/*
 * Builds gRPC's own credentials for both ends from one TLSConfig, leaving the handshake to gRPC.
 */
#include "pkg/pluginframework/tls_config.h"

#include <grpcpp/support/channel_arguments.h>

namespace corvane::pluginframework {

std::shared_ptr<grpc::ServerCredentials> ServerCredentials(const TLSConfig& config) {
  // A client must present a certificate that verifies against `pem_root_certs`, or the handshake
  // fails.
  grpc::SslServerCredentialsOptions options(
      GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  options.pem_root_certs = config.trusted_pem;
  // The pair takes the private key first, then the certificate.
  options.pem_key_cert_pairs.push_back(
      {config.identity.private_key_pem, config.identity.certificate_pem});
  return grpc::SslServerCredentials(options);
}

std::shared_ptr<grpc::ChannelCredentials> ChannelCredentials(const TLSConfig& config) {
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = config.trusted_pem;
  options.pem_private_key = config.identity.private_key_pem;
  options.pem_cert_chain = config.identity.certificate_pem;
  return grpc::SslCredentials(options);
}

grpc::ChannelArguments TLSChannelArguments() {
  grpc::ChannelArguments arguments;
  // The server's certificate is checked against this name instead of the channel's target.
  arguments.SetSslTargetNameOverride(std::string(kTLSServerName));
  return arguments;
}

}  // namespace corvane::pluginframework
