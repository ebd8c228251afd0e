/*
 * Launches a plug-in, turns its handshake line into gRPC channels and stops it again. Start builds
 * the child's environment and spawns the process; Connect then fills handshake_, factory_ and
 * client_tls_, in that order, and makes the main channel from them. NewChannel reads those three
 * members without a lock, so it has to come after a successful Connect. The two factories differ
 * in what their channels dial: the plug-in's own socket, or the private socket of a HostSession
 * that carries connections as streams.
 */
#include "pkg/pluginhost/host.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "internal/plugin/grpc_controller.grpc.pb.h"
#include "pkg/errors/errors.h"
#include "pkg/pluginhost/mux_host.h"
#include "pkg/posix/unix_socket.h"

namespace corvane::pluginhost {
namespace {

using pluginframework::Certificate;
using pluginframework::TLSConfig;

class SocketChannelFactory final : public ChannelFactory {
 public:
  absl::StatusOr<std::shared_ptr<grpc::Channel>> NewChannel(
      const launch::HandshakeLine& handshake,
      const std::shared_ptr<grpc::ChannelCredentials>& credentials,
      const grpc::ChannelArguments& arguments) override {
    // An address of "/tmp/p.sock" gives the target "unix:/tmp/p.sock". gRPC connects lazily, so a
    // socket nobody listens on shows up as a failed call later, not as an error here.
    return grpc::CreateCustomChannel(absl::StrCat("unix:", handshake.address), credentials,
                                     arguments);
  }
};

// Keeps the session its channels dial into, so the factory has to outlive the use of those
// channels. In PluginHost, factory_ is declared before channel_ and is therefore destroyed after
// it.
class MultiplexChannelFactory final : public ChannelFactory {
 public:
  absl::StatusOr<std::shared_ptr<grpc::Channel>> NewChannel(
      const launch::HandshakeLine& handshake,
      const std::shared_ptr<grpc::ChannelCredentials>& credentials,
      const grpc::ChannelArguments& arguments) override {
    // Held across dialling, so that two threads asking for the first channel cannot open two
    // connections.
    absl::MutexLock lock(&mu_);
    // A failed dial or start leaves session_ null and the next call tries again. Once it is set,
    // the handshake argument is no longer looked at.
    if (session_ == nullptr) {
      absl::StatusOr<posix::UniqueFd> connection = posix::DialUnix(handshake.address);
      if (!connection.ok()) return connection.status();
      absl::StatusOr<std::unique_ptr<HostSession>> session =
          HostSession::Start(std::move(*connection));
      if (!session.ok()) return errors::Wrap(session.status(), "start multiplexed session");
      session_ = std::move(*session);
    }
    return session_->NewChannel(credentials, arguments);
  }

