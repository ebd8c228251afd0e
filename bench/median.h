// What the benchmark programs share: the median of timed samples, and the
// end of a run that cannot go on.
#ifndef CORVANE_BENCH_MEDIAN_H_
#define CORVANE_BENCH_MEDIAN_H_

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"

namespace corvane::bench {

inline absl::Duration Median(std::vector<absl::Duration> samples) {
  std::sort(samples.begin(), samples.end());
  const size_t n = samples.size();
  return n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
}

// "<program>: <what>[: <status>]" on standard error, then exit status 1.
[[noreturn]] inline void FailRun(absl::string_view program, absl::string_view what,
                                 const absl::Status& status) {
  std::fprintf(stderr, "%s: %s%s%s\n", std::string(program).c_str(), std::string(what).c_str(),
               status.ok() ? "" : ": ", std::string(status.message()).c_str());
  std::exit(1);
}

}  // namespace corvane::bench

#endif  // CORVANE_BENCH_MEDIAN_H_
