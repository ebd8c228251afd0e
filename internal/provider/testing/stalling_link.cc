/*
 * Relays TCP connections through one thread and stops reading a server's answer once its
 * connection has used up the budget. Start opens the listener and launches Relay, which polls the
 * listener and both ends of each connection, moves what is ready and then accepts at most one new
 * client per round. The budget is counted per connection, in the server's direction only. The
 * destructor sets stop_ and joins the thread, which checks the flag between rounds.
 */
#include "internal/provider/testing/stalling_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <list>
#include <utility>
#include <vector>

#include "internal/tavrin/testing/testdb.h"
#include "pkg/errors/errors.h"
#include "pkg/posix/fd_io.h"

namespace corvane::provider::testing {
namespace {

// Owns both sockets, so erasing an entry closes the two sides together.
struct Connection {
  posix::UniqueFd client, server;
  size_t passed = 0;  // bytes of the server's passed on to the client
};

absl::StatusOr<posix::UniqueFd> Dial(const std::string& host, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    return errors::New("not an IPv4 address: " + host);
  }
  posix::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return errors::FromErrno(errno, "socket");
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    return errors::FromErrno(errno, "connect");
  }
  return fd;
}

// Moves what `from` has (at most `max` bytes) to `to`; false when either
// side has ended.
bool Pass(int from, int to, size_t max, size_t* passed) {
  char buffer[64 << 10];
  const ssize_t n = read(from, buffer, std::min(max, sizeof(buffer)));
  // Zero is the end of the stream. With `max` 0 the read also gives zero, so a hang-up reported on
  // a server past its budget drops the connection.
  if (n <= 0) return false;
  if (passed != nullptr) *passed += static_cast<size_t>(n);
  return posix::WriteAll(to, absl::string_view(buffer, static_cast<size_t>(n))).ok();
}

}  // namespace

absl::StatusOr<std::unique_ptr<StallingLink>> StallingLink::Start(const std::string& host, int port,
                                                                  size_t budget) {
  absl::StatusOr<std::pair<posix::UniqueFd, int>> listening = tavrin::testing::ListenOnLoopback();
  if (!listening.ok()) return listening.status();
  std::unique_ptr<StallingLink> link(
      new StallingLink(std::move(listening->first), listening->second, host, port, budget));
  // Started once the constructor has set every field that Relay reads. The raw pointer stays valid
  // because the destructor joins the thread.
  link->thread_ = std::thread([raw = link.get()] { raw->Relay(); });
  return link;
}

StallingLink::StallingLink(posix::UniqueFd listener, int port, std::string host, int target_port,
                           size_t budget)
    : listener_(std::move(listener)),
      port_(port),
      host_(std::move(host)),
      target_port_(target_port),
      budget_(budget) {}

StallingLink::~StallingLink() {
  stop_ = true;
  thread_.join();
}

void StallingLink::Relay() {
  std::list<Connection> connections;
  while (!stop_) {
    std::vector<pollfd> fds = {{listener_.get(), POLLIN, 0}};
    for (const Connection& c : connections) {
      fds.push_back({c.client.get(), POLLIN, 0});
      // Past its budget the server's side is not read: its answer waits.
      fds.push_back({c.server.get(), static_cast<short>(c.passed < budget_ ? POLLIN : 0), 0});
    }
    // The timeout of 20 ms lets an idle relay notice stop_.
    if (poll(fds.data(), fds.size(), 20) <= 0) continue;
    // Entry 0 is the listener; each connection then has two, client first. New connections are
    // appended only after this walk, so list and entries stay in step.
    size_t i = 1;
    for (auto c = connections.begin(); c != connections.end(); i += 2) {
      // With a budget of 1000 and 900 passed, 100 may still go through. The min keeps the unsigned
      // subtraction from wrapping.
      const size_t room = budget_ - std::min(c->passed, budget_);
      const bool open =
          (fds[i].revents == 0 || Pass(c->client.get(), c->server.get(), SIZE_MAX, nullptr)) &&
          (fds[i + 1].revents == 0 || Pass(c->server.get(), c->client.get(), room, &c->passed));
      c = open ? std::next(c) : connections.erase(c);
    }
    if (fds[0].revents & POLLIN) {
      posix::UniqueFd client(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      absl::StatusOr<posix::UniqueFd> server = Dial(host_, target_port_);
      // If either side failed, both sockets close at the end of this block and the client sees its
      // connection end.
      if (client.valid() && server.ok()) {
        connections.push_back({std::move(client), *std::move(server)});
      }
    }
  }
}

}  // namespace corvane::provider::testing
