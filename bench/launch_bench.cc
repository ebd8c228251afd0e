// Launch to handshake line, side by side in one run: each executable is
// started as the host starts a plug-in (cookie, protocol versions, standard
// streams captured), timed until its handshake line arrives, checked with
// one health call and stopped with SIGTERM; the executables take turns, so
// that the machine's load falls on all of them alike. Prints the median of
// each and its ratio to the reference.
//
//   launch_bench --launches=21 --reference=minimal
//       debian=build/corvane-tavrin-plugin
//       static=build-portable/corvane-tavrin-plugin
//       "aarch64=qemu-aarch64-static build-portable-aarch64/corvane-tavrin-plugin"
//       minimal=build/bench/min_health_server
//
// Each argument is LABEL=COMMAND; the command is split at blanks into the
// executable and its arguments (an emulator and the program it runs).
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/client_context.h>

#include "absl/flags/flag.h"
#include "absl/flags/parse.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "bench/bench_support.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "pkg/pluginhost/host.h"

ABSL_FLAG(int, launches, 21, "launches timed of each executable");
ABSL_FLAG(std::string, reference, "",
          "label of the executable the others are compared with (empty: the last one)");
ABSL_FLAG(absl::Duration, handshake_timeout, absl::Seconds(30),
          "how long one launch may take to its handshake line (emulated ones are slow)");

namespace corvane::bench {
namespace {

struct Subject {
  std::string label;
  std::string command;
  std::string executable;
  std::vector<std::string> arguments;
  std::vector<absl::Duration> times;
};

[[noreturn]] void Fail(absl::string_view what, const absl::Status& status = absl::OkStatus()) {
  bench::Fail("launch_bench", what, status);
}

std::string Ms(absl::Duration d) {
  return absl::StrFormat("%.1f ms", absl::ToDoubleMilliseconds(d));
}

// One launch of `subject`: the time to its handshake line. The process has
// answered a health check and is gone when this returns.
absl::Duration LaunchOnce(const Subject& subject) {
  pluginhost::LaunchOptions options;
  options.executable = subject.executable;
  options.arguments = subject.arguments;
  options.handshake_timeout = absl::GetFlag(FLAGS_handshake_timeout);
  const absl::Time start = absl::Now();
  absl::StatusOr<std::unique_ptr<pluginhost::PluginHost>> host =
      pluginhost::PluginHost::Start(options);
  if (!host.ok()) Fail(absl::StrCat("launch ", subject.label), host.status());
  absl::StatusOr<std::string> line = (*host)->process().ReadLine(options.handshake_timeout);
  const absl::Duration elapsed = absl::Now() - start;
  if (!line.ok()) {
    Fail(absl::StrCat("handshake of ", subject.label, " (", (*host)->process().Stderr(), ")"),
         line.status());
  }
  if (absl::Status s = (*host)->Connect(); !s.ok())
    Fail(absl::StrCat("connect to ", subject.label), s);
  grpc::ClientContext context;
  context.set_deadline(absl::ToChronoTime(absl::Now() + absl::Seconds(30)));
  grpc::health::v1::HealthCheckResponse response;
  grpc::Status status = grpc::health::v1::Health::NewStub((*host)->channel())
                            ->Check(&context, grpc::health::v1::HealthCheckRequest(), &response);
  if (!status.ok())
    Fail(absl::StrCat("health check of ", subject.label, ": ", status.error_message()));
  // Both stop on SIGTERM and remove their socket.
  (*host)->process().Signal(SIGTERM);
  (void)(*host)->process().Wait(absl::Seconds(30));
  return elapsed;
}

int Main(int argc, char** argv) {
  std::vector<char*> positional = absl::ParseCommandLine(argc, argv);
  // The figures show as they come, also through a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<Subject> subjects;
  for (size_t i = 1; i < positional.size(); ++i) {
    std::pair<std::string, std::string> label_and_command =
        absl::StrSplit(positional[i], absl::MaxSplits('=', 1));
    std::vector<std::string> command =
        absl::StrSplit(label_and_command.second, ' ', absl::SkipEmpty());
    if (label_and_command.first.empty() || command.empty())
      Fail(absl::StrCat("not LABEL=COMMAND: ", positional[i]));
    subjects.push_back({.label = label_and_command.first,
                        .command = label_and_command.second,
                        .executable = command[0],
                        .arguments = std::vector<std::string>(command.begin() + 1, command.end())});
  }
  if (subjects.empty()) Fail("nothing to launch");
  const std::string reference_label = absl::GetFlag(FLAGS_reference).empty()
                                          ? subjects.back().label
                                          : absl::GetFlag(FLAGS_reference);
  const auto reference = std::find_if(subjects.begin(), subjects.end(),
                                      [&](const Subject& s) { return s.label == reference_label; });
  if (reference == subjects.end()) Fail(absl::StrCat("no executable labelled ", reference_label));

  std::ifstream loadavg("/proc/loadavg");
  std::string load1, load5;
  loadavg >> load1 >> load5;
  std::printf("%u processors; load average %s (1 min), %s (5 min) at the start\n",
              std::thread::hardware_concurrency(), load1.c_str(), load5.c_str());
  // One untimed round first: the files are then in the page cache for all.
  for (const Subject& s : subjects) (void)LaunchOnce(s);
  const int launches = absl::GetFlag(FLAGS_launches);
  for (int i = 0; i < launches; ++i) {
    for (Subject& s : subjects) s.times.push_back(LaunchOnce(s));
  }

  const absl::Duration base = Median(reference->times);
  std::printf("\n== Launch to handshake line, median of %d, taking turns\n", launches);
  std::printf("%-12s %12s %12s %12s %8s  %s\n", "", "median", "fastest", "slowest",
              absl::StrCat("/ ", reference_label).c_str(), "command");
  for (const Subject& s : subjects) {
    const auto [fastest, slowest] = std::minmax_element(s.times.begin(), s.times.end());
    std::printf("%-12s %12s %12s %12s %8.2f  %s\n", s.label.c_str(), Ms(Median(s.times)).c_str(),
                Ms(*fastest).c_str(), Ms(*slowest).c_str(),
                absl::FDivDuration(Median(s.times), base), s.command.c_str());
  }
  return 0;
}

}  // namespace
}  // namespace corvane::bench

int main(int argc, char** argv) { return corvane::bench::Main(argc, argv); }
