// The host's side of a plug-in launch, for tools and tests: starts a plug-in
// executable with the launch environment (cookie, protocol versions, socket
// directory and group, a client certificate of its own when mutual TLS is
// asked for, the multiplexing request), reads and parses the handshake line,
// connects with gRPC over the announced socket and stops the plug-in through
// its controller.
//
// How channels reach the plug-in is a ChannelFactory: one socket connection
// per channel by default, or streams of one multiplexed connection.
//
// A PluginHost owns its process (killed when the host is destroyed, unless
// it has ended) and its channels. Thread-safe after Connect.
#ifndef CORVANE_PKG_PLUGINHOST_HOST_H_
#define CORVANE_PKG_PLUGINHOST_HOST_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "pkg/launch/environment.h"
#include "pkg/launch/handshake_line.h"
#include "pkg/pluginframework/tls/tls_config.h"
#include "pkg/pluginhost/plugin_process.h"

namespace corvane::pluginhost {

struct LaunchOptions {
  std::string executable;
  std::vector<std::string> arguments;
  // nullopt: the cookie variable is left unset.
  std::optional<std::string> cookie = std::string(launch::kCookieValue);
  std::string protocol_versions = "1";
  // Empty: the variable is left unset (the plug-in falls back to TMPDIR).
  std::string socket_dir;
  std::string socket_group;
  // Make a client certificate and ask for mutual TLS with it.
  bool tls = false;
  // Sent as the client certificate instead of the generated one's PEM
  // (tests of a host that sends garbage).
  std::optional<std::string> client_certificate_override;
  // PLUGIN_MULTIPLEX_GRPC; empty: unset.
  std::string multiplex;
  // Applied last, over everything above.
  EnvironmentChanges environment;
  absl::Duration handshake_timeout = absl::Seconds(10);
};

// Makes gRPC channels to a plug-in that has sent its handshake line.
class ChannelFactory {
 public:
  virtual ~ChannelFactory() = default;
  virtual absl::StatusOr<std::shared_ptr<grpc::Channel>> NewChannel(
      const launch::HandshakeLine& handshake,
      const std::shared_ptr<grpc::ChannelCredentials>& credentials,
      const grpc::ChannelArguments& arguments) = 0;
};

// One socket connection per channel, to the announced address.
std::unique_ptr<ChannelFactory> NewSocketChannelFactory();

// One socket connection for everything, made on the first channel: each
// channel is a stream of the multiplexed connection over it.
std::unique_ptr<ChannelFactory> NewMultiplexChannelFactory();

class PluginHost {
 public:
  // Starts the plug-in; nothing is read yet.
  static absl::StatusOr<std::unique_ptr<PluginHost>> Start(LaunchOptions options);

  // Reads the handshake line within the launch's time-out, checks it against
  // what was asked (a certificate under TLS) and makes the main channel.
  // Without a factory: multiplexed when the launch switched multiplexing on
  // and the plug-in announced it, else one socket connection per channel.
  absl::Status Connect(std::unique_ptr<ChannelFactory> factory = nullptr);

  // Valid after Connect succeeded.
  const launch::HandshakeLine& handshake() const { return handshake_; }
  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }
  // A further channel with the same credentials (a connection of its own
  // when the factory makes one per channel).
  absl::StatusOr<std::shared_ptr<grpc::Channel>> NewChannel();
  // The client's TLS material under mutual TLS: its own certificate and the
  // plug-in's as the one it trusts.
  const std::optional<pluginframework::TLSConfig>& client_tls() const { return client_tls_; }

  PluginProcess& process() { return *process_; }

  // How long Shutdown waits for the exit unless told otherwise.
  static constexpr absl::Duration kShutdownWait = absl::Seconds(10);
  // Asks the plug-in to stop (plugin.GRPCController/Shutdown; the call
  // itself may end with a connection error) and waits for its exit status.
  absl::StatusOr<int> Shutdown(absl::Duration timeout = kShutdownWait);

 private:
  PluginHost(LaunchOptions options, std::unique_ptr<PluginProcess> process,
             std::optional<pluginframework::Certificate> client_certificate);

  const LaunchOptions options_;
  const std::unique_ptr<PluginProcess> process_;
  const std::optional<pluginframework::Certificate> client_certificate_;
  std::unique_ptr<ChannelFactory> factory_;
  launch::HandshakeLine handshake_;
  std::optional<pluginframework::TLSConfig> client_tls_;
  std::shared_ptr<grpc::Channel> channel_;
};

}  // namespace corvane::pluginhost

#endif  // CORVANE_PKG_PLUGINHOST_HOST_H_
