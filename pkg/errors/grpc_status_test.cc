/*
 * Pins a conversion that rests on a bare numeric cast: the table pairs the sixteen non-OK codes by
 * name, so a number that differed between the libraries would show as a mismatch. OK is checked
 * apart from the table because it returns before the cast.
 */
#include "pkg/errors/grpc_status.h"

#include "gtest/gtest.h"

namespace corvane::errors {
namespace {

TEST(FromGrpcStatusTest, KeepsCodeAndMessage) {
  EXPECT_TRUE(FromGrpcStatus(grpc::Status::OK).ok());
  // Every canonical code, by its gRPC name, lands on absl's code of the same
  // meaning.
  const struct {
    // The members may share the namespaces' names: lookup of a name before :: ignores data
    // members.
    grpc::StatusCode grpc;
    absl::StatusCode absl;
  } cases[] = {
      {grpc::CANCELLED, absl::StatusCode::kCancelled},
      {grpc::UNKNOWN, absl::StatusCode::kUnknown},
      {grpc::INVALID_ARGUMENT, absl::StatusCode::kInvalidArgument},
      {grpc::DEADLINE_EXCEEDED, absl::StatusCode::kDeadlineExceeded},
      {grpc::NOT_FOUND, absl::StatusCode::kNotFound},
      {grpc::ALREADY_EXISTS, absl::StatusCode::kAlreadyExists},
      {grpc::PERMISSION_DENIED, absl::StatusCode::kPermissionDenied},
      {grpc::RESOURCE_EXHAUSTED, absl::StatusCode::kResourceExhausted},
      {grpc::FAILED_PRECONDITION, absl::StatusCode::kFailedPrecondition},
      {grpc::ABORTED, absl::StatusCode::kAborted},
      {grpc::OUT_OF_RANGE, absl::StatusCode::kOutOfRange},
      {grpc::UNIMPLEMENTED, absl::StatusCode::kUnimplemented},
      {grpc::INTERNAL, absl::StatusCode::kInternal},
      {grpc::UNAVAILABLE, absl::StatusCode::kUnavailable},
      {grpc::DATA_LOSS, absl::StatusCode::kDataLoss},
      {grpc::UNAUTHENTICATED, absl::StatusCode::kUnauthenticated},
  };
  for (const auto& c : cases) {
    // The third argument is the binary details, which the conversion drops; the quotes in the
    // message must arrive unescaped.
    absl::Status status = FromGrpcStatus(grpc::Status(c.grpc, "no: \"x\"", "details"));
    EXPECT_EQ(status.code(), c.absl) << c.grpc;
    EXPECT_EQ(status.message(), "no: \"x\"");
  }
}

}  // namespace
}  // namespace corvane::errors
