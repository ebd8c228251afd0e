// A loopback server that speaks PostgreSQL's startup protocol only far
// enough to let every login in and then talk without end: it declines TLS
// and GSS encryption, accepts the startup message with AuthenticationOk,
// sends NoticeResponse messages (the warnings a server may send at any
// time) of `notice_bytes` in all, and closes the connection. Serves one
// connection at a time; a client that stops reading holds it up for a few
// seconds at most. Stops when destroyed. For tests.
#ifndef CORVANE_INTERNAL_TAVRIN_TESTING_NOTICE_FLOOD_SERVER_H_
#define CORVANE_INTERNAL_TAVRIN_TESTING_NOTICE_FLOOD_SERVER_H_

#include <cstddef>
#include <memory>

#include "absl/status/statusor.h"
#include "internal/tavrin/testing/fake_server.h"

namespace corvane::tavrin::testing {

class NoticeFloodServer {
 public:
  static absl::StatusOr<std::unique_ptr<NoticeFloodServer>> Start(size_t notice_bytes);

  int port() const { return server_->port(); }
  // Connections that were sent every notice. Thread-safe.
  int flooded() const { return server_->answered(); }

 private:
  explicit NoticeFloodServer(std::unique_ptr<FakeServer> server) : server_(std::move(server)) {}
  const std::unique_ptr<FakeServer> server_;
};

}  // namespace corvane::tavrin::testing

#endif  // CORVANE_INTERNAL_TAVRIN_TESTING_NOTICE_FLOOD_SERVER_H_
