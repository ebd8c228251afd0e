// Error texts of the multiplexer, as both ends report them, and the
// statuses that carry them.
//
// Constants and pure functions; thread-safe.
#ifndef CORVANE_PKG_PLUGINFRAMEWORK_MUX_ERROR_TEXTS_H_
#define CORVANE_PKG_PLUGINFRAMEWORK_MUX_ERROR_TEXTS_H_

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "pkg/errors/errors.h"

namespace corvane::pluginframework::mux {

inline constexpr absl::string_view kErrSessionShutdown = "session shutdown";
inline constexpr absl::string_view kErrInvalidVersion = "invalid protocol version";
inline constexpr absl::string_view kErrInvalidMsgType = "invalid msg type";
inline constexpr absl::string_view kErrDuplicateStream = "duplicate stream initiated";
inline constexpr absl::string_view kErrRecvWindowExceeded = "recv window exceeded";
inline constexpr absl::string_view kErrUnexpectedFlag = "unexpected flag";
inline constexpr absl::string_view kErrKeepaliveTimeout = "keepalive timeout";
inline constexpr absl::string_view kErrStreamsExhausted = "streams exhausted";
inline constexpr absl::string_view kErrRemoteGoAway = "remote end is not accepting connections";
inline constexpr absl::string_view kErrUnexpectedGoAway = "unexpected go away received";
inline constexpr absl::string_view kErrTimeout = "i/o deadline reached";
inline constexpr absl::string_view kErrConnectionWriteTimeout = "connection write timeout";
inline constexpr absl::string_view kErrStreamReset = "connection reset";
inline constexpr absl::string_view kErrStreamClosed = "stream closed";

namespace internal {

// The text becomes the status message unchanged, so callers and tests can compare message() with
// the constants above. A caller that names no code gets kUnavailable.
inline absl::Status Fail(absl::string_view text,
                         absl::StatusCode code = absl::StatusCode::kUnavailable) {
  return errors::New(text, code);
}
inline absl::Status ShutdownError() { return Fail(kErrSessionShutdown); }
// Shares its code with WriteTimeoutError, so only the text tells the two apart.
inline absl::Status DeadlineError() {
  return Fail(kErrTimeout, absl::StatusCode::kDeadlineExceeded);
}
// FrameWriter gives this result both to a frame dropped before any byte went out, after which the
// connection goes on, and to one cut off midway, which ends the connection.
inline absl::Status WriteTimeoutError() {
  return Fail(kErrConnectionWriteTimeout, absl::StatusCode::kDeadlineExceeded);
}

}  // namespace internal
}  // namespace corvane::pluginframework::mux

#endif  // CORVANE_PKG_PLUGINFRAMEWORK_MUX_ERROR_TEXTS_H_
