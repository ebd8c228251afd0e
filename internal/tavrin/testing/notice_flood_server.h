// A loopback server that speaks PostgreSQL's startup protocol only far
// enough to let every login in and then talk without end: it declines TLS
// and GSS encryption, accepts the startup message with AuthenticationOk,
// sends NoticeResponse messages (the warnings a server may send at any
// time) of `notice_bytes` in all, and closes the connection. Serves one
// connection at a time; a client that stops reading holds it up for a few
// seconds at most. Stops when destroyed. For tests.
#ifndef CORVANE_INTERNAL_TAVRIN_TESTING_NOTICE_FLOOD_SERVER_H_
#define CORVANE_INTERNAL_TAVRIN_TESTING_NOTICE_FLOOD_SERVER_H_

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>

#include "absl/status/statusor.h"
#include "pkg/posix/unique_fd.h"

namespace corvane::tavrin::testing {

class NoticeFloodServer {
 public:
  static absl::StatusOr<std::unique_ptr<NoticeFloodServer>> Start(size_t notice_bytes);
  ~NoticeFloodServer();
  NoticeFloodServer(const NoticeFloodServer&) = delete;
  NoticeFloodServer& operator=(const NoticeFloodServer&) = delete;

  int port() const { return port_; }
  // Connections that were sent every notice. Thread-safe.
  int flooded() const { return flooded_.load(); }

 private:
  NoticeFloodServer(posix::UniqueFd listener, int port, size_t notice_bytes);
  void Serve();
  bool Flood(int fd);

  const posix::UniqueFd listener_;
  const int port_;
  const size_t notice_bytes_;
  std::atomic<bool> stop_{false};
  std::atomic<int> flooded_{0};
  std::thread thread_;
};

}  // namespace corvane::tavrin::testing

#endif  // CORVANE_INTERNAL_TAVRIN_TESTING_NOTICE_FLOOD_SERVER_H_
