// Waiting for a non-blocking descriptor to become ready, with a deadline;
// shared by the frame reader and the frame writer.
//
// A pure function; thread-safe.
#ifndef CORVANE_PKG_PLUGINFRAMEWORK_MUX_POLL_UNTIL_H_
#define CORVANE_PKG_PLUGINFRAMEWORK_MUX_POLL_UNTIL_H_

#include "absl/time/time.h"

namespace corvane::pluginframework::mux::internal {

// Waits until `fd` is ready for `events` (poll(2) flags) or `deadline`
// passes. Returns false on time-out; true also when poll itself fails, so
// that the next I/O call reports the error.
bool PollUntil(int fd, short events, absl::Time deadline);

}  // namespace corvane::pluginframework::mux::internal

#endif  // CORVANE_PKG_PLUGINFRAMEWORK_MUX_POLL_UNTIL_H_
