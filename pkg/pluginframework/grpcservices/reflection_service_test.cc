/*
 * Runs a server with the health and reflection services and questions it over an in-process
 * channel. The builders at the top make v1 requests, which Send hands to the Exchange
 * instantiation that is the test's parameter. Exchange re-encodes them for its protocol version
 * and turns the answers back into v1 messages, so one set of expectations serves both versions.
 * All requests of one call share a stream, which is how the tests see what the service remembers
 * per stream. The last test runs both versions against one server and compares their answers.
 */
#include "pkg/pluginframework/grpcservices/reflection_service.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include "gmock/gmock.h"
#include "google/protobuf/descriptor.pb.h"
#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "grpc/reflection/v1alpha/reflection.grpc.pb.h"
#include "gtest/gtest.h"
#include "pkg/pluginframework/grpcservices/health_service.h"

namespace corvane::pluginframework {
namespace {

using grpc::reflection::v1::ServerReflectionRequest;
using grpc::reflection::v1::ServerReflectionResponse;
using ::testing::ElementsAre;

// The kind of question is a oneof in the request, so setting a second member on the result would
// clear the file name.
ServerReflectionRequest ByFilename(const std::string& name) {
  ServerReflectionRequest request;
  request.set_file_by_filename(name);
  return request;
}
ServerReflectionRequest BySymbol(const std::string& symbol) {
  ServerReflectionRequest request;
  request.set_file_containing_symbol(symbol);
  return request;
}
ServerReflectionRequest ListServices() {
  ServerReflectionRequest request;
  // The text comes back in the answer's original_request, where ListsRegisteredServices looks for
  // it.
  request.set_list_services("*");
  return request;
}

// The names of the files in a file descriptor response, in order.
std::vector<std::string> FileNames(const ServerReflectionResponse& response) {
  std::vector<std::string> names;
  // An answer of another kind, such as an error, reads as an empty response here, so the result is
  // an empty list and the caller's matcher fails. Duplicates are kept, so a file sent twice shows
  // up.
  for (const std::string& bytes : response.file_descriptor_response().file_descriptor_proto()) {
    google::protobuf::FileDescriptorProto file;
    // EXPECT rather than ASSERT, which can only be used in functions that return void.
    EXPECT_TRUE(file.ParseFromString(bytes));
    names.push_back(file.name());
  }
  return names;
}

// Sends `requests` on one stream of the given protocol version and returns
// the answers. The versions' messages are wire-identical, so requests and
// answers of either version travel here as v1 messages.
template <class Version>
std::vector<ServerReflectionResponse> Exchange(
    const std::shared_ptr<grpc::Channel>& channel,
    const std::vector<ServerReflectionRequest>& requests) {
  auto stub = Version::ServerReflection::NewStub(channel);
  grpc::ClientContext context;
  // Bounds the whole stream, so that a server that never answers makes Read fail after ten seconds
  // instead of hanging the test.
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  auto stream = stub->ServerReflectionInfo(&context);
  std::vector<ServerReflectionResponse> answers;
  for (const ServerReflectionRequest& request : requests) {
    typename Version::ServerReflectionRequest versioned;
    EXPECT_TRUE(versioned.ParseFromString(request.SerializeAsString()));
    typename Version::ServerReflectionResponse versioned_answer;
    // One answer is read before the next request goes out. A broken stream ends the loop early and
    // leaves fewer answers than requests, which is why callers check the size before they index.
    if (!stream->Write(versioned) || !stream->Read(&versioned_answer)) break;
    EXPECT_TRUE(answers.emplace_back().ParseFromString(versioned_answer.SerializeAsString()));
  }
  // Tells the server that no more requests follow. Without it the server would go on waiting for
  // one, and Finish would wait with it until the deadline.
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
  return answers;
}

// A namespace cannot be a template argument, so this struct and the next bundle the names that
// Exchange looks up through Version.
struct V1 {
  using ServerReflection = grpc::reflection::v1::ServerReflection;
  using ServerReflectionRequest = grpc::reflection::v1::ServerReflectionRequest;
  using ServerReflectionResponse = grpc::reflection::v1::ServerReflectionResponse;
};
struct V1Alpha {
  using ServerReflection = grpc::reflection::v1alpha::ServerReflection;
  using ServerReflectionRequest = grpc::reflection::v1alpha::ServerReflectionRequest;
  using ServerReflectionResponse = grpc::reflection::v1alpha::ServerReflectionResponse;
};

using ExchangeFn = std::vector<ServerReflectionResponse> (*)(
    const std::shared_ptr<grpc::Channel>&, const std::vector<ServerReflectionRequest>&);

// A server with health and reflection registered as the framework does;
// each test runs once per protocol version.
class ReflectionServiceTest : public ::testing::TestWithParam<ExchangeFn> {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    builder.RegisterService(&health_);
    // After health, because ListsRegisteredServices expects the names in the order of
    // registration.
    reflection_.AddTo(builder);
    // No listening port is added; the channel made below is the way in.
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    channel_ = server_->InProcessChannel(grpc::ChannelArguments());
  }
  void TearDown() override {
    // Calls still open after ten seconds are cancelled, so a stream left open cannot block the end
    // of a test.
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(10));
  }

