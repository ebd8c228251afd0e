// Tests: a loopback server that stands in for a broken or hostile database.
// It speaks only as much of PostgreSQL's protocol as its answer does: each
// connection, in turn on the one serving thread, goes to the answer, which
// talks to the client over the descriptor with the helpers below. A client
// that stops reading or writing holds the server up for `client_timeout` at
// most. After the answer a connection is closed, or kept open until the
// server is destroyed, so that the client never sees it end. Stops when
// destroyed.
#ifndef CORVANE_INTERNAL_TAVRIN_TESTING_FAKE_SERVER_H_
#define CORVANE_INTERNAL_TAVRIN_TESTING_FAKE_SERVER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "internal/tavrin/config.h"
#include "pkg/posix/unique_fd.h"

namespace corvane::tavrin::testing {

class FakeServer {
 public:
  // Talks to one client; whether it got as far as the answer meant to.
  using Answer = std::function<bool(int fd)>;
  enum class AfterAnswer { kClose, kKeepOpen };

  // Listens on `address` of the loopback range.
  static absl::StatusOr<std::unique_ptr<FakeServer>> Start(
      Answer answer, absl::Duration client_timeout, AfterAnswer after,
      const std::string& address = "127.0.0.1");
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int port() const { return port_; }
  // Connections the answer got through. Thread-safe.
  int answered() const { return answered_.load(); }

 private:
  FakeServer(posix::UniqueFd listener, int port, Answer answer, absl::Duration client_timeout,
             AfterAnswer after);
  void Serve();

  const posix::UniqueFd listener_;
  const int port_;
  const Answer answer_;
  const absl::Duration client_timeout_;
  const AfterAnswer after_;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::vector<posix::UniqueFd> clients_;  // the serving thread's
  std::thread thread_;
};

// The settings a client gives a fake server on `port` of `host`: any role
// and password do, and TLS is offered to be declined.
Config FakeServerConfig(int port, const std::string& host = "127.0.0.1");

// `size` bytes read in full; false at the end of the stream or a time-out.
bool ReadFully(int fd, char* data, size_t size);
bool WriteFully(int fd, absl::string_view data);
uint32_t ReadUint32(const char* data);  // big-endian
void AppendUint32(std::string& out, uint32_t value);
// A backend message: its type byte, length and body.
std::string Message(char type, absl::string_view body);
// Reads startup packets, declining TLS and GSS encryption, up to the startup
// message itself; false when the client left or sent nonsense.
bool ReadStartup(int fd);
// The same, giving the protocol code of the packet that ended the exchange:
// kStartupProtocol for a startup message, kCancelRequestCode for a request
// to cancel another connection's statement.
inline constexpr uint32_t kStartupProtocol = 196608;  // 3.0
inline constexpr uint32_t kCancelRequestCode = 80877102;
std::optional<uint32_t> ReadStartupCode(int fd);
// Reads one frontend message whole; gives its type (the body is not needed).
bool ReadMessage(int fd, char* type);
// Asks for the password in clear text and reads the answer, whatever it is:
// the login of a server that stands in for one that checks passwords (the
// plug-in refuses a server that lets it in without asking).
bool AskForPassword(int fd);

}  // namespace corvane::tavrin::testing

#endif  // CORVANE_INTERNAL_TAVRIN_TESTING_FAKE_SERVER_H_
