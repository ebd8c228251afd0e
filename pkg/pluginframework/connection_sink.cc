#include "pkg/pluginframework/connection_sink.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include <grpcpp/server_posix.h>

#include "absl/strings/str_cat.h"
#include "pkg/errors/errors.h"
#include "pkg/pluginframework/unix_listener.h"
#include "pkg/pluginframework/fd_io.h"

namespace corvane::pluginframework {
namespace {

class DirectSink final : public ConnectionSink {
 public:
  explicit DirectSink(grpc::Server& server) : server_(server) {}

  void Deliver(UniqueFd connection) override {
    // The server's event engine expects a non-blocking descriptor.
    int flags = ::fcntl(connection.get(), F_GETFL);
    if (flags < 0 || ::fcntl(connection.get(), F_SETFL, flags | O_NONBLOCK) < 0) return;
    grpc::AddInsecureChannelFromFd(&server_, connection.release());
  }

 private:
  grpc::Server& server_;
};

// Both ends of one bridged connection, shared by its two pump threads and
// closed when the last one finishes.
struct BridgeEnds {
  UniqueFd outer;
  UniqueFd inner;

  // Ends the bridge in both directions: wakes the other pump's read.
  void Hangup() {
    ::shutdown(outer.get(), SHUT_RDWR);
    ::shutdown(inner.get(), SHUT_RDWR);
  }
};

// Copies one direction until end of stream or an error on either side.
void Pump(std::shared_ptr<BridgeEnds> ends, int from, int to) {
  char buffer[32768];
  for (;;) {
    ssize_t n = ::read(from, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !WriteAll(to, absl::string_view(buffer, static_cast<size_t>(n))).ok()) break;
  }
  ends->Hangup();
}

class BridgeSink final : public ConnectionSink {
 public:
  explicit BridgeSink(const PrivateSocket& socket) : socket_(socket) {}

  void Deliver(UniqueFd connection) override {
    absl::StatusOr<UniqueFd> inner = DialUnix(socket_.path());
    // Dropping the connection tells the host; serving goes on.
    if (!inner.ok()) return;
    auto ends = std::make_shared<BridgeEnds>(
        BridgeEnds{std::move(connection), std::move(*inner)});
    std::thread(Pump, ends, ends->outer.get(), ends->inner.get()).detach();
    std::thread(Pump, ends, ends->inner.get(), ends->outer.get()).detach();
  }

 private:
  const PrivateSocket& socket_;
};

}  // namespace

std::unique_ptr<ConnectionSink> NewDirectSink(grpc::Server& server) {
  return std::make_unique<DirectSink>(server);
}

absl::StatusOr<std::unique_ptr<PrivateSocket>> PrivateSocket::Create(
    const std::string& parent_directory) {
  std::string directory = parent_directory;
  if (directory.empty() || directory.back() != '/') directory += '/';
  directory += "plugin-tls-XXXXXX";
  if (::mkdtemp(directory.data()) == nullptr) {
    return errors::FromErrno(errno, absl::StrCat("create private socket directory in ",
                                                 parent_directory));
  }
  std::string path = directory + "/grpc.sock";
  return std::unique_ptr<PrivateSocket>(new PrivateSocket(std::move(directory), std::move(path)));
}

PrivateSocket::~PrivateSocket() {
  ::unlink(path_.c_str());
  ::rmdir(directory_.c_str());
}

std::unique_ptr<ConnectionSink> NewBridgeSink(const PrivateSocket& socket) {
  return std::make_unique<BridgeSink>(socket);
}

}  // namespace corvane::pluginframework
