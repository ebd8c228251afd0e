#include "pkg/pluginframework/serve.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include <grpcpp/server.h>

#include "absl/base/thread_annotations.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "pkg/errors/errors.h"
#include "pkg/pluginframework/broker/broker.h"
#include "pkg/pluginframework/certificate.h"
#include "pkg/pluginframework/connection_sink.h"
#include "pkg/pluginframework/controller.h"
#include "pkg/pluginframework/fd_io.h"
#include "pkg/pluginframework/grpcservices/health_service.h"
#include "pkg/pluginframework/grpcservices/reflection_service.h"
#include "pkg/pluginframework/handshake.h"
#include "pkg/pluginframework/interrupt_watcher.h"
#include "pkg/pluginframework/mux/listener.h"
#include "pkg/pluginframework/stdio_relay.h"
#include "pkg/pluginframework/tls_config.h"
#include "pkg/pluginframework/unix_listener.h"

namespace corvane::pluginframework {
namespace {

constexpr absl::string_view kNotAPluginMessage =
    "This binary is a plugin. These are not meant to be executed directly.\n"
    "Please execute the program that consumes these plugins, which will\n"
    "load any plugins automatically\n";

std::string ProcessGetenv(absl::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value == nullptr ? std::string() : std::string(value);
}

// The default logger writes to the standard error the process has now; a
// duplicate keeps it reachable after descriptor 2 is redirected. It stays
// open for the life of the process, as the logger may.
std::shared_ptr<Logger> DefaultLogger() {
  int fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  return Logger::New(fd >= 0 ? fd : STDERR_FILENO);
}

// Makes the server's certificate and the TLS configuration for a host that
// sent its client certificates. Aborts when the certificate cannot be made.
TLSConfig AutoMutualTLS(const std::string& client_certificates, Logger& logger) {
  logger.Info("configuring server automatic mTLS");
  TLSConfig config;
  config.trusted_pem = ParsableCertificates(client_certificates);
  if (config.trusted_pem.empty()) {
    logger.Error("client cert provided but failed to parse", {"cert", client_certificates});
  }
  absl::StatusOr<Certificate> identity = GenerateCertificate();
  if (!identity.ok()) {
    logger.Error("failed to generate server certificate", {"error", identity.status()});
    std::abort();
  }
  if (absl::Status loaded = LoadKeyPair(*identity); !loaded.ok()) {
    logger.Error("failed to parse server certificate", {"error", loaded});
    std::abort();
  }
  config.identity = std::move(*identity);
  if (config.trusted_pem.empty()) config.trusted_pem = config.identity.certificate_pem;
  return config;
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

absl::StatusOr<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errors::FromErrno(errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Stops serving on the host's request: the listener stops taking
// connections, and once the accept loop has handed over its last one, the
// gRPC server stops at once (cancelling the Shutdown call itself, hence
// another thread); then the broker closes.
class Stopper {
 public:
  Stopper(Listener& listener, GRPCBroker& broker, absl::Notification& accept_loop_ended)
      : listener_(listener), broker_(broker), accept_loop_ended_(accept_loop_ended) {}
  ~Stopper() { Wait(); }

  // Waits for a requested stop to complete.
  void Wait() {
    std::thread thread;
    {
      absl::MutexLock lock(&mu_);
      thread = std::move(thread_);
    }
    if (thread.joinable()) thread.join();
  }

  void SetServer(grpc::Server* server) {
    absl::MutexLock lock(&mu_);
    server_ = server;
  }

  void Request() {
    absl::MutexLock lock(&mu_);
    if (requested_) return;
    requested_ = true;
    thread_ = std::thread([this, server = server_] {
      listener_.Close();
      accept_loop_ended_.WaitForNotification();
      server->Shutdown(std::chrono::system_clock::now());
      broker_.Close();
    });
  }

  bool requested() {
    absl::MutexLock lock(&mu_);
    return requested_;
  }

 private:
  Listener& listener_;
  GRPCBroker& broker_;
  absl::Notification& accept_loop_ended_;
  absl::Mutex mu_;
  grpc::Server* server_ ABSL_GUARDED_BY(mu_) = nullptr;
  bool requested_ ABSL_GUARDED_BY(mu_) = false;
  std::thread thread_ ABSL_GUARDED_BY(mu_);
};

absl::Status AcceptLoop(Listener& listener, ConnectionSink& sink) {
  for (;;) {
    absl::StatusOr<UniqueFd> connection = listener.Accept();
    if (!connection.ok()) return connection.status();
    sink.Deliver(std::move(*connection));
  }
}

}  // namespace

void Serve(const ServeConfig& config) {
  const Getenv getenv = config.getenv ? config.getenv : Getenv(ProcessGetenv);

  if (config.handshake.magic_cookie_key.empty() ||
      getenv(config.handshake.magic_cookie_key) != config.handshake.magic_cookie_value) {
    (void)WriteAll(STDERR_FILENO, kNotAPluginMessage);
    std::exit(1);
  }

  const VersionChoice version = NegotiateVersion(getenv("PLUGIN_PROTOCOL_VERSIONS"),
                                                 {config.handshake.protocol_version});
  for (const std::string& piece : version.invalid_pieces) {
    (void)WriteAll(STDERR_FILENO,
             absl::StrFormat("server sent invalid plugin version %s", errors::Quote(piece)));
  }

  const std::shared_ptr<Logger> logger = config.logger ? config.logger : DefaultLogger();

  const SocketSettings socket_settings = SocketSettings::FromEnvironment(getenv);
  absl::StatusOr<std::unique_ptr<UnixListener>> unix_listener =
      UnixListener::Open(socket_settings);
  if (!unix_listener.ok()) {
    logger->Error("plugin init error", {"error", unix_listener.status()});
    return;
  }

  std::optional<TLSConfig> tls;
  if (std::string client_certificates = getenv("PLUGIN_CLIENT_CERT");
      !client_certificates.empty()) {
    tls = AutoMutualTLS(client_certificates, *logger);
  }

  absl::StatusOr<Pipe> stdout_pipe = MakePipe();
  absl::StatusOr<Pipe> stderr_pipe = stdout_pipe.ok() ? MakePipe() : stdout_pipe.status();
  if (!stderr_pipe.ok()) {
    (void)WriteAll(STDERR_FILENO, absl::StrFormat("Error preparing plugin: %s\n",
                                            stderr_pipe.status().message()));
    (*unix_listener)->Close();
    std::exit(1);
  }

  const std::string multiplex = getenv("PLUGIN_MULTIPLEX_GRPC");
  std::unique_ptr<Listener> main_listener = std::move(*unix_listener);
  mux::MuxListener* multiplexer = nullptr;
  if (MultiplexingRequested(multiplex)) {
    std::unique_ptr<mux::MuxListener> wrapped =
        mux::MuxListener::Wrap(std::move(main_listener), {.logger = logger});
    multiplexer = wrapped.get();
    main_listener = std::move(wrapped);
  }
  Listener& listener = *main_listener;

  BrokerOptions broker_options;
  broker_options.logger = logger;
  if (tls) {
    broker_options.tls = BrokerTLSConfig{tls->trusted_pem, tls->identity.certificate_pem,
                                         tls->identity.private_key_pem};
  }
  broker_options.socket_dir = socket_settings.directory;
  broker_options.socket_group = socket_settings.group;
  broker_options.multiplexer = multiplexer;
  GRPCBroker broker(std::move(broker_options));
  absl::Notification serving_ended;
  Stopper stopper(listener, broker, serving_ended);
  ControllerService controller([&stopper] { stopper.Request(); });
  HealthService health;
  health.SetServingStatus("plugin", grpc::health::v1::HealthCheckResponse::SERVING);
  ReflectionService reflection;
  std::shared_ptr<StdioRelay> stdio = StdioRelay::Start(
      std::move(stdout_pipe->read), std::move(stderr_pipe->read), logger);

  // Everything the server needs is declared above it, so it goes first.
  std::unique_ptr<PrivateSocket> private_socket;
  std::unique_ptr<grpc::Server> server;
  absl::Status init = [&]() -> absl::Status {
    grpc::ServerBuilder builder;
    if (tls) {
      absl::StatusOr<std::unique_ptr<PrivateSocket>> socket =
          PrivateSocket::Create(socket_settings.directory);
      if (!socket.ok()) return socket.status();
      private_socket = std::move(*socket);
      builder.AddListeningPort(private_socket->GrpcAddress(), ServerCredentials(*tls));
    }
    builder.RegisterService(&health);
    reflection.AddTo(builder);
    builder.RegisterService(broker.service());
    broker.Start();
    builder.RegisterService(&controller);
    builder.RegisterService(stdio.get());
    for (const auto& [name, plugin] : config.plugins) {
      if (absl::Status status = plugin->GRPCServer(broker, builder); !status.ok()) {
        return errors::New(absl::StrFormat("error registering %s: %s", errors::Quote(name),
                                           status.message()));
      }
    }
    server = builder.BuildAndStart();
    if (server == nullptr) return errors::New("failed to start the gRPC server");
    return absl::OkStatus();
  }();
  if (!init.ok()) {
    logger->Error("protocol init", {"error", init});
    broker.Close();
    listener.Close();
    return;
  }
  stopper.SetServer(server.get());
  std::unique_ptr<ConnectionSink> sink =
      private_socket ? NewBridgeSink(*private_socket) : NewDirectSink(*server);

  logger->Debug("plugin address", {"network", listener.Network(), "address", listener.Address()});
  // Interrupts are ignored from the handshake on. The watcher starts just
  // before the line goes out, so that a host which signals as soon as it has
  // read the line never meets the default action.
  if (absl::Status status = WatchInterrupts(logger); !status.ok()) {
    logger->Warn("interrupt signals keep their default action", {"error", status});
  }
  std::fflush(stdout);
  (void)WriteAll(STDOUT_FILENO,
           FormatHandshakeLine({.app_version = version.version,
                                .network = listener.Network(),
                                .address = listener.Address(),
                                .server_certificate =
                                    tls ? Base64NoPadding(tls->identity.certificate_der) : "",
                                .multiplexing_supported = !multiplex.empty()}));

  ::dup2(stdout_pipe->write.get(), STDOUT_FILENO);
  ::dup2(stderr_pipe->write.get(), STDERR_FILENO);
  stdout_pipe->write.reset();
  stderr_pipe->write.reset();

  // The accept loop is the serving task; the gRPC runtime's own threads
  // serve the connections it hands over.
  absl::Status accept_error = AcceptLoop(listener, *sink);
  if (!stopper.requested()) logger->Error("grpc server", {"error", accept_error});
  serving_ended.Notify();

  // Serving can also end because the listener failed; the server then stops
  // here rather than with the process.
  stopper.Request();
  stopper.Wait();
  stdio->Close();
}

}  // namespace corvane::pluginframework
