// A loopback server that lets every login in and then never answers: it
// declines TLS and GSS encryption, answers the startup message with
// AuthenticationOk and ReadyForQuery, and reads nothing more, keeping the
// connection open until it is destroyed, as a server that stalls after the
// login (an overloaded one, one locked by a migration, a hostile one). A
// request to cancel a statement is taken and ignored (its connection is
// shut at once). Listens on any address of the loopback range, so that a
// test can stand in another machine. Stops when destroyed. For tests.
#ifndef CORVANE_INTERNAL_TAVRIN_TESTING_STALLED_SERVER_H_
#define CORVANE_INTERNAL_TAVRIN_TESTING_STALLED_SERVER_H_

#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "internal/tavrin/testing/fake_server.h"

namespace corvane::tavrin::testing {

class StalledServer {
 public:
  static absl::StatusOr<std::unique_ptr<StalledServer>> Start(
      const std::string& address = "127.0.0.1");

  int port() const { return server_->port(); }
  // Logins let in so far. Thread-safe.
  int logins() const { return server_->answered(); }

 private:
  explicit StalledServer(std::unique_ptr<FakeServer> server) : server_(std::move(server)) {}
  const std::unique_ptr<FakeServer> server_;
};

}  // namespace corvane::tavrin::testing

#endif  // CORVANE_INTERNAL_TAVRIN_TESTING_STALLED_SERVER_H_