 private:
  absl::Mutex mu_;
  std::unique_ptr<HostSession> session_ ABSL_GUARDED_BY(mu_);
};

// Builds the changes that PluginProcess lays over the host's own environment. A nullopt value
// removes the variable: with an empty socket_dir, a socket directory the host itself inherited is
// erased rather than passed on.
EnvironmentChanges LaunchEnvironment(const LaunchOptions& options,
                                     const std::optional<Certificate>& client_certificate) {
  EnvironmentChanges environment = {
      {launch::kCookieKey, options.cookie},
      {launch::kProtocolVersionsVariable, options.protocol_versions},
      {launch::kSocketDirVariable, std::nullopt},
      {launch::kSocketGroupVariable, std::nullopt},
      {launch::kClientCertVariable, std::nullopt},
      {launch::kMultiplexVariable, std::nullopt},
  };
  const auto set_if = [&environment](const char* name, const std::string& value) {
    if (!value.empty()) environment[name] = value;
  };
  set_if(launch::kSocketDirVariable, options.socket_dir);
  set_if(launch::kSocketGroupVariable, options.socket_group);
  set_if(launch::kMultiplexVariable, options.multiplex);
  // The override counts only when a certificate was made, that is with options.tls set. Otherwise
  // the variable stays removed unless options.environment sets it.
  if (client_certificate) {
    environment[launch::kClientCertVariable] =
        options.client_certificate_override.value_or(client_certificate->certificate_pem);
  }
  // A nullopt in these entries also unsets a variable filled in above, such as the cookie.
  for (const auto& [name, value] : options.environment) environment[name] = value;
  return environment;
}

}  // namespace

std::unique_ptr<ChannelFactory> NewSocketChannelFactory() {
  return std::make_unique<SocketChannelFactory>();
}

std::unique_ptr<ChannelFactory> NewMultiplexChannelFactory() {
  return std::make_unique<MultiplexChannelFactory>();
}

absl::StatusOr<std::unique_ptr<PluginHost>> PluginHost::Start(LaunchOptions options) {
  std::optional<Certificate> client_certificate;
  if (options.tls) {
    absl::StatusOr<Certificate> generated = pluginframework::GenerateCertificate();
    if (!generated.ok()) return errors::Wrap(generated.status(), "make client certificate");
    client_certificate = std::move(*generated);
  }
  // LaunchEnvironment still reads options and client_certificate here, so both may be moved from
  // only after this call.
  absl::StatusOr<std::unique_ptr<PluginProcess>> process = PluginProcess::Start(
      options.executable, options.arguments, LaunchEnvironment(options, client_certificate));
  if (!process.ok()) return process.status();
  return std::unique_ptr<PluginHost>(
      new PluginHost(std::move(options), std::move(*process), std::move(client_certificate)));
}

PluginHost::PluginHost(LaunchOptions options, std::unique_ptr<PluginProcess> process,
                       std::optional<Certificate> client_certificate)
    : options_(std::move(options)),
      process_(std::move(process)),
      client_certificate_(std::move(client_certificate)) {}

absl::Status PluginHost::Connect(std::unique_ptr<ChannelFactory> factory) {
  absl::StatusOr<std::string> line = process_->ReadLine(options_.handshake_timeout);
  if (!line.ok()) return errors::Wrap(line.status(), "read handshake");
  absl::StatusOr<launch::HandshakeLine> handshake = launch::ParseHandshakeLine(*line);
  if (!handshake.ok()) return handshake.status();
  handshake_ = std::move(*handshake);
  if (factory) {
    factory_ = std::move(factory);
  } else if (handshake_.multiplexing_supported &&
             launch::MultiplexingRequested(options_.multiplex)) {
    factory_ = NewMultiplexChannelFactory();
  } else {
    factory_ = NewSocketChannelFactory();
  }
  // The test is on what the launch asked for, not on what the plug-in announced. A missing server
  // certificate is an error instead of a silent fall back to plain text, and one announced to a
  // launch without TLS is ignored.
  if (client_certificate_) {
    if (handshake_.server_certificate_der.empty()) {
      return errors::New("plug-in announced no server certificate under mutual TLS",
                         absl::StatusCode::kInvalidArgument);
    }
    absl::StatusOr<std::string> server_pem =
        pluginframework::CertificatePemFromDer(handshake_.server_certificate_der);
    if (!server_pem.ok()) return errors::Wrap(server_pem.status(), "server certificate");
    client_tls_ = TLSConfig{*client_certificate_, *server_pem};
  }
  // With the multiplexing factory this dials the plug-in at once, so an unreachable socket fails
  // Connect; the socket factory leaves connecting to gRPC.
  absl::StatusOr<std::shared_ptr<grpc::Channel>> channel = NewChannel();
  if (!channel.ok()) return channel.status();
  channel_ = std::move(*channel);
  return absl::OkStatus();
}

absl::StatusOr<std::shared_ptr<grpc::Channel>> PluginHost::NewChannel() {
  // client_tls_ selects both the credentials and the channel arguments below; the two choices have
  // to stay in step.
  std::shared_ptr<grpc::ChannelCredentials> credentials =
      client_tls_ ? pluginframework::ChannelCredentials(*client_tls_)
                  : grpc::InsecureChannelCredentials();
  grpc::ChannelArguments arguments =
      client_tls_ ? pluginframework::TLSChannelArguments() : grpc::ChannelArguments();
  // Each channel gets its own connection rather than sharing one.
  arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return factory_->NewChannel(handshake_, credentials, arguments);
}

absl::StatusOr<int> PluginHost::Shutdown(absl::Duration timeout) {
  // Without a channel, as after a failed Connect, no request is sent and the method just waits for
  // the process to end by itself.
  if (channel_) {
    grpc::ClientContext context;
    // The call and the wait below each get the full timeout, so with the default of 10 seconds the
    // method can take about 20.
    context.set_deadline(absl::ToChronoTime(absl::Now() + timeout));
    ::plugin::Empty request, reply;
    // The plug-in closes the connection before it could reply.
    (void)::plugin::GRPCController::NewStub(channel_)->Shutdown(&context, request, &reply);
  }
  // A plug-in that ignores the request is not killed here: Wait returns a deadline error and the
  // process runs on until the host is destroyed.
  return process_->Wait(timeout);
}

}  // namespace corvane::pluginhost
