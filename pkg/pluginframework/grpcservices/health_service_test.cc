/*
 * Checks the health service from the client's side: the unary answers, the order of statuses on a
 * watch stream and the ways such a stream can end. Each test gets a fresh service, server and stub
 * from the fixture, changes statuses directly on the service object and reads the effect through
 * the stub. Reading the first status of a watch also proves that the stream is registered, which
 * the tests rely on before they change anything.
 */
#include "pkg/pluginframework/grpcservices/health_service.h"

#include <chrono>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace corvane::pluginframework {
namespace {

using grpc::health::v1::Health;
using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// A server with the health service as the framework sets it up: the whole
// server and "plugin" SERVING. Clients talk to it over an in-process channel.
class HealthServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    health_.SetServingStatus("plugin", HealthCheckResponse::SERVING);
    grpc::ServerBuilder builder;
    builder.RegisterService(&health_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    stub_ = Health::NewStub(server_->InProcessChannel(grpc::ChannelArguments()));
  }

  void TearDown() override {
    // The deadline bounds the wait: calls still open after ten seconds are cancelled. Tests that
    // stop the server themselves reset the pointer, which skips this.
    if (server_) server_->Shutdown(Soon());
  }

  static std::chrono::system_clock::time_point Soon() {
    return std::chrono::system_clock::now() + std::chrono::seconds(10);
  }

  // A watch call that gives up after a while instead of hanging the test.
  struct Watch {
    // Declared before the reader and so destroyed after it, since a gRPC call needs its context
    // for as long as it exists.
    grpc::ClientContext context;
    std::unique_ptr<grpc::ClientReader<HealthCheckResponse>> reader;

    // Blocks until a message arrives. UNKNOWN means that the stream ended or its deadline passed;
    // no test sets that status, so it cannot be mistaken for an update.
    HealthCheckResponse::ServingStatus Next() {
      HealthCheckResponse response;
      if (!reader->Read(&response)) return HealthCheckResponse::UNKNOWN;
      return response.status();
    }
  };
  std::unique_ptr<Watch> StartWatch(const std::string& service) {
    auto watch = std::make_unique<Watch>();
    watch->context.set_deadline(Soon());
    HealthCheckRequest request;
    request.set_service(service);
    watch->reader = stub_->Watch(&watch->context, request);
    return watch;
  }

  // Declared before server_ so that it is destroyed after it; the server holds a plain pointer to
  // the service.
  HealthService health_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<Health::Stub> stub_;
};

TEST_F(HealthServiceTest, CheckAnswersKnownNamesAndRefusesOthers) {
  struct Case {
    std::string service;
    grpc::StatusCode code;
    HealthCheckResponse::ServingStatus status;
  };
  // A failed call leaves the client's response at its default, which is why the unknown name is
  // paired with UNKNOWN, the enum's zero value.
  for (const Case& c : {
           Case{"", grpc::StatusCode::OK, HealthCheckResponse::SERVING},
           Case{"plugin", grpc::StatusCode::OK, HealthCheckResponse::SERVING},
           Case{"nope", grpc::StatusCode::NOT_FOUND, HealthCheckResponse::UNKNOWN},
       }) {
    grpc::ClientContext context;
    HealthCheckRequest request;
    request.set_service(c.service);
    HealthCheckResponse response;
    grpc::Status status = stub_->Check(&context, request, &response);
    EXPECT_EQ(status.error_code(), c.code) << c.service;
    EXPECT_EQ(response.status(), c.status) << c.service;
  }
}

TEST_F(HealthServiceTest, ListHoldsEveryName) {
  grpc::ClientContext context;
  grpc::health::v1::HealthListResponse response;
  ASSERT_TRUE(stub_->List(&context, {}, &response).ok());
  // Copied into a plain map of numbers so that one matcher can compare the whole table and also
  // catch names that should not be there.
  std::map<std::string, int> statuses;
  for (const auto& [name, status] : response.statuses()) {
    statuses[name] = status.status();
  }
  EXPECT_THAT(statuses, UnorderedElementsAre(Pair("", HealthCheckResponse::SERVING),
                                             Pair("plugin", HealthCheckResponse::SERVING)));
}

