// What the benchmark programs share: ending on a failure, the median of
// timed samples, launching and connecting the plug-in as the host does, and
// what /proc tells about a process. For benchmark programs only (a failure
// ends the process).
#ifndef CORVANE_BENCH_BENCH_SUPPORT_H_
#define CORVANE_BENCH_BENCH_SUPPORT_H_

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "pkg/pluginhost/host.h"

namespace corvane::bench {

// "<program>: <what>[: <status>]" on standard error, then exit status 1.
[[noreturn]] inline void Fail(absl::string_view program, absl::string_view what,
                              const absl::Status& status = absl::OkStatus()) {
  std::fprintf(stderr, "%s: %s%s%s\n", std::string(program).c_str(), std::string(what).c_str(),
               status.ok() ? "" : ": ", status.ToString().c_str());
  std::exit(1);
}

inline absl::Duration Median(std::vector<absl::Duration> samples) {
  std::sort(samples.begin(), samples.end());
  const size_t n = samples.size();
  return n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
}

// The plug-in `executable`, launched and connected as the host does it.
inline std::unique_ptr<pluginhost::PluginHost> LaunchPlugin(absl::string_view program,
                                                            const std::string& executable) {
  absl::StatusOr<std::unique_ptr<pluginhost::PluginHost>> host =
      pluginhost::PluginHost::Start({.executable = executable});
  if (!host.ok()) Fail(program, "launch the plug-in", host.status());
  if (absl::Status s = (*host)->Connect(); !s.ok()) Fail(program, "connect to the plug-in", s);
  return *std::move(host);
}

// A figure in KiB, such as "VmHWM:" (peak resident memory) or "VmRSS:"
// (resident now); 0 when the process or the field is not there.
inline int64_t StatusKiB(pid_t pid, absl::string_view field) {
  std::ifstream status(absl::StrCat("/proc/", pid, "/status"));
  for (std::string line; std::getline(status, line);) {
    if (!absl::StartsWith(line, field)) continue;
    std::vector<std::string> parts = absl::StrSplit(line, ' ', absl::SkipEmpty());
    int64_t kib = 0;
    if (parts.size() >= 2 && absl::SimpleAtoi(parts[1], &kib)) return kib;
  }
  return 0;
}

}  // namespace corvane::bench

#endif  // CORVANE_BENCH_BENCH_SUPPORT_H_
