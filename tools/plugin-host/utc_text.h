// Times as the administrator's tool prints them: UTC in RFC 3339 form with
// as many fractional digits as the instant needs and a "Z", for example
// "2024-03-09T16:00:00.25Z". Pure functions, thread-safe.
#ifndef CORVANE_TOOLS_PLUGIN_HOST_UTC_TEXT_H_
#define CORVANE_TOOLS_PLUGIN_HOST_UTC_TEXT_H_

#include <string>

#include <google/protobuf/timestamp.pb.h>

#include "absl/time/time.h"

namespace corvane::tools::plugin_host {

std::string UtcText(absl::Time t);

// The instant a protobuf Timestamp holds, to the nanosecond.
absl::Time FromTimestamp(const google::protobuf::Timestamp& t);

}  // namespace corvane::tools::plugin_host

#endif  // CORVANE_TOOLS_PLUGIN_HOST_UTC_TEXT_H_
