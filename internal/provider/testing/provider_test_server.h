// Test support: ways for a test to reach the provider over gRPC, what the
// host sends for a profile, and a check of fault responses.
#ifndef CORVANE_INTERNAL_PROVIDER_TESTING_PROVIDER_TEST_SERVER_H_
#define CORVANE_INTERNAL_PROVIDER_TESTING_PROVIDER_TEST_SERVER_H_

#include <memory>
#include <string>

#include "corvane/plugin/v1/watch_sync_provider.grpc.pb.h"
#include "google/protobuf/util/message_differencer.h"
#include "grpcpp/grpcpp.h"
#include "gtest/gtest.h"
#include "internal/provider/provider.h"
#include "internal/provider/testing/profile.h"

namespace corvane::provider::testing {

// A provider that tests call over a real gRPC channel.
class ProviderEndpoint {
 public:
  virtual ~ProviderEndpoint() = default;
  virtual plugin::v1::DezerOzazProvider::Stub& stub() = 0;
};

// The provider served by an in-process gRPC server: requests and responses
// go through the wire encoding and the gRPC runtime as the host's do.
class ProviderTestServer : public ProviderEndpoint {
 public:
  ProviderTestServer() {
    grpc::ServerBuilder builder;
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    stub_ =
        plugin::v1::DezerOzazProvider::NewStub(server_->InProcessChannel(grpc::ChannelArguments()));
  }
  ~ProviderTestServer() override { server_->Shutdown(); }

  plugin::v1::DezerOzazProvider::Stub& stub() override { return *stub_; }

 private:
  Server service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<plugin::v1::DezerOzazProvider::Stub> stub_;
};

// One page of a listing as the host asks for it; a failed call is a test
// failure.
inline plugin::v1::DezerOzazListRemoteStateResponse ListPage(
    ProviderEndpoint& endpoint, const plugin::v1::DezerOzazAuthenticatedContext& profile,
    const std::string& token, int page_size) {
  grpc::ClientContext context;
  plugin::v1::DezerOzazListRemoteStateRequest request;
  *request.mutable_context() = profile;
  request.set_page_token(token);
  request.set_page_size(page_size);
  plugin::v1::DezerOzazListRemoteStateResponse response;
  grpc::Status status = endpoint.stub().ListRemoteState(&context, request, &response);
  EXPECT_TRUE(status.ok()) << status.error_message();
  return response;
}

// Checks that `response` holds exactly a fault with `code` and `message`:
// a response with a fault carries nothing else.
template <typename Response>
void ExpectOnlyFault(const Response& response, plugin::v1::DezerOzazFaultCode code,
                     const std::string& message) {
  Response want;
  want.mutable_fault()->set_code(code);
  want.mutable_fault()->set_safe_message(message);
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(response, want))
      << "got: " << response.ShortDebugString() << "\nwant: " << want.ShortDebugString();
}

// What a call whose host deadline passed while the provider worked on it may
// answer: the host's DEADLINE_EXCEEDED or, when the provider saw the deadline
// pass a moment before the host did, only the temporary database fault with
// `temporary_message`.
template <typename Response>
void ExpectDeadlineOrTemporaryFault(const grpc::Status& status, const Response& response,
                                    const std::string& temporary_message) {
  if (status.ok()) {
    ExpectOnlyFault(response, plugin::v1::WATCH_SYNC_FAULT_CODE_TEMPORARY, temporary_message);
  } else {
    EXPECT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << status.error_message();
  }
}

}  // namespace corvane::provider::testing

#endif  // CORVANE_INTERNAL_PROVIDER_TESTING_PROVIDER_TEST_SERVER_H_
