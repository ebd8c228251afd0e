// What the plain and the TLS connection sink share about taking
// connections: how a refusal is logged, its reasons, how long a newcomer
// waits for an evicted connection's place. For the sinks alone (connection_sink.cc, tls_sink.cc).
//
// RefusalLog is not thread-safe: it is the accept loop's.
#ifndef CORVANE_PKG_PLUGINFRAMEWORK_SINK_ADMISSION_H_
#define CORVANE_PKG_PLUGINFRAMEWORK_SINK_ADMISSION_H_

#include <memory>
#include <utility>

#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "pkg/pluginframework/logging/logger.h"

namespace corvane::pluginframework {

// How long a newcomer waits for an evicted connection to let go of its place.
inline constexpr absl::Duration kEvictionWait = absl::Seconds(1);

// Logs the first refusal of a burst; a connection taken ends the burst.
class RefusalLog {
 public:
  RefusalLog(std::shared_ptr<Logger> logger, int limit)
      : logger_(std::move(logger)), limit_(limit) {}

  void Refused(absl::string_view reason) {
    if (std::exchange(refusing_, true)) return;
    logger_->Warn("refusing connections", {"reason", reason, "limit", limit_});
  }
  void Taken() {
    if (std::exchange(refusing_, false)) logger_->Info("taking connections again");
  }

 private:
  const std::shared_ptr<Logger> logger_;
  const int limit_;
  bool refusing_ = false;  // the accept loop's alone
};

inline constexpr absl::string_view kAtCap = "too many connections";
inline constexpr absl::string_view kNoThread = "cannot start a thread";

}  // namespace corvane::pluginframework

#endif  // CORVANE_PKG_PLUGINFRAMEWORK_SINK_ADMISSION_H_
