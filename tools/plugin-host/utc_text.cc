/*
 * Converts protobuf timestamps to absl::Time and instants to UTC text, where %E*S drops trailing
 * zeros and a whole second shows no point.
 */
#include "tools/plugin-host/utc_text.h"

#include <ctime>

namespace corvane::tools::plugin_host {

std::string UtcText(absl::Time t) {
  return absl::FormatTime("%Y-%m-%d%ET%H:%M:%E*SZ", t, absl::UTCTimeZone());
}

absl::Time FromTimestamp(const google::protobuf::Timestamp& t) {
  return absl::TimeFromTimespec(timespec{.tv_sec = t.seconds(), .tv_nsec = t.nanos()});
}

}  // namespace corvane::tools::plugin_host
