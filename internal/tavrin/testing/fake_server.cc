/*
 * Listens on a loopback port and hands the clients it accepts, one after another on a background
 * thread, to a caller-supplied answer function, so a test can script what a PostgreSQL client
 * meets while connecting. The free functions are pieces for such an answer. The client speaks
 * first, so its startup packets are read before AskForPassword or another framed message is sent.
 */
#include "internal/tavrin/testing/fake_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <utility>

#include "absl/strings/str_cat.h"
#include "internal/tavrin/testing/testdb.h"

namespace corvane::tavrin::testing {

absl::StatusOr<std::unique_ptr<FakeServer>> FakeServer::Start(Answer answer,
                                                              absl::Duration client_timeout,
                                                              AfterAnswer after,
                                                              const std::string& address) {
  absl::StatusOr<std::pair<posix::UniqueFd, int>> listening = ListenOnLoopback(address);
  if (!listening.ok()) return listening.status();
  return std::unique_ptr<FakeServer>(new FakeServer(std::move(listening->first), listening->second,
                                                    std::move(answer), client_timeout, after));
}

// The thread runs Serve as soon as it is constructed, and Serve uses the other members. Members
// are initialised in the order the class declares them, not the order written here, so thread_ has
// to be declared after them.
FakeServer::FakeServer(posix::UniqueFd listener, int port, Answer answer,
                       absl::Duration client_timeout, AfterAnswer after)
    : listener_(std::move(listener)),
      port_(port),
      answer_(std::move(answer)),
      client_timeout_(client_timeout),
      after_(after),
      thread_([this] { Serve(); }) {}

// Serve looks at stop_ between clients and wakes from poll every 50 milliseconds, so the join
// waits that long, or until the answer in progress returns.
FakeServer::~FakeServer() {
  stop_ = true;
  thread_.join();
}

void FakeServer::Serve() {
  const timeval timeout = absl::ToTimeval(client_timeout_);
  while (!stop_) {
    pollfd p{listener_.get(), POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    posix::UniqueFd client(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client.valid()) continue;
    // The timeouts bound a single recv or send, not the whole answer; a zero timeout means no
    // bound.
    setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    setsockopt(client.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    if (answer_(client.get())) ++answered_;
    if (after_ == AfterAnswer::kKeepOpen) clients_.push_back(std::move(client));
  }
}

bool ReadFully(int fd, char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = recv(fd, data, size, 0);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// MSG_NOSIGNAL makes a send to a closed peer return an error; without it SIGPIPE would end the
// test process.
bool WriteFully(int fd, absl::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The casts to unsigned char prevent sign extension: a byte 0xFF in a signed char would otherwise
// widen to 0xFFFFFFFF.
uint32_t ReadUint32(const char* data) {
  return (uint32_t{static_cast<unsigned char>(data[0])} << 24) |
         (uint32_t{static_cast<unsigned char>(data[1])} << 16) |
         (uint32_t{static_cast<unsigned char>(data[2])} << 8) |
         uint32_t{static_cast<unsigned char>(data[3])};
}

void AppendUint32(std::string& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
}

// The length counts its own 4 bytes but not the type byte: a 4-byte body gives length 8 and 9
// bytes in all.
std::string Message(char type, absl::string_view body) {
  std::string out(1, type);
  AppendUint32(out, static_cast<uint32_t>(body.size() + 4));
  absl::StrAppend(&out, body);
  return out;
}

Config FakeServerConfig(int port, const std::string& host) {
  return {.Host = host,
          .Port = port,
          .Database = "tavrin",
          .User = "corvane_sync",
          .Password = "secret",
          .SSLMode = "prefer",
          .UserID = 1};
}

bool ReadStartup(int fd) { return ReadStartupCode(fd).has_value(); }

bool ReadMessage(int fd, char* type) {
  char header[5];
  if (!ReadFully(fd, header, sizeof(header))) return false;
  const uint32_t length = ReadUint32(header + 1);
  // The lower bound keeps length - 4 from wrapping around, the upper one keeps the allocation to
  // about 1 MiB.
  if (length < 4 || length > (1u << 20)) return false;
  std::string body(length - 4, '\0');
  *type = header[0];
  return ReadFully(fd, body.data(), body.size());
}

bool AskForPassword(int fd) {
  std::string cleartext;
  AppendUint32(cleartext, 3);  // AuthenticationCleartextPassword
  char type;
  return WriteFully(fd, Message('R', cleartext)) && ReadMessage(fd, &type) && type == 'p';
}

// Startup packets have no type byte. With SSLMode prefer, libpq may first send an 8-byte
// encryption request; the answer N declines it, and the loop reads the next packet on the same
// connection until a real startup code arrives.
std::optional<uint32_t> ReadStartupCode(int fd) {
  constexpr uint32_t kSSLRequest = 80877103, kGSSENCRequest = 80877104;
  for (;;) {
    char header[8];
    if (!ReadFully(fd, header, sizeof(header))) return std::nullopt;
    const uint32_t length = ReadUint32(header), code = ReadUint32(header + 4);
    if (length < 8 || length > 10000) return std::nullopt;
    std::string rest(length - 8, '\0');
    if (!ReadFully(fd, rest.data(), rest.size())) return std::nullopt;
    if (code != kSSLRequest && code != kGSSENCRequest) return code;
    if (!WriteFully(fd, "N")) return std::nullopt;
  }
}

}  // namespace corvane::tavrin::testing