  std::vector<ServerReflectionResponse> Send(const std::vector<ServerReflectionRequest>& requests) {
    return GetParam()(channel_, requests);
  }

  // Members are destroyed in reverse order: the channel and the server go before the two services
  // that the server refers to.
  HealthService health_;
  ReflectionService reflection_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_P(ReflectionServiceTest, ListsRegisteredServices) {
  auto answers = Send({ListServices()});
  ASSERT_EQ(answers.size(), 1u);
  std::vector<std::string> names;
  for (const auto& service : answers[0].list_services_response().service()) {
    names.push_back(service.name());
  }
  EXPECT_THAT(names,
              ElementsAre("grpc.health.v1.Health", "grpc.reflection.v1alpha.ServerReflection",
                          "grpc.reflection.v1.ServerReflection"));
  EXPECT_EQ(answers[0].original_request().list_services(), "*");
}

TEST_P(ReflectionServiceTest, FindsTheFileOfEveryKindOfSymbol) {
  const std::string health = "grpc/health/v1/health.proto";
  // Enum values are siblings of their enum in protobuf, hence HealthCheckResponse.SERVING without
  // ServingStatus in between. Each Send opens a new stream, so the single name expected below
  // means that health.proto has no dependencies, not that they were left out as already sent.
  for (const std::string symbol : {
           "grpc.health.v1.Health",                             // service
           "grpc.health.v1.Health.Watch",                       // method
           "grpc.health.v1.HealthCheckRequest",                 // message
           "grpc.health.v1.HealthCheckResponse.ServingStatus",  // nested enum
           "grpc.health.v1.HealthCheckResponse.SERVING",        // enum value
           "grpc.health.v1.HealthCheckRequest.service",         // field
       }) {
    auto answers = Send({BySymbol(symbol)});
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_THAT(FileNames(answers[0]), ElementsAre(health)) << symbol;
  }
}

TEST_P(ReflectionServiceTest, SendsEachDependencyOncePerStream) {
  // api.proto imports source_context.proto and type.proto, and type.proto imports any.proto and
  // source_context.proto again. The first answer must still hold four files, not five.
  auto answers = Send({ByFilename("google/protobuf/api.proto"),
                       ByFilename("google/protobuf/type.proto"), BySymbol("google.protobuf.Api")});
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_THAT(FileNames(answers[0]),
              ElementsAre("google/protobuf/api.proto", "google/protobuf/source_context.proto",
                          "google/protobuf/type.proto", "google/protobuf/any.proto"));
  // Asked for again, a file comes alone: its dependencies went out before.
  EXPECT_THAT(FileNames(answers[1]), ElementsAre("google/protobuf/type.proto"));
  // The lookup by symbol shares the stream's record with the lookups by file name, and the file
  // asked for is sent even though it went out before.
  EXPECT_THAT(FileNames(answers[2]), ElementsAre("google/protobuf/api.proto"));
}

TEST_P(ReflectionServiceTest, MissingNamesAnswerNotFoundAndStreamGoesOn) {
  // The containing type exists, so this lookup fails on the number alone; the one after it fails
  // on the type.
  ServerReflectionRequest extension;
  extension.mutable_file_containing_extension()->set_containing_type(
      "google.protobuf.FieldOptions");
  extension.mutable_file_containing_extension()->set_extension_number(99999);
  ServerReflectionRequest numbers_of_unknown;
  numbers_of_unknown.set_all_extension_numbers_of_type("no.such.Type");

  auto answers = Send({BySymbol("no.such.Symbol"), ByFilename("no/such.proto"), extension,
                       numbers_of_unknown, ListServices()});
  ASSERT_EQ(answers.size(), 5u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(answers[i].error_response().error_code(),
              static_cast<int>(grpc::StatusCode::NOT_FOUND))
        << answers[i].DebugString();
    EXPECT_FALSE(answers[i].error_response().error_message().empty());
  }
  EXPECT_EQ(answers[0].error_response().error_message(), "symbol \"no.such.Symbol\" not found");
  // The fifth request is answered normally after four failures on the same stream: health and the
  // two reflection services.
  EXPECT_EQ(answers[4].list_services_response().service_size(), 3);
}

TEST_P(ReflectionServiceTest, ExtensionNumbersOfAKnownType) {
  auto answers = Send({[] {
    ServerReflectionRequest request;
    request.set_all_extension_numbers_of_type("google.protobuf.FieldOptions");
    return request;
  }()});
  ASSERT_EQ(answers.size(), 1u);
  // Tells a known type, even one without extensions, from an error answer. The numbers themselves
  // are not checked, since they depend on which schemas are linked into the program.
  ASSERT_TRUE(answers[0].has_all_extension_numbers_response());
  EXPECT_EQ(answers[0].all_extension_numbers_response().base_type_name(),
            "google.protobuf.FieldOptions");
}

// The name function goes by position, so index 0 must stay the v1alpha entry.
INSTANTIATE_TEST_SUITE_P(Versions, ReflectionServiceTest,
                         ::testing::Values(&Exchange<V1Alpha>, &Exchange<V1>),
                         [](const auto& info) { return info.index == 0 ? "v1alpha" : "v1"; });

TEST(ReflectionServiceVersionsTest, BothVersionsGiveTheSameAnswers) {
  HealthService health;
  ReflectionService reflection;
  grpc::ServerBuilder builder;
  builder.RegisterService(&health);
  reflection.AddTo(builder);
  auto server = builder.BuildAndStart();
  auto channel = server->InProcessChannel(grpc::ChannelArguments());
  std::vector<ServerReflectionRequest> requests = {
      ListServices(), BySymbol("grpc.reflection.v1.ServerReflection"),
      BySymbol("grpc.reflection.v1alpha.ServerReflection"), BySymbol("missing.Symbol"),
      ByFilename("google/protobuf/api.proto")};
  auto alpha = Exchange<V1Alpha>(channel, requests);
  // A second stream with its own record of sent files, so api.proto brings its dependencies here
  // as well and the answers can match.
  auto current = Exchange<V1>(channel, requests);
  ASSERT_EQ(alpha.size(), requests.size());
  ASSERT_EQ(current.size(), requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    // Comparing the bytes covers the echoed request, the file contents and the error text at once.
    EXPECT_EQ(alpha[i].SerializeAsString(), current[i].SerializeAsString())
        << requests[i].DebugString();
  }
  // Needs no deadline, as Exchange has finished both streams by now.
  server->Shutdown();
}

}  // namespace
}  // namespace corvane::pluginframework
