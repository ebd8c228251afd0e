#include "pkg/pluginframework/tls_sink.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/server_builder.h>

#include "absl/strings/str_cat.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "gtest/gtest.h"
#include "pkg/pluginframework/grpcservices/health_service.h"
#include "pkg/pluginframework/mux/testing/capturing_logger.h"
#include "pkg/pluginframework/tls/tls_config.h"
#include "pkg/posix/thread.h"
#include "pkg/posix/unix_socket.h"
#include "pkg/posix/wait.h"

namespace corvane::pluginframework {
namespace {

using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

// A gRPC server with the health service and no port of its own, for a
// sink to feed.
class SinkTest : public ::testing::Test {
 protected:
  void StartServer() {
    health_.SetServingStatus("", HealthCheckResponse::SERVING);
    grpc::ServerBuilder builder;
    builder.RegisterService(&health_);
    server_ = builder.BuildAndStart();
  }

  HealthService health_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<mux::testing::CapturingLogger> logger_ =
      std::make_shared<mux::testing::CapturingLogger>();
};

// A TLS sink in front of a gRPC server with the health service, fed from a
// Unix socket in a directory of its own, as serving feeds it.
class TLSSinkTest : public SinkTest {
 protected:
  void SetUp() override {
    // As serving does: a peer that goes away makes writes fail instead.
    std::signal(SIGPIPE, SIG_IGN);
    char directory[] = "/tmp/corvane-sink-XXXXXX";
    ASSERT_NE(::mkdtemp(directory), nullptr);
    directory_ = directory;
    path_ = directory_ + "/s";
    absl::StatusOr<posix::UniqueFd> listener = posix::ListenUnix(path_);
    ASSERT_TRUE(listener.ok()) << listener.status();
    listener_ = *std::move(listener);

    absl::StatusOr<Certificate> server_identity = GenerateCertificate();
    absl::StatusOr<Certificate> host_identity = GenerateCertificate();
    ASSERT_TRUE(server_identity.ok() && host_identity.ok());
    host_ = {.identity = *host_identity, .trusted_pem = server_identity->certificate_pem};
    absl::StatusOr<SSLContextPtr> context = ServerContext(
        {.identity = *server_identity, .trusted_pem = host_identity->certificate_pem});
    ASSERT_TRUE(context.ok()) << context.status();

    StartServer();
    ASSERT_NE(server_, nullptr);
    sink_ = NewTLSSink(*server_, *std::move(context), {.logger = logger_});
    acceptor_ = std::thread([this] {
      for (;;) {
        posix::UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection.valid()) return;  // shut down by TearDown
        sink_->Deliver(std::move(connection));
      }
    });
  }

  void TearDown() override {
    posix::FailThreadStartsForTesting(nullptr);
    if (listener_.valid()) ::shutdown(listener_.get(), SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    if (sink_ != nullptr) sink_->Close();
    if (server_ != nullptr) server_->Shutdown(std::chrono::system_clock::now());
    ::unlink(path_.c_str());
    ::rmdir(directory_.c_str());
  }

  // A health check over a connection of its own.
  grpc::Status CheckHealth() {
    grpc::ChannelArguments arguments = TLSChannelArguments();
    arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto stub = grpc::health::v1::Health::NewStub(grpc::CreateCustomChannel(
        absl::StrCat("unix:", path_), ChannelCredentials(host_), arguments));
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    HealthCheckRequest request;
    HealthCheckResponse response;
    return stub->Check(&context, request, &response);
  }

  std::string directory_;
  std::string path_;
  posix::UniqueFd listener_;
  TLSConfig host_;
  std::unique_ptr<ConnectionSink> sink_;
  std::thread acceptor_;
};

// A connection whose thread cannot be started is refused alone: the next
// one is served.
TEST_F(TLSSinkTest, AConnectionWithoutAThreadIsRefusedAndServingGoesOn) {
  posix::FailThreadStartsForTesting(
      [](absl::string_view what) { return what == "TLS connection"; });
  EXPECT_FALSE(CheckHealth().ok());
  EXPECT_GE(logger_->Count("cannot start a thread"), 1) << logger_->Joined();

  posix::FailThreadStartsForTesting(nullptr);
  const grpc::Status served = CheckHealth();
  EXPECT_TRUE(served.ok()) << served.error_message();
}

// The plain sink: connections handed to gRPC and watched for their end.
class DirectSinkTest : public SinkTest {
 protected:
  void SetUp() override {
    StartServer();
    ASSERT_NE(server_, nullptr);
    absl::StatusOr<std::unique_ptr<ConnectionSink>> sink =
        NewDirectSink(*server_, {.logger = logger_});
    ASSERT_TRUE(sink.ok()) << sink.status();
    sink_ = *std::move(sink);
  }