TEST_F(HealthServiceTest, WatchSendsCurrentStatusThenChanges) {
  auto watch = StartWatch("plugin");
  EXPECT_EQ(watch->Next(), HealthCheckResponse::SERVING);
  health_.SetServingStatus("plugin", HealthCheckResponse::SERVING);  // no change
  health_.SetServingStatus("other", HealthCheckResponse::NOT_SERVING);
  health_.SetServingStatus("plugin", HealthCheckResponse::NOT_SERVING);
  // Read before the next change is made: two changes in quick succession may be merged into the
  // later one, and NOT_SERVING would then never arrive.
  EXPECT_EQ(watch->Next(), HealthCheckResponse::NOT_SERVING);
  health_.SetServingStatus("plugin", HealthCheckResponse::SERVING);
  EXPECT_EQ(watch->Next(), HealthCheckResponse::SERVING);
}

TEST_F(HealthServiceTest, WatchOfUnknownNameWaitsForIt) {
  auto watch = StartWatch("later");
  EXPECT_EQ(watch->Next(), HealthCheckResponse::SERVICE_UNKNOWN);
  // This call adds the name to the table, and the watcher opened earlier must hear of it on the
  // same stream.
  health_.SetServingStatus("later", HealthCheckResponse::SERVING);
  EXPECT_EQ(watch->Next(), HealthCheckResponse::SERVING);
}

TEST_F(HealthServiceTest, CancelledWatchEnds) {
  auto watch = StartWatch("plugin");
  EXPECT_EQ(watch->Next(), HealthCheckResponse::SERVING);
  watch->context.TryCancel();
  HealthCheckResponse response;
  // The failed read shows that the stream has ended; Finish may then be called for the final
  // status.
  EXPECT_FALSE(watch->reader->Read(&response));
  EXPECT_EQ(watch->reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  // The service forgot the watcher: later changes reach nobody and break
  // nothing.
  health_.SetServingStatus("plugin", HealthCheckResponse::NOT_SERVING);
}

TEST_F(HealthServiceTest, ShutdownEndsWatchesSoServerStopsWithoutDeadline) {
  auto watch = StartWatch("plugin");
  EXPECT_EQ(watch->Next(), HealthCheckResponse::SERVING);
  // Queues NOT_SERVING and then an OK finish, so the client reads one last status, then the end of
  // the stream.
  health_.Shutdown();
  EXPECT_EQ(watch->Next(), HealthCheckResponse::NOT_SERVING);
  HealthCheckResponse response;
  EXPECT_FALSE(watch->reader->Read(&response));
  EXPECT_TRUE(watch->reader->Finish().ok());

  // Changes after shutdown are ignored.
  health_.SetServingStatus("plugin", HealthCheckResponse::SERVING);
  grpc::ClientContext context;
  HealthCheckRequest request;
  request.set_service("plugin");
  // The name stays in the table after shutdown, so the call itself succeeds and carries
  // NOT_SERVING instead of failing with NOT_FOUND.
  ASSERT_TRUE(stub_->Check(&context, request, &response).ok());
  EXPECT_EQ(response.status(), HealthCheckResponse::NOT_SERVING);

  server_->Shutdown();  // would wait for ever on an open watch
  server_.reset();
}

TEST_F(HealthServiceTest, ServerShutdownCancelsOpenWatch) {
  auto watch = StartWatch("plugin");
  EXPECT_EQ(watch->Next(), HealthCheckResponse::SERVING);
  // A deadline of now makes gRPC cancel the open watch at once. The watcher's OnCancel then
  // finishes the stream, without which the server could not complete its shutdown.
  server_->Shutdown(std::chrono::system_clock::now());
  server_.reset();
  HealthCheckResponse response;
  EXPECT_FALSE(watch->reader->Read(&response));
  // Only a failure is required here; the exact code is left open.
  EXPECT_FALSE(watch->reader->Finish().ok());
}

}  // namespace
}  // namespace corvane::pluginframework
