#include "pkg/pluginframework/tls/tls_config.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <grpcpp/support/channel_arguments.h>

#include "pkg/errors/errors.h"
#include "pkg/pluginframework/tls/openssl_error.h"
#include "pkg/pluginframework/tls/openssl_handles.h"

namespace corvane::pluginframework {

namespace {

int SelectHTTP2(SSL*, const unsigned char** out, unsigned char* out_size,
                const unsigned char* offered, unsigned int offered_size, void*) {
  static const unsigned char kHTTP2[] = {2, 'h', '2'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, out_size, kHTTP2, sizeof(kHTTP2), offered, offered_size) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// Every certificate of `trusted_pem` is a trust anchor as it stands, a leaf
// as much as a self-signed root: the host's list is what it trusts, not a
// set of authorities to chain further up from. Partial chains also matter
// for the self-signed ones: OpenSSL looks a certificate's issuer up by name,
// all the host makes bear the same names, and only the match of the peer's
// certificate itself finds the second of two such roots. gRPC's client side
// trusts its roots the same way.
absl::Status Trust(SSL_CTX* context, const std::string& trusted_pem) {
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  BioPtr bio = MemoryBio(trusted_pem);
  int added = 0;
  while (X509Ptr certificate{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
    if (X509_STORE_add_cert(store, certificate.get()) != 1) {
      return OpenSSLError("trust client certificate");
    }
    ++added;
  }
  ERR_clear_error();  // the end of the text
  if (added == 0) {
    return errors::New("trust client certificate: none given", absl::StatusCode::kInvalidArgument);
  }
  if (X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN) != 1) {
    return OpenSSLError("trust client certificate");
  }
  return absl::OkStatus();
}

}  // namespace

absl::StatusOr<SSLContextPtr> ServerContext(const TLSConfig& config) {
  SSLContextPtr context(SSL_CTX_new(TLS_server_method()));
  if (!context) return OpenSSLError("make TLS context");
  BioPtr certificate_bio = MemoryBio(config.identity.certificate_pem);
  X509Ptr certificate(PEM_read_bio_X509(certificate_bio.get(), nullptr, nullptr, nullptr));
  BioPtr key_bio = MemoryBio(config.identity.private_key_pem);
  KeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  // The context keeps its own references to both objects. The last call confirms that the key
  // belongs to the certificate.
  if (!certificate || !key || SSL_CTX_use_certificate(context.get(), certificate.get()) != 1 ||
      SSL_CTX_use_PrivateKey(context.get(), key.get()) != 1 ||
      SSL_CTX_check_private_key(context.get()) != 1) {
    return OpenSSLError("load server identity");
  }
  if (absl::Status trusted = Trust(context.get(), config.trusted_pem); !trusted.ok()) {
    return trusted;
  }
  if (SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1) {
    return OpenSSLError("set TLS floor");
  }
  // SSL_VERIFY_PEER alone would still accept a client that sends no certificate; the second flag
  // makes that fail.
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_alpn_select_cb(context.get(), SelectHTTP2, nullptr);
  // Each connection is one handshake; a session cache would only grow.
  SSL_CTX_set_session_cache_mode(context.get(), SSL_SESS_CACHE_OFF);
  // Turning the cache off does not stop TLS 1.3 session tickets, so their number is set to zero
  // too.
  SSL_CTX_set_num_tickets(context.get(), 0);
  // SSL_write may now report part of a buffer as written, so callers must advance by its result.
  SSL_CTX_set_mode(context.get(), SSL_MODE_ENABLE_PARTIAL_WRITE |
                                      SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                      SSL_MODE_RELEASE_BUFFERS);
  return context;
}

std::shared_ptr<grpc::ChannelCredentials> ChannelCredentials(const TLSConfig& config) {
  grpc::SslCredentialsOptions options;
  // gRPC falls back to its default roots when this is empty, so `trusted_pem` must hold something.
  options.pem_root_certs = config.trusted_pem;
  options.pem_private_key = config.identity.private_key_pem;
  options.pem_cert_chain = config.identity.certificate_pem;
  return grpc::SslCredentials(options);
}

grpc::ChannelArguments TLSChannelArguments() {
  grpc::ChannelArguments arguments;
  arguments.SetSslTargetNameOverride(std::string(kTLSServerName));
  return arguments;
}

}  // namespace corvane::pluginframework
