// What rows far larger than any the tracker writes cost the real plug-in,
// launched as the media server launches it: listings, one or several at
// once, each against a server of its own that answers the page statement
// with one row of two huge fields. Prints the answers the host got, and the
// plug-in's resident memory idle, at its peak and once the calls are over.
//
//   build/bench/oversized_rows_bench --plugin=build/corvane-tavrin-plugin
//       --field_mib=64 --listings=8   (on one line)
//
// Needs no database: the servers are the tests' fake ones, on loopback.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/client_context.h>

#include "absl/flags/flag.h"
#include "absl/flags/parse.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "bench/bench_support.h"
#include "corvane/plugin/v1/watch_sync_provider.grpc.pb.h"
#include "internal/provider/testing/provider_test_server.h"
#include "internal/tavrin/testing/oversized_row_server.h"
#include "pkg/pluginhost/host.h"

ABSL_FLAG(std::string, plugin, "build/corvane-tavrin-plugin", "the plug-in executable");
ABSL_FLAG(int, field_mib, 64, "MiB of each of the row's two huge fields");
ABSL_FLAG(int, listings, 8, "listings at once, each against a server of its own");
ABSL_FLAG(int, settle_ms, 1000, "how long after the calls the memory is read again");

namespace corvane {
namespace {

namespace pb = corvane::plugin::v1;

constexpr char kProgram[] = "oversized_rows_bench";

double MiB(int64_t kib) { return static_cast<double>(kib) / 1024; }

void Run() {
  const int listings = absl::GetFlag(FLAGS_listings);
  const size_t field_bytes = static_cast<size_t>(absl::GetFlag(FLAGS_field_mib)) << 20;
  std::vector<std::unique_ptr<tavrin::testing::OversizedRowServer>> servers;
  for (int i = 0; i < listings; ++i) {
    auto server = tavrin::testing::OversizedRowServer::Start(field_bytes);
    if (!server.ok()) bench::Fail(kProgram, "start a server", server.status());
    servers.push_back(*std::move(server));
  }
  std::unique_ptr<pluginhost::PluginHost> host =
      bench::LaunchPlugin(kProgram, absl::GetFlag(FLAGS_plugin));
  // The host's channel, with gRPC's default receive limit.
  std::unique_ptr<pb::DezerOzazProvider::Stub> stub =
      pb::DezerOzazProvider::NewStub(host->channel());
  const pid_t pid = host->process().pid();
  absl::SleepFor(absl::Milliseconds(200));
  const int64_t idle = bench::StatusKiB(pid, "VmRSS:");

  absl::Mutex mu;
  int faults = 0, refused = 0, other = 0;
  const absl::Time start = absl::Now();
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < listings; ++i) {
      threads.emplace_back([&, i] {
        tavrin::Config config{.Host = "127.0.0.1",
                              .Port = servers[i]->port(),
                              .Database = "tavrin",
                              .User = "corvane_sync",
                              .Password = "secret",
                              .SSLMode = "disable",
                              .UserID = 1};
        grpc::ClientContext context;
        context.set_deadline(absl::ToChronoTime(absl::Now() + absl::Minutes(2)));
        pb::DezerOzazListRemoteStateRequest request;
        *request.mutable_context() = provider::testing::ProfileFor(config);
        pb::DezerOzazListRemoteStateResponse response;
        const grpc::Status status = stub->ListRemoteState(&context, request, &response);
        absl::MutexLock lock(&mu);
        if (status.ok() && response.has_fault()) {
          ++faults;
        } else if (status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED) {
          ++refused;
        } else {
          ++other;
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  const absl::Duration took = absl::Now() - start;
  const int64_t peak = bench::StatusKiB(pid, "VmHWM:");
  absl::SleepFor(absl::Milliseconds(absl::GetFlag(FLAGS_settle_ms)));
  const int64_t after = bench::StatusKiB(pid, "VmRSS:");
  (void)host->Shutdown();

  std::printf("%d listings at once, rows of two %d MiB fields\n", listings,
              absl::GetFlag(FLAGS_field_mib));
  std::printf("  OK with a fault         %d\n", faults);
  std::printf("  refused (4 MiB limit)   %d\n", refused);
  std::printf("  other answers           %d\n", other);
  std::printf("  plug-in RSS idle        %.1f MiB\n", MiB(idle));
  std::printf("  plug-in peak RSS        %.1f MiB\n", MiB(peak));
  std::printf("  plug-in RSS %d ms after %.1f MiB\n", absl::GetFlag(FLAGS_settle_ms), MiB(after));
  std::printf("  time                    %.2f s\n", absl::ToDoubleSeconds(took));
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  absl::ParseCommandLine(argc, argv);
  corvane::Run();
  return 0;
}
