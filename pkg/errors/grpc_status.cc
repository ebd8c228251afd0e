/*
 * Turns a gRPC status into an absl one by casting its code's number.
 */
#include "pkg/errors/grpc_status.h"

namespace corvane::errors {

absl::Status FromGrpcStatus(const grpc::Status& status) {
  if (status.ok()) return absl::OkStatus();
  return absl::Status(static_cast<absl::StatusCode>(status.error_code()), status.error_message());
}

}  // namespace corvane::errors
