#include "internal/tavrin/testing/notice_flood_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "internal/tavrin/testing/testdb.h"
#include "pkg/errors/errors.h"

namespace corvane::tavrin::testing {
namespace {

constexpr uint32_t kSSLRequestCode = 80877103;
constexpr uint32_t kGSSENCRequestCode = 80877104;

uint32_t BigEndianAt(const std::string& data, size_t at) {
  uint32_t value;
  std::memcpy(&value, data.data() + at, sizeof(value));
  return ntohl(value);
}

std::string BackendMessage(char type, absl::string_view body) {
  const uint32_t length = htonl(static_cast<uint32_t>(body.size() + 4));
  return absl::StrCat(absl::string_view(&type, 1),
                      absl::string_view(reinterpret_cast<const char*>(&length), 4), body);
}

// `size` bytes read in full; false at the end of the stream or a time-out.
bool Receive(int fd, std::string& out, size_t size) {
  out.resize(size);
  for (size_t got = 0; got < size;) {
    const ssize_t n = recv(fd, out.data() + got, size - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

bool Send(int fd, absl::string_view data) {
  for (ssize_t n; !data.empty(); data.remove_prefix(static_cast<size_t>(n))) {
    n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
  }
  return true;
}

}  // namespace

absl::StatusOr<std::unique_ptr<NoticeFloodServer>> NoticeFloodServer::Start(size_t notice_bytes) {
  absl::StatusOr<std::pair<posix::UniqueFd, int>> listening = ListenOnLoopback();
  if (!listening.ok()) return listening.status();
  return std::unique_ptr<NoticeFloodServer>(
      new NoticeFloodServer(std::move(listening->first), listening->second, notice_bytes));
}

NoticeFloodServer::NoticeFloodServer(posix::UniqueFd listener, int port,
                                     size_t notice_bytes)
    : listener_(std::move(listener)), port_(port), notice_bytes_(notice_bytes),
      thread_([this] { Serve(); }) {}

NoticeFloodServer::~NoticeFloodServer() {
  stop_ = true;
  thread_.join();
}

void NoticeFloodServer::Serve() {
  while (!stop_) {
    pollfd p{listener_.get(), POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    posix::UniqueFd client(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client.valid()) continue;
    const timeval timeout{.tv_sec = 3, .tv_usec = 0};
    setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    setsockopt(client.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    if (Flood(client.get())) ++flooded_;
  }
}

bool NoticeFloodServer::Flood(int fd) {
  std::string packet;
  for (;;) {
    if (!Receive(fd, packet, 8)) return false;
    const uint32_t length = BigEndianAt(packet, 0);
    const uint32_t code = BigEndianAt(packet, 4);
    if (length < 8 || length > 10000 || !Receive(fd, packet, length - 8)) return false;
    if (code != kSSLRequestCode && code != kGSSENCRequestCode) break;
    if (!Send(fd, "N")) return false;
  }
  if (!Send(fd, BackendMessage('R', std::string(4, '\0')))) return false;
  // Severity, code and a text of a kilobyte: what a chatty server's
  // warnings look like, a few hundred to the flood.
  const std::string notice = BackendMessage(
      'N', absl::StrCat("SWARNING", std::string(1, '\0'), "C01000", std::string(1, '\0'), "M",
                        std::string(1000, 'w'), std::string(2, '\0')));
  for (size_t sent = 0; sent < notice_bytes_; sent += notice.size()) {
    if (!Send(fd, notice)) return false;
  }
  return true;
}

}  // namespace corvane::tavrin::testing
