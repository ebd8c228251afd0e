// The host's end of a multiplexed connection to a plug-in: a Session in the
// connecting role over the socket connection to the plug-in, and gRPC
// channels whose connections are streams of it.
//
// gRPC channels only dial addresses, and take descriptors only for plain
// connections. So the host end listens on a Unix socket in a private
// directory (mode 0700, removed on Close) and turns each connection made to
// it into a new stream, bridged byte for byte. A channel made with TLS
// credentials therefore runs TLS inside its stream unchanged; the target's
// default authority is "localhost", the name in the plug-in's certificate.
//
// Channels made with identical arguments share one connection (gRPC's
// subchannel pool); to get a stream per channel, set
// GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL in the arguments.
//
// Thread-safe. Close (or destruction) ends the session, which fails every
// channel's connection.
#ifndef CORVANE_PKG_PLUGINHOST_MUX_HOST_H_
#define CORVANE_PKG_PLUGINHOST_MUX_HOST_H_

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <grpcpp/channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "absl/status/statusor.h"
#include "pkg/pluginframework/mux/bridge.h"
#include "pkg/pluginframework/mux/session.h"
#include "pkg/posix/unique_fd.h"

namespace corvane::pluginhost {

class HostSession {
 public:
  struct Options {
    pluginframework::mux::Config session;
    // Where the private directory is made; empty: TMPDIR, else "/tmp".
    std::string socket_parent;
  };

  // Takes over `conn`, a connection to the plug-in's socket.
  static absl::StatusOr<std::unique_ptr<HostSession>> Start(posix::UniqueFd conn,
                                                            Options options = {});
  ~HostSession();
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;

  // A channel to the plug-in whose connection is a stream.
  std::shared_ptr<grpc::Channel> NewChannel(
      const std::shared_ptr<grpc::ChannelCredentials>& credentials,
      const grpc::ChannelArguments& args = {}) const;
  // "unix:<path of the private socket>".
  std::string target() const { return "unix:" + socket_path_; }

  // A new stream to the plug-in, as a socket the caller owns.
  absl::StatusOr<posix::UniqueFd> OpenSocket();

  pluginframework::mux::Session& session() { return *session_; }

  // Ends the session, stops listening and removes the private socket.
  // Idempotent.
  void Close();

 private:
  HostSession(std::unique_ptr<pluginframework::mux::Session> session, std::string directory,
              std::string socket_path, posix::UniqueFd listener, posix::UniqueFd wake);
  void AcceptLoop();

  const std::unique_ptr<pluginframework::mux::Session> session_;
  const std::string directory_;
  const std::string socket_path_;
  posix::UniqueFd listener_;    // the accept loop's alone once started
  const posix::UniqueFd wake_;  // eventfd: Close wakes the accept loop
  pluginframework::mux::Bridges bridges_;
  std::thread acceptor_;
  std::once_flag closed_;
};

}  // namespace corvane::pluginhost

#endif  // CORVANE_PKG_PLUGINHOST_MUX_HOST_H_
