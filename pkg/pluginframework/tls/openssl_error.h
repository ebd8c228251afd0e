// The one converter from OpenSSL's thread-local error queue to an error
// value. Thread-safe (the queue is per thread).
#ifndef CORVANE_PKG_PLUGINFRAMEWORK_TLS_OPENSSL_ERROR_H_
#define CORVANE_PKG_PLUGINFRAMEWORK_TLS_OPENSSL_ERROR_H_

#include "absl/status/status.h"
#include "absl/strings/string_view.h"

namespace corvane::pluginframework {

// "context: <reason>; <reason>..." from the queued OpenSSL errors, oldest
// first, or "context: unknown OpenSSL error" when none is queued. Empties
// the queue.
absl::Status OpenSSLError(absl::string_view context);

}  // namespace corvane::pluginframework

#endif  // CORVANE_PKG_PLUGINFRAMEWORK_TLS_OPENSSL_ERROR_H_
