// The smallest gRPC C++ server a plug-in could be: the standard health
// service on a Unix socket and nothing else. The launch and memory benchmark
// (path_bench) compares the plug-in with it.
//
// Listens in $TMPDIR (or /tmp), prints a handshake line in the plug-in
// form ("1|1|unix|<socket>|grpc|") once it serves, and stops on SIGTERM or
// SIGINT, removing its socket.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "grpc/health/v1/health.grpc.pb.h"

namespace {

class ServingHealth final : public grpc::health::v1::Health::Service {
  grpc::Status Check(grpc::ServerContext*, const grpc::health::v1::HealthCheckRequest*,
                     grpc::health::v1::HealthCheckResponse* response) override {
    response->set_status(grpc::health::v1::HealthCheckResponse::SERVING);
    return grpc::Status::OK;
  }
};

}  // namespace

int main() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before gRPC starts its threads

  const char* tmp = std::getenv("TMPDIR");
  const std::string socket = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                             "/min-health-" + std::to_string(::getpid()) + ".sock";
  ServingHealth health;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + socket, grpc::InsecureServerCredentials());
  builder.RegisterService(&health);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr) {
    std::fprintf(stderr, "min_health_server: cannot listen on %s\n", socket.c_str());
    return 1;
  }
  std::printf("1|1|unix|%s|grpc|\n", socket.c_str());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop, &signal);
  server->Shutdown();
  ::unlink(socket.c_str());
  return 0;
}
