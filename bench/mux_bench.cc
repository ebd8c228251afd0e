// What multiplexing costs: a unary gRPC call's latency and bulk byte
// throughput through the stream multiplexer (host end, one socket
// connection, plug-in end, each stream bridged to a socket) against the same
// over a direct Unix socket. Prints the ratios after the runs.
//
//   mux_bench [--benchmark_min_time=2] ...
//
// Goals: multiplexed latency at most 1.3 times direct, throughput at least
// half of direct.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>

#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "pkg/pluginframework/listener.h"
#include "pkg/pluginframework/mux/mux_listener.h"
#include "pkg/pluginhost/mux_host.h"

namespace corvane::pluginframework::mux {
namespace {

namespace health = ::grpc::health::v1;
using pluginhost::HostSession;

constexpr size_t kTransferBytes = 16 << 20;  // per throughput iteration
constexpr size_t kChunk = 65536;

class ServingHealth final : public health::Health::Service {
  grpc::Status Check(grpc::ServerContext*, const health::HealthCheckRequest*,
                     health::HealthCheckResponse* response) override {
    response->set_status(health::HealthCheckResponse::SERVING);
    return grpc::Status::OK;
  }
};

// The plug-in's main listener reduced to one socket pair: its one
// connection is the host's.
class PairListener : public pluginframework::Listener {
 public:
  explicit PairListener(posix::UniqueFd conn) : conn_(std::move(conn)) {}
  absl::StatusOr<posix::UniqueFd> Accept() override {
    absl::MutexLock l(&mu_);
    mu_.Await(absl::Condition(
        +[](PairListener* p)
             ABSL_EXCLUSIVE_LOCKS_REQUIRED(p->mu_) { return p->closed_ || p->conn_.valid(); },
        this));
    if (!conn_.valid()) return absl::CancelledError("closed");
    return std::move(conn_);
  }
  void Close() override {
    absl::MutexLock l(&mu_);
    closed_ = true;
  }
  std::string Network() const override { return "unix"; }
  std::string Address() const override { return "bench"; }

 private:
  absl::Mutex mu_;
  posix::UniqueFd conn_ ABSL_GUARDED_BY(mu_);
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
};

std::pair<posix::UniqueFd, posix::UniqueFd> SocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
  return {posix::UniqueFd(fds[0]), posix::UniqueFd(fds[1])};
}

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// One gRPC server reached both directly, on a Unix socket, and through the
// multiplexer.
class Setup {
 public:
  Setup() {
    char dir[] = "/tmp/corvane-mux-bench-XXXXXX";
    if (::mkdtemp(dir) == nullptr) abort();
    directory_ = dir;
    grpc::ServerBuilder builder;
    builder.RegisterService(&health_);
    builder.AddListeningPort("unix:" + directory_ + "/direct.sock",
                             grpc::InsecureServerCredentials());
    server_ = builder.BuildAndStart();

    auto [plugin_end, host_end] = SocketPair();
    listener_ =
        MuxListener::Wrap(std::make_unique<PairListener>(std::move(plugin_end)), {}).value();
    serve_channel_ = std::thread([this] { ServeChannelStream(); });
    auto host = HostSession::Start(std::move(host_end));
    if (!host.ok()) abort();
    host_ = *std::move(host);

    direct_ = grpc::CreateChannel("unix:" + directory_ + "/direct.sock",
                                  grpc::InsecureChannelCredentials());
    multiplexed_ = host_->NewChannel(grpc::InsecureChannelCredentials());
    // Connected before any byte transfer takes a stream of its own.
    auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(10);
    if (!direct_->WaitForConnected(deadline) || !multiplexed_->WaitForConnected(deadline)) {
      abort();
    }
    serve_channel_.join();
  }
  ~Setup() {
    server_->Shutdown(std::chrono::system_clock::now());
    host_->Close();
    listener_->Close();
    ::unlink((directory_ + "/direct.sock").c_str());
    ::rmdir(directory_.c_str());
  }

  const std::shared_ptr<grpc::Channel>& channel(bool mux) { return mux ? multiplexed_ : direct_; }

  // A connected pair of sockets: directly, or the two ends of one stream.
  std::pair<posix::UniqueFd, posix::UniqueFd> Connection(bool mux) {
    if (!mux) return SocketPair();
    absl::StatusOr<posix::UniqueFd> host_end = host_->OpenSocket();
    absl::StatusOr<std::shared_ptr<Stream>> plugin_stream = listener_->AcceptStream();
    if (!host_end.ok() || !plugin_stream.ok()) abort();
    absl::StatusOr<posix::UniqueFd> plugin_end = plugin_bridges_.Attach(*std::move(plugin_stream));
    if (!plugin_end.ok()) abort();
    return {*std::move(host_end), *std::move(plugin_end)};
  }

