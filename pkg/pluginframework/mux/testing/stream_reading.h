// Tests: reading a multiplexed stream whole or in part, and time-outs short
// enough for the tests of them.
#ifndef CORVANE_PKG_PLUGINFRAMEWORK_MUX_TESTING_STREAM_READING_H_
#define CORVANE_PKG_PLUGINFRAMEWORK_MUX_TESTING_STREAM_READING_H_

#include <cstddef>
#include <string>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "gtest/gtest.h"
#include "pkg/pluginframework/mux/config.h"
#include "pkg/pluginframework/mux/stream.h"

namespace corvane::pluginframework::mux::testing {

// Short write, open and close time-outs, so that tests of them end soon.
inline Config ShortTimers() {
  Config c;
  c.write_timeout = absl::Seconds(2);
  c.stream_open_timeout = absl::Seconds(2);
  c.stream_close_timeout = absl::Milliseconds(300);
  return c;
}

// Reads until end of stream, in reads of varying size.
inline std::string ReadAll(Stream& s) {
  std::string out;
  char buf[70000];
  size_t sizes[] = {1, 4096, 70000, 333};
  for (int i = 0;; ++i) {
    absl::StatusOr<size_t> n = s.Read(buf, sizes[i % 4]);
    EXPECT_TRUE(n.ok()) << n.status();
    if (!n.ok() || *n == 0) return out;
    out.append(buf, *n);
  }
}

// Exactly `n` bytes, or what came before the stream ended (a failure).
inline std::string ReadExactly(Stream& s, size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    absl::StatusOr<size_t> got = s.Read(out.data() + done, n - done);
    if (!got.ok() || *got == 0) {
      ADD_FAILURE() << "stream ended after " << done << " bytes";
      break;
    }
    done += *got;
  }
  out.resize(done);
  return out;
}

}  // namespace corvane::pluginframework::mux::testing

#endif  // CORVANE_PKG_PLUGINFRAMEWORK_MUX_TESTING_STREAM_READING_H_
