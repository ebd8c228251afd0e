// The gRPC status of a call as the project's error value, for code that
// makes or runs calls and carries on with absl::Status.
//
// A separate library from corvane_errors so that code without gRPC does not
// link it. Pure function, thread-safe.
#ifndef CORVANE_PKG_ERRORS_GRPC_STATUS_H_
#define CORVANE_PKG_ERRORS_GRPC_STATUS_H_

#include <grpcpp/support/status.h>

#include "absl/status/status.h"

namespace corvane::errors {

// The same code (gRPC and absl share the canonical codes, numbers included)
// and the same message; OK stays OK. The binary error details are dropped:
// nothing here sends or reads them.
absl::Status FromGrpcStatus(const grpc::Status& status);

}  // namespace corvane::errors

#endif  // CORVANE_PKG_ERRORS_GRPC_STATUS_H_