 private:
  // The gRPC channel's stream; later streams carry byte transfers.
  void ServeChannelStream() {
    absl::StatusOr<posix::UniqueFd> conn = listener_->Accept();
    if (!conn.ok()) return;
    SetNonBlocking(conn->get());
    grpc::AddInsecureChannelFromFd(server_.get(), conn->release());
  }

  std::string directory_;
  ServingHealth health_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<MuxListener> listener_;
  std::thread serve_channel_;
  std::unique_ptr<HostSession> host_;
  Bridges plugin_bridges_;
  std::shared_ptr<grpc::Channel> direct_;
  std::shared_ptr<grpc::Channel> multiplexed_;
};

Setup* setup = nullptr;

// Direct and multiplexed take turns within each iteration, so that both
// meet the same load on a shared machine; the ratio is theirs.
void ReportPair(benchmark::State& state, absl::Duration direct, absl::Duration mux,
                double units_per_iteration, const char* unit) {
  double n = static_cast<double>(state.iterations());
  state.counters["direct_" + std::string(unit)] =
      units_per_iteration * n / absl::ToDoubleSeconds(direct);
  state.counters["mux_" + std::string(unit)] = units_per_iteration * n / absl::ToDoubleSeconds(mux);
  state.counters["mux_over_direct_time"] =
      absl::ToDoubleSeconds(mux) / absl::ToDoubleSeconds(direct);
}

// Runs `op` for direct (false) and multiplexed (true) in alternating order
// and adds up the time of each.
template <typename Op>
void Alternate(int64_t i, absl::Duration& direct, absl::Duration& mux, Op op) {
  for (bool m : {i % 2 == 0, i % 2 != 0}) {
    absl::Time start = absl::Now();
    op(m);
    (m ? mux : direct) += absl::Now() - start;
  }
}

void BM_UnaryLatency(benchmark::State& state) {
  std::unique_ptr<health::Health::Stub> stubs[] = {health::Health::NewStub(setup->channel(false)),
                                                   health::Health::NewStub(setup->channel(true))};
  health::HealthCheckRequest request;
  absl::Duration direct, mux;
  int64_t i = 0;
  for (auto _ : state) {
    Alternate(i++, direct, mux, [&](bool m) {
      grpc::ClientContext context;
      health::HealthCheckResponse response;
      grpc::Status status = stubs[m]->Check(&context, request, &response);
      if (!status.ok()) state.SkipWithError(status.error_message().c_str());
    });
  }
  ReportPair(state, direct, mux, 1, "calls_per_s");
}
BENCHMARK(BM_UnaryLatency)->UseRealTime();

void Transfer(int writer_fd, int reader_fd) {
  std::thread writer([writer_fd] {
    std::vector<char> out(kChunk, 'x');
    for (size_t sent = 0; sent < kTransferBytes;) {
      ssize_t n = ::write(writer_fd, out.data(), kChunk);
      if (n <= 0) abort();
      sent += n;
    }
  });
  std::vector<char> in(kChunk);
  for (size_t got = 0; got < kTransferBytes;) {
    ssize_t n = ::read(reader_fd, in.data(), in.size());
    if (n <= 0) abort();
    got += n;
  }
  writer.join();
}

void BM_Throughput(benchmark::State& state) {
  std::pair<posix::UniqueFd, posix::UniqueFd> connections[] = {setup->Connection(false),
                                                               setup->Connection(true)};
  absl::Duration direct, mux;
  int64_t i = 0;
  for (auto _ : state) {
    Alternate(i++, direct, mux,
              [&](bool m) { Transfer(connections[m].first.get(), connections[m].second.get()); });
  }
  ReportPair(state, direct, mux, kTransferBytes / 1e6, "MB_per_s");
}
BENCHMARK(BM_Throughput)->UseRealTime();

// Prints as usual and keeps each benchmark's time ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto ratio = run.counters.find("mux_over_direct_time");
      if (!run.error_occurred && ratio != run.counters.end()) {
        ratios_[run.run_name.function_name] = ratio->second.value;
      }
    }
  }
  double Ratio(const std::string& name) const {
    auto it = ratios_.find(name);
    return it == ratios_.end() ? -1 : it->second;
  }

 private:
  std::map<std::string, double> ratios_;
};

}  // namespace
}  // namespace corvane::pluginframework::mux

int main(int argc, char** argv) {
  using namespace corvane::pluginframework::mux;
  benchmark::Initialize(&argc, argv);
  Setup env;
  setup = &env;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double latency = reporter.Ratio("BM_UnaryLatency");
  double time_ratio = reporter.Ratio("BM_Throughput");
  if (latency > 0) {
    std::printf("unary latency, multiplexed / direct: %.2f (goal <= 1.30)\n", latency);
  }
  if (time_ratio > 0) {
    std::printf("throughput, multiplexed / direct: %.2f (goal >= 0.50)\n", 1 / time_ratio);
  }
  setup = nullptr;
  benchmark::Shutdown();
  return 0;
}
