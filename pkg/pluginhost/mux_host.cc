/*
 * Lets gRPC channels reach a plug-in through streams of one connection, by way of a private Unix
 * socket. Start makes the directory, the listener, the session and the accepting thread; channels
 * then dial target(), and AcceptLoop pairs each accepted connection with a newly opened stream and
 * leaves the copying to bridges_. Close ends the session, wakes the thread through wake_ and joins
 * it before the socket's files are removed.
 */
#include "pkg/pluginhost/mux_host.h"

#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <grpcpp/create_channel.h>

#include "absl/cleanup/cleanup.h"
#include "pkg/errors/errors.h"
#include "pkg/posix/accept.h"
#include "pkg/posix/thread.h"
#include "pkg/posix/unix_socket.h"

namespace corvane::pluginhost {
namespace {

using pluginframework::mux::Role;
using pluginframework::mux::Session;
using pluginframework::mux::Stream;
using posix::UniqueFd;

// An empty TMPDIR counts as unset; otherwise the private directory would be made directly under
// the root.
std::string DefaultParent() {
  const char* tmp = ::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

}  // namespace

absl::StatusOr<std::unique_ptr<HostSession>> HostSession::Start(UniqueFd conn, Options options) {
  std::string parent = options.socket_parent.empty() ? DefaultParent() : options.socket_parent;
  std::string directory = parent + "/corvane-mux-XXXXXX";
  // mkdtemp replaces the six X's in place, so directory holds the real name afterwards and the
  // socket path can be built from it.
  if (::mkdtemp(directory.data()) == nullptr) {
    return errors::FromErrno(errno, "make a private directory in " + parent);
  }
  std::string path = directory + "/mux.sock";
  // Undoes the directory on the early returns below. The socket file goes first because rmdir
  // removes only an empty directory.
  absl::Cleanup remove_directory = [&] {
    ::unlink(path.c_str());
    ::rmdir(directory.c_str());
  };
  absl::StatusOr<UniqueFd> listener = posix::ListenUnix(path);
  if (!listener.ok()) return listener.status();
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  if (!wake.valid()) return errors::FromErrno(errno, "eventfd");
  absl::StatusOr<std::unique_ptr<Session>> session =
      Session::Start(std::move(conn), Role::kConnecting, options.session);
  if (!session.ok()) return session.status();
  // From here on the host's Close removes the files. The cancel has to precede the moves below,
  // since the cleanup refers to the two strings by reference.
  std::move(remove_directory).Cancel();
  std::unique_ptr<HostSession> host(new HostSession(*std::move(session), std::move(directory),
                                                    std::move(path), *std::move(listener),
                                                    std::move(wake)));
  // The raw pointer stays valid for the thread's whole life, because the destructor runs Close,
  // which joins the thread before any member is destroyed.
  absl::StatusOr<std::thread> acceptor = posix::StartThread(
      "multiplexed connection's acceptor", [raw = host.get()] { raw->AcceptLoop(); });
  if (!acceptor.ok()) return acceptor.status();  // Close finds no thread to join
  host->acceptor_ = *std::move(acceptor);
  return host;
}

HostSession::HostSession(std::unique_ptr<Session> session, std::string directory,
                         std::string socket_path, UniqueFd listener, UniqueFd wake)
    : session_(std::move(session)),
      directory_(std::move(directory)),
      socket_path_(std::move(socket_path)),
      listener_(std::move(listener)),
      wake_(std::move(wake)) {}

HostSession::~HostSession() { Close(); }

std::shared_ptr<grpc::Channel> HostSession::NewChannel(
    const std::shared_ptr<grpc::ChannelCredentials>& credentials,
    const grpc::ChannelArguments& args) const {
  return grpc::CreateCustomChannel(target(), credentials, args);
}

absl::StatusOr<UniqueFd> HostSession::OpenSocket() {
  absl::StatusOr<std::shared_ptr<Stream>> stream = session_->Open();
  if (!stream.ok()) return stream.status();
  return bridges_.Attach(*std::move(stream));
}

void HostSession::AcceptLoop() {
  const std::string what = "accept unix " + socket_path_;
  for (;;) {
    absl::StatusOr<UniqueFd> conn = posix::AcceptUnlessWoken(listener_.get(), wake_.get(), what);
    if (!conn.ok()) {
      // Nothing will accept again: closing the socket refuses the channels'
      // new connections instead of leaving them queued unanswered. Streams
      // already bridged go on.
      listener_.reset();
      return;
    }
    if (!conn->valid()) return;  // closed
    absl::StatusOr<std::shared_ptr<Stream>> stream = session_->Open();
    // Going round the loop destroys conn, which closes it. A single failed stream does not stop
    // later connections from being accepted.
    if (!stream.ok()) continue;  // the channel sees its connection close
    // A bridge that cannot be made resets its stream and closes `conn`.
    (void)bridges_.Attach(*std::move(stream), *std::move(conn));
  }
}

void HostSession::Close() {
  // A second caller blocks until the first has finished, so the clean-up is complete whenever
  // Close returns.
  std::call_once(closed_, [this] {
    session_->Close();
    // The eventfd stays readable until it is read, so the wake-up is not lost if the loop is busy
    // with a connection and waits only later.
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    // Not joinable when Start could not create the thread and is discarding the half-made host.
    if (acceptor_.joinable()) acceptor_.join();
    ::unlink(socket_path_.c_str());
    ::rmdir(directory_.c_str());
  });
}

}  // namespace corvane::pluginhost
