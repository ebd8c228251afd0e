// Test support: a loopback TCP link to a database server that stalls part
// way through what the server sends, as a lossy or congested network does
// to a long answer: each connection made to it is passed on to the server,
// and of what the server sends back the first `budget` bytes are passed on
// at once, the rest held back for as long as the connection lasts. What the
// client sends always goes through.
//
// One thread of its own relays every connection; destroying the link closes
// them all and joins it. Thread-safe.
#ifndef CORVANE_INTERNAL_PROVIDER_TESTING_STALLING_LINK_H_
#define CORVANE_INTERNAL_PROVIDER_TESTING_STALLING_LINK_H_

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

#include "absl/status/statusor.h"
#include "pkg/posix/unique_fd.h"

namespace corvane::provider::testing {

class StallingLink {
 public:
  // Relays to the IPv4 address `host` and `port`.
  static absl::StatusOr<std::unique_ptr<StallingLink>> Start(const std::string& host, int port,
                                                             size_t budget);
  ~StallingLink();
  StallingLink(const StallingLink&) = delete;
  StallingLink& operator=(const StallingLink&) = delete;

  // The loopback port to connect to.
  int port() const { return port_; }

 private:
  StallingLink(posix::UniqueFd listener, int port, std::string host, int target_port,
               size_t budget);
  void Relay();

  const posix::UniqueFd listener_;
  const int port_;
  const std::string host_;
  const int target_port_;
  const size_t budget_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace corvane::provider::testing

#endif  // CORVANE_INTERNAL_PROVIDER_TESTING_STALLING_LINK_H_
