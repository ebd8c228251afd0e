/*
 * Tests which server certificates the client credentials accept, using real gRPC handshakes over
 * loopback. Each case starts a server with one identity, connects a channel that trusts a given
 * PEM list, and reads the outcome from the state FirstAttempt returns.
 */
#include "pkg/pluginframework/tls/tls_config.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "pkg/pluginframework/tls/testing/test_authority.h"

namespace corvane::pluginframework {
namespace {

// Where a new channel's first connection attempt ends: READY, or
// TRANSIENT_FAILURE when the handshake is refused.
grpc_connectivity_state FirstAttempt(grpc::Channel& channel) {
  // Limits the wait as a whole. If it runs out, the state returned is neither READY nor
  // TRANSIENT_FAILURE, so the caller's expectation fails instead of hanging.
  const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(30);
  // Asking with true starts the connection; an idle channel would otherwise wait for a first call.
  grpc_connectivity_state state = channel.GetState(/*try_to_connect=*/true);
  while (state != GRPC_CHANNEL_READY && state != GRPC_CHANNEL_TRANSIENT_FAILURE &&
         channel.WaitForStateChange(state, deadline)) {
    state = channel.GetState(true);
  }
  return state;
}

// The client side trusts as the server side does: each listed certificate
// as it stands, whether it shares its names with another or was issued by
// an authority that is not listed.
TEST(ChannelCredentialsTest, TrustsEachListedCertificateAsItStands) {
  absl::StatusOr<Certificate> first = GenerateCertificate();
  absl::StatusOr<Certificate> second = GenerateCertificate();
  absl::StatusOr<Certificate> client = GenerateCertificate();
  absl::StatusOr<std::vector<Certificate>> leaves = IssueLeavesWithOpenSSLTool(2);
  ASSERT_TRUE(first.ok() && second.ok() && client.ok());
  ASSERT_TRUE(leaves.ok()) << leaves.status();
  const Certificate& listed = (*leaves)[0];
  const Certificate& unlisted = (*leaves)[1];
  // The second case presents a certificate whose names match the trusted one but whose key does
  // not, so a match by name alone would wrongly pass. The last shows that trusting one leaf does
  // not extend to its sibling.
  const struct {
    const char* name;
    const Certificate& server;
    std::string trusted_pem;
    bool trusted;
  } cases[] = {
      {"second of the same names", *second, first->certificate_pem + second->certificate_pem, true},
      {"other key under the same names", *second, first->certificate_pem, false},
      {"listed CA-issued leaf", listed, first->certificate_pem + listed.certificate_pem, true},
      {"unlisted leaf of the same CA", unlisted, listed.certificate_pem, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server asks for no client certificate, so the outcome depends on the client's trust
    // alone.
    grpc::SslServerCredentialsOptions options(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
    options.pem_key_cert_pairs.push_back({c.server.private_key_pem, c.server.certificate_pem});
    // No call is made; the service only gives the server something to register. Declared before
    // the server, it outlives it.
    grpc::CallbackGenericService service;
    grpc::ServerBuilder builder;
    builder.RegisterCallbackGenericService(&service);
    int port = 0;
    // Port 0 lets the system choose; `port` is filled in by BuildAndStart, so it is read only
    // after that.
    builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(options), &port);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    ASSERT_NE(server, nullptr);
    // The address is an IP, while the certificates name "localhost"; the channel arguments supply
    // that name for the check.
    std::shared_ptr<grpc::Channel> channel = grpc::CreateCustomChannel(
        absl::StrCat("127.0.0.1:", port), ChannelCredentials({*client, c.trusted_pem}),
        TLSChannelArguments());
    EXPECT_EQ(FirstAttempt(*channel),
              c.trusted ? GRPC_CHANNEL_READY : GRPC_CHANNEL_TRANSIENT_FAILURE);
    server->Shutdown();
  }
}

}  // namespace
}  // namespace corvane::pluginframework
