/*
 * Runs real gRPC health checks through a HostSession against a multiplexing server in the same
 * process. MultiplexedServer takes streams from a MuxListener and hands their descriptors to a
 * gRPC server, counting them on the way, so the tests can compare streams with underlying
 * connections. One test covers normal sharing and Close; the other makes the host's accept wait
 * fail and checks that channels already connected carry on.
 */
#include "pkg/pluginhost/mux_host.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>

#include "grpc/health/v1/health.grpc.pb.h"
#include "gtest/gtest.h"
#include "pkg/pluginframework/mux/mux_listener.h"
#include "pkg/pluginframework/mux/testing/queue_listener.h"
#include "pkg/posix/wait.h"

namespace corvane::pluginframework::mux {
namespace {

using pluginhost::HostSession;
using testing::QueueListener;

class ServingHealth final : public grpc::health::v1::Health::Service {
  grpc::Status Check(grpc::ServerContext*, const grpc::health::v1::HealthCheckRequest*,
                     grpc::health::v1::HealthCheckResponse* response) override {
    response->set_status(grpc::health::v1::HealthCheckResponse::SERVING);
    return grpc::Status::OK;
  }
};

// A gRPC server fed by a multiplexer listener, as the plug-in serves.
class MultiplexedServer {
 public:
  explicit MultiplexedServer(std::unique_ptr<QueueListener> main) {
    // The raw pointer is taken before the move; listener_ owns the queue from then on, and main()
    // is valid as long as the listener keeps it.
    main_ = main.get();
    listener_ = MuxListener::Wrap(std::move(main), {}).value();
    grpc::ServerBuilder builder;
    builder.RegisterService(&health_);
    // No listening port is added, so the server's connections are the descriptors passed in by the
    // accept loop.
    server_ = builder.BuildAndStart();
    accept_loop_ = std::thread([this] {
      for (;;) {
        absl::StatusOr<posix::UniqueFd> conn = listener_->Accept();
        // The loop ends on the first failed Accept, which is how Close in the destructor stops the
        // thread.
        if (!conn.ok()) return;
        ++accepted_;
        // gRPC polls its descriptors and wants them non-blocking.
        int flags = ::fcntl(conn->get(), F_GETFL);
        ASSERT_EQ(::fcntl(conn->get(), F_SETFL, flags | O_NONBLOCK), 0);
        // release() gives the descriptor up to gRPC, which closes it; keeping ownership here would
        // close it twice.
        grpc::AddInsecureChannelFromFd(server_.get(), conn->release());
      }
    });
  }
  ~MultiplexedServer() {
    // A deadline of now cancels calls still running instead of waiting for them. Closing the
    // listener next makes Accept fail, and only then can the join return.
    server_->Shutdown(std::chrono::system_clock::now());
    listener_->Close();
    accept_loop_.join();
  }
  QueueListener& main() { return *main_; }
  int accepted() const { return accepted_; }

 private:
  QueueListener* main_;
  std::unique_ptr<MuxListener> listener_;
  ServingHealth health_;
  std::unique_ptr<grpc::Server> server_;
  std::thread accept_loop_;
  std::atomic<int> accepted_{0};
};

// The context does not ask to wait for readiness, so a refused connection fails the call early;
// the 10 seconds only bound a connection that hangs. A reply other than SERVING becomes an
// INTERNAL error, so callers need to look at the status alone.
grpc::Status CheckHealth(const std::shared_ptr<grpc::Channel>& channel) {
  auto stub = grpc::health::v1::Health::NewStub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  grpc::health::v1::HealthCheckRequest request;
  grpc::health::v1::HealthCheckResponse response;
  grpc::Status status = stub->Check(&context, request, &response);
  if (status.ok() && response.status() != grpc::health::v1::HealthCheckResponse::SERVING) {
    return grpc::Status(grpc::StatusCode::INTERNAL, "not serving");
  }
  return status;
}

TEST(HostSessionTest, CarriesGrpcChannelsAsStreams) {
  MultiplexedServer server(std::make_unique<QueueListener>());
  auto host = HostSession::Start(server.main().Connect());
  ASSERT_TRUE(host.ok()) << host.status();
  struct stat st;
  // Five characters are the length of "unix:". A target of "unix:/tmp/d/mux.sock" gives the path
  // "/tmp/d/mux.sock", and cutting at the last slash gives the directory "/tmp/d".
  std::string path = (*host)->target().substr(5);
  ASSERT_EQ(::stat(path.substr(0, path.rfind('/')).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto first = (*host)->NewChannel(grpc::InsecureChannelCredentials());
  EXPECT_TRUE(CheckHealth(first).ok());
  // A channel of its own subchannel pool gets a second stream.
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto second = (*host)->NewChannel(grpc::InsecureChannelCredentials(), args);
  EXPECT_TRUE(CheckHealth(second).ok());
  // The first channel is used again after the second has connected; it should keep its stream, so
  // the count below stays at 2.
  EXPECT_TRUE(CheckHealth(first).ok());
  EXPECT_EQ(server.accepted(), 2);
  // Two streams, yet a single connection on the underlying listener: this is what shows the
  // multiplexing.
  EXPECT_EQ(server.main().accepted(), 1);

  (*host)->Close();
  EXPECT_NE(::stat(path.c_str(), &st), 0);  // private socket removed
  EXPECT_FALSE(CheckHealth(first).ok());
}

// Tells a listening socket from a connected one. A descriptor that cannot be queried, such as one
// that is not a socket, counts as not listening.
bool IsListening(int fd) {
  int listening = 0;
  socklen_t size = sizeof(listening);
  return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening != 0;
}

// When waiting for new connections fails, the private socket refuses them
// rather than leaving them queued unanswered, and the channels already
// carried go on.
TEST(HostSessionTest, FailedAcceptWaitRefusesNewChannelsOnly) {
  // The first wait for a connection goes on; every later one fails.
  std::atomic<int> waits{0};
  // The hook returns an errno to make a wait fail, or 0 to let it go on. Waits on anything but one
  // listening socket pass uncounted; of the others, number 1 gets 0 and number 2 gets ENOMEM,
  // which ends the host's accept loop after its first connection.
  posix::FailWaitsForTesting([&waits](absl::Span<const pollfd> fds) {
    if (fds.size() != 1 || !IsListening(fds[0].fd)) return 0;
    return ++waits > 1 ? ENOMEM : 0;
  });
  MultiplexedServer server(std::make_unique<QueueListener>());
  auto host = HostSession::Start(server.main().Connect());
  ASSERT_TRUE(host.ok()) << host.status();
  auto first = (*host)->NewChannel(grpc::InsecureChannelCredentials());
  const grpc::Status carried = CheckHealth(first);
  // With a pool of its own, the second channel cannot borrow the first one's live connection and
  // has to dial the private socket.
  grpc::ChannelArguments own_pool;
  own_pool.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto second = (*host)->NewChannel(grpc::InsecureChannelCredentials(), own_pool);
  const grpc::Status refused = CheckHealth(second);
  // Both results are recorded while the hook is active and judged after it is gone, so the last
  // health check runs without it.
  posix::FailWaitsForTesting(nullptr);

  EXPECT_TRUE(carried.ok()) << carried.error_message();
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNAVAILABLE) << refused.error_message();
  EXPECT_TRUE(CheckHealth(first).ok());
  // The refused channel never became a stream at the server.
  EXPECT_EQ(server.accepted(), 1);
}

}  // namespace
}  // namespace corvane::pluginframework::mux
