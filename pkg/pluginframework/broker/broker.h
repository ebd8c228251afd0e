// The connection broker: the plug-in's end of the broker stream
// (plugin.GRPCBroker/StartStream), over which host and plug-in agree on
// further gRPC connections, each named by a broker id.
//
// The host opens the stream on the plug-in's main gRPC server. Each message
// the host sends is handed to one receive loop, which files it by broker id:
// knocks (multiplexed mode: the host is about to open a stream for an id)
// wait for an accept, everything else (connection info, acknowledgements)
// waits for a dial, and is forgotten after `pending_expiry` unless claimed.
// An entry holds at most one unclaimed message; later ones are dropped.
// Unclaimed messages are bounded whatever the host sends: one over 4 KiB
// is dropped, and beyond 64 the oldest gives way (see the .cc); drops are
// logged once per burst.
//
// The stream endpoint closes for good when the first StartStream call ends
// or Close() is called; from then on nothing is routed, queueing and taking
// fail with "broker closed", and a newly opened stream ends with success at
// its first message.
//
// Ownership: the framework owns the broker; it must outlive the gRPC server
// its service() is registered on. The multiplexer listener is borrowed.
//
// Thread-safe.
#ifndef CORVANE_PKG_PLUGINFRAMEWORK_BROKER_BROKER_H_
#define CORVANE_PKG_PLUGINFRAMEWORK_BROKER_BROKER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <grpcpp/impl/service_type.h>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "internal/plugin/grpc_broker.pb.h"
#include "pkg/pluginframework/logging/logger.h"

namespace corvane::pluginframework {

class Listener;

// TLS material for the broker's own connections: the main server's
// certificate and key, and the host's certificates as trusted roots
// (expected server name "localhost"). Kept for accepts and dials.
struct BrokerTLSConfig {
  std::string root_certs_pem;
  std::string cert_chain_pem;
  std::string private_key_pem;
};

struct BrokerOptions {
  std::shared_ptr<Logger> logger;
  // Absent when the host did not ask for mutual TLS.
  std::optional<BrokerTLSConfig> tls;
  // Where brokered listeners are created, and the group that owns them
  // (empty: the operating system's choice), as for the main socket.
  std::string socket_dir;
  std::string socket_group;
  // The multiplexer listener when multiplexing is on; borrowed, may be null.
  Listener* multiplexer = nullptr;
  // How long a message filed for a dial waits to be claimed.
  absl::Duration pending_expiry = absl::Seconds(5);
};

class GRPCBroker {
 public:
  explicit GRPCBroker(BrokerOptions options);
  // Closes the broker and waits for its threads.
  ~GRPCBroker();

  GRPCBroker(const GRPCBroker&) = delete;
  GRPCBroker& operator=(const GRPCBroker&) = delete;

  // The plugin.GRPCBroker service, to be registered on the main server.
  // Owned by the broker.
  grpc::Service* service();

  // Starts the receive loop. Called once, while the server is being built;
  // fails when its threads cannot be started.
  absl::Status Start();

  // Closes the stream endpoint and the broker: waiting queue and take
  // operations fail with "broker closed", the receive loop ends and its
  // threads are joined. Idempotent.
  void Close();

  // Operations for capability code (this program calls none of them).

  // The next broker id of this process: 1, 2, 3 and on.
  uint32_t NextId();

  // Sends `message` to the host on the broker stream: waits until a stream
  // takes it and returns the write's result, or "broker closed".
  absl::Status Send(const ::plugin::ConnInfo& message);

  // Claims the message the host sent for `id` on the dial side (connection
  // info or an acknowledgement), waiting up to `timeout` for one.
  absl::StatusOr<::plugin::ConnInfo> TakeConnInfo(uint32_t id, absl::Duration timeout);
  // Claims a knock the host sent for `id`, waiting up to `timeout`.
  absl::StatusOr<::plugin::ConnInfo> TakeKnock(uint32_t id, absl::Duration timeout);

 private:
  class Impl;
  class StreamService;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<StreamService> service_;
};

}  // namespace corvane::pluginframework

#endif  // CORVANE_PKG_PLUGINFRAMEWORK_BROKER_BROKER_H_