  void TearDown() override {
    posix::FailWaitsForTesting(nullptr);
    if (sink_ != nullptr) sink_->Close();
    if (server_ != nullptr) server_->Shutdown(std::chrono::system_clock::now());
  }

  // Delivers one end of a new socket pair and returns the other.
  posix::UniqueFd Connect(std::atomic<ino_t>* delivered_inode = nullptr) {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    struct stat delivered {};
    EXPECT_EQ(::fstat(pair[0], &delivered), 0);
    if (delivered_inode != nullptr) *delivered_inode = delivered.st_ino;
    sink_->Deliver(posix::UniqueFd(pair[0]));
    return posix::UniqueFd(pair[1]);
  }

  static grpc::Status CheckHealth(grpc::health::v1::Health::Stub& stub) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    HealthCheckRequest request;
    HealthCheckResponse response;
    return stub.Check(&context, request, &response);
  }

  std::unique_ptr<ConnectionSink> sink_;
  // The inode of a connection the test makes unwatchable. A member, not a
  // local of the test body: the watcher can call the failing wait hook
  // after the body has returned, until TearDown removes the hook.
  std::atomic<ino_t> unwatchable_{0};
};

// A connection that cannot be watched is ended, and only that one: the
// others go on being served, and so do new ones.
TEST_F(DirectSinkTest, AConnectionThatCannotBeWatchedEndsAndServingGoesOn) {
  auto served = grpc::health::v1::Health::NewStub(
      grpc::CreateInsecureChannelFromFd("served", Connect().release()));
  ASSERT_TRUE(CheckHealth(*served).ok());

  posix::FailWaitsForTesting([this](absl::Span<const pollfd> fds) {
    for (const pollfd& p : fds) {
      struct stat st {};
      if (::fstat(p.fd, &st) == 0 && st.st_ino == unwatchable_.load()) return EINVAL;
    }
    return 0;
  });
  const posix::UniqueFd ended = Connect(&unwatchable_);
  // What the server sent first (its settings), then the end.
  const absl::Time deadline = absl::Now() + absl::Seconds(10);
  ssize_t n = 1;
  while (n > 0) {
    pollfd p{ended.get(), POLLIN, 0};
    absl::StatusOr<posix::WaitResult> waited = posix::Wait(absl::MakeSpan(&p, 1), deadline);
    ASSERT_TRUE(waited.ok() && !waited->timed_out) << "the connection was not ended";
    char bytes[512];
    n = ::recv(ended.get(), bytes, sizeof(bytes), MSG_DONTWAIT);
  }
  EXPECT_EQ(n, 0);
  EXPECT_GE(logger_->Count("cannot watch connections"), 1) << logger_->Joined();

  EXPECT_TRUE(CheckHealth(*served).ok());
  auto newcomer = grpc::health::v1::Health::NewStub(
      grpc::CreateInsecureChannelFromFd("newcomer", Connect().release()));
  EXPECT_TRUE(CheckHealth(*newcomer).ok());
}

}  // namespace
}  // namespace corvane::pluginframework
