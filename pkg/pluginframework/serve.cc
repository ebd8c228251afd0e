#include "pkg/pluginframework/serve.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <grpc/grpc.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/server.h>

#include "absl/base/thread_annotations.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "pkg/errors/errors.h"
#include "pkg/launch/environment.h"
#include "pkg/launch/handshake_line.h"
#include "pkg/launch/negotiation.h"
#include "pkg/pluginframework/broker/broker.h"
#include "pkg/pluginframework/connection_calls.h"
#include "pkg/pluginframework/connection_sink.h"
#include "pkg/pluginframework/controller.h"
#include "pkg/pluginframework/fatal_signals.h"
#include "pkg/pluginframework/grpcservices/health_service.h"
#include "pkg/pluginframework/grpcservices/reflection_service.h"
#include "pkg/pluginframework/interrupt_watcher.h"
#include "pkg/pluginframework/mux/mux_listener.h"
#include "pkg/pluginframework/stdio_relay.h"
#include "pkg/pluginframework/tls/certificate.h"
#include "pkg/pluginframework/tls/tls_config.h"
#include "pkg/pluginframework/tls_sink.h"
#include "pkg/pluginframework/unix_listener.h"
#include "pkg/posix/fd_io.h"
#include "pkg/posix/thread.h"

namespace corvane::pluginframework {
namespace {

constexpr absl::string_view kNotAPluginMessage =
    "This binary is a plugin. These are not meant to be executed directly.\n"
    "Please execute the program that consumes these plugins, which will\n"
    "load any plugins automatically\n";

// The default logger writes to the standard error the process has now; a
// duplicate keeps it reachable after descriptor 2 is redirected. It stays
// open for the life of the process, as the logger may.
std::shared_ptr<Logger> DefaultLogger() {
  int fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  return Logger::New(fd >= 0 ? fd : STDERR_FILENO);
}

// Makes the server's certificate and the TLS configuration for a host that
// sent its client certificates.
absl::StatusOr<TLSConfig> AutoMutualTLS(const std::string& client_certificates, Logger& logger) {
  logger.Info("configuring server automatic mTLS");
  TLSConfig config;
  config.trusted_pem = ParsableCertificates(client_certificates);
  if (config.trusted_pem.empty()) {
    logger.Error("client cert provided but failed to parse", {"cert", client_certificates});
  }
  absl::StatusOr<Certificate> identity = GenerateCertificate();
  if (!identity.ok()) {
    logger.Error("failed to generate server certificate", {"error", identity.status()});
    return identity.status();
  }
  if (absl::Status loaded = LoadKeyPair(*identity); !loaded.ok()) {
    logger.Error("failed to parse server certificate", {"error", loaded});
    return loaded;
  }
  config.identity = std::move(*identity);
  if (config.trusted_pem.empty()) config.trusted_pem = config.identity.certificate_pem;
  return config;
}

struct Pipe {
  posix::UniqueFd read;
  posix::UniqueFd write;
};

absl::StatusOr<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errors::FromErrno(errno);
  return Pipe{posix::UniqueFd(fds[0]), posix::UniqueFd(fds[1])};
}

// Streams one connection may have open at once. The host's connection
// carries the broker stream and StreamStdio for as long as it is served,
// besides the handful of calls the host makes at a time; 32 leaves room for
// bursts (a client queues calls beyond the limit until a stream ends, and a
// stream the client opens regardless is refused), while one connection
// cannot take more than a quarter of the server's threads.
constexpr int kMaxStreamsPerConnection = 32;
// Threads the synchronous server may run calls on, across connections:
// every open call holds one, long-lived streams and listings that wait on
// the database included. Four connections at their stream limit; a call
// for which no thread may be started ends at once with RESOURCE_EXHAUSTED.
constexpr int kMaxServerThreads = 128;

// How long the end of serving waits for the gRPC server to finish stopping.
// Stopping cancels every call; a handler that ignores its cancellation is
// left behind rather than holding the process beyond the host's patience.
constexpr absl::Duration kStopWait = absl::Milliseconds(1500);

// Stops serving on the host's request: the listener stops taking
// connections, and once the accept loop has handed over its last one, the
// sink drops the connections it carries and the gRPC server stops at once
// (cancelling the Shutdown call itself, hence another thread); then the
// broker closes.
class Stopper {
 public:
  Stopper(Listener& listener, GRPCBroker& broker, absl::Notification& accept_loop_ended)
      : listener_(listener), broker_(broker), accept_loop_ended_(accept_loop_ended) {}
  ~Stopper() {
    std::thread thread;
    {
      absl::MutexLock lock(&mu_);
      thread = std::move(thread_);
    }
    if (thread.joinable()) thread.join();
  }

  // Waits up to `timeout` for a requested stop to complete; whether it did.
  bool WaitFor(absl::Duration timeout) { return stopped_.WaitForNotificationWithTimeout(timeout); }

  void SetServer(grpc::Server* server, ConnectionSink* sink) {
    absl::MutexLock lock(&mu_);
    server_ = server;
    sink_ = sink;
  }

  void Request() {
    absl::MutexLock lock(&mu_);
    if (requested_) return;
    requested_ = true;
    const auto stop = [this, server = server_, sink = sink_] {
      listener_.Close();
      accept_loop_ended_.WaitForNotification();
      if (sink != nullptr) sink->Close();
      if (server != nullptr) server->Shutdown(std::chrono::system_clock::now());
      broker_.Close();
      stopped_.Notify();
    };
    absl::StatusOr<std::thread> thread = posix::StartThread("stop", stop);
    if (thread.ok()) {
      thread_ = *std::move(thread);
    } else {
      // Without a thread of its own the stop runs here; a Shutdown call
      // then ends with its own reply rather than its connection.
      stop();
    }
  }

  bool requested() {
    absl::MutexLock lock(&mu_);
    return requested_;
  }

 private:
  Listener& listener_;
  GRPCBroker& broker_;
  absl::Notification& accept_loop_ended_;
  absl::Notification stopped_;
  absl::Mutex mu_;
  grpc::Server* server_ ABSL_GUARDED_BY(mu_) = nullptr;
  ConnectionSink* sink_ ABSL_GUARDED_BY(mu_) = nullptr;
  bool requested_ ABSL_GUARDED_BY(mu_) = false;
  std::thread thread_ ABSL_GUARDED_BY(mu_);
};

absl::Status AcceptLoop(Listener& listener, ConnectionSink& sink) {
  for (;;) {
    absl::StatusOr<posix::UniqueFd> connection = listener.Accept();
    if (!connection.ok()) return connection.status();
    sink.Deliver(std::move(*connection));
  }
}

// Everything that serving shares with the gRPC server's threads. Members
// are destroyed in reverse order: the server first, as it uses the rest.
// When handlers outlive the stop, the whole of it is left to the process's
// end instead.
struct Serving {
  Serving(std::unique_ptr<Listener> listener, BrokerOptions broker_options,
          std::shared_ptr<StdioRelay> stdio)
      : listener(std::move(listener)),
        broker(std::move(broker_options)),
        stopper(*this->listener, broker, accept_loop_ended),
        controller([this] { stopper.Request(); }),
        stdio(std::move(stdio)) {}

  std::unique_ptr<Listener> listener;
  GRPCBroker broker;
  absl::Notification accept_loop_ended;
  Stopper stopper;
  ControllerService controller;
  HealthService health;
  ReflectionService reflection;
  std::shared_ptr<StdioRelay> stdio;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<ConnectionSink> sink;
};

// What serving left to running handlers, reachable for the rest of the
// process (leak checkers see it is kept on purpose).
Serving* abandoned_serving = nullptr;

// The cookie proves that the host started this process.
bool StartedByHost(const ServeConfig& config, const launch::Getenv& getenv) {
  return !config.handshake.magic_cookie_key.empty() &&
         getenv(config.handshake.magic_cookie_key) == config.handshake.magic_cookie_value;
}

// The version to speak; each piece of the host's list that is no number is
// reported on standard error.
launch::VersionChoice ChooseVersion(const ServeConfig& config, const launch::Getenv& getenv) {
  launch::VersionChoice version = launch::NegotiateVersion(
      getenv(launch::kProtocolVersionsVariable), {config.handshake.protocol_version});
  for (const std::string& piece : version.invalid_pieces) {
    (void)posix::WriteAll(STDERR_FILENO, absl::StrFormat("server sent invalid plugin version %s",
                                                         errors::Quote(piece)));
  }
  return version;
}

// Mutual TLS, when the host sent its client certificates.
struct ServerTLS {
  TLSConfig config;
  SSLContextPtr context;
};
absl::StatusOr<std::optional<ServerTLS>> SetUpTLS(const launch::Getenv& getenv, Logger& logger) {
  const std::string client_certificates = getenv(launch::kClientCertVariable);
  if (client_certificates.empty()) return std::nullopt;
  absl::StatusOr<TLSConfig> made = AutoMutualTLS(client_certificates, logger);
  if (!made.ok()) return made.status();
  absl::StatusOr<SSLContextPtr> context = ServerContext(*made);
  if (!context.ok()) return context.status();
  return ServerTLS{*std::move(made), *std::move(context)};
}

// The listener serving accepts from: the socket, wrapped by the multiplexer
// when the host asked for it (`multiplexer` then points at the wrapper).
absl::StatusOr<std::unique_ptr<Listener>> ListenerFor(std::unique_ptr<UnixListener> socket,
                                                      absl::string_view multiplex,
                                                      const std::shared_ptr<Logger>& logger,
                                                      mux::MuxListener** multiplexer) {
  *multiplexer = nullptr;
  if (!launch::MultiplexingRequested(multiplex)) return socket;
  // On failure the socket closes with the listener it was handed to.
  absl::StatusOr<std::unique_ptr<mux::MuxListener>> wrapped =
      mux::MuxListener::Wrap(std::move(socket), {.logger = logger});
  if (!wrapped.ok()) return wrapped.status();
  *multiplexer = wrapped->get();
  return std::unique_ptr<Listener>(*std::move(wrapped));
}

// Builds and starts the gRPC server with the framework's services and the
// plug-ins', and the connection sink that feeds it.
absl::Status BuildServer(const ServeConfig& config, Serving& serving, SSLContextPtr tls_context,
                         const std::shared_ptr<Logger>& logger) {
  // gRPC stays initialised until the process ends: the server's destruction
  // then leaves the library's threads to the exit. The library's last
  // shutdown would join its background poller, which after a write that had
  // to wait for the reader (a large page) sleeps in a poll of up to 10 s, and
  // the host, expecting the process gone soon after Shutdown, would wait
  // that long for nothing.
  grpc_init();
  grpc::ServerBuilder builder;
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, kMaxStreamsPerConnection);
  grpc::ResourceQuota quota("plugin-server");
  quota.SetMaxThreads(kMaxServerThreads);
  builder.SetResourceQuota(quota);
  std::shared_ptr<ConnectionCalls> calls;
  if (!tls_context) {
    calls = ConnectionCalls::New();
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> counters;
    counters.push_back(calls->InterceptorFactory());
    builder.experimental().SetInterceptorCreators(std::move(counters));
  }
  builder.RegisterService(&serving.health);
  serving.reflection.AddTo(builder);
  builder.RegisterService(serving.broker.service());
  if (absl::Status started = serving.broker.Start(); !started.ok()) return started;
  builder.RegisterService(&serving.controller);
  builder.RegisterService(serving.stdio.get());
  for (const auto& [name, plugin] : config.plugins) {
    if (absl::Status status = plugin->GRPCServer(serving.broker, builder); !status.ok()) {
      return errors::New(
          absl::StrFormat("error registering %s: %s", errors::Quote(name), status.message()),
          status.code());
    }
  }
  serving.server = builder.BuildAndStart();
  if (serving.server == nullptr) {
    return errors::New("failed to start the gRPC server", absl::StatusCode::kInternal);
  }
  SinkOptions sink_options{.logger = logger, .calls = std::move(calls)};
  if (tls_context) {
    serving.sink = NewTLSSink(*serving.server, std::move(tls_context), std::move(sink_options));
    return absl::OkStatus();
  }
  absl::StatusOr<std::unique_ptr<ConnectionSink>> sink =
      NewDirectSink(*serving.server, std::move(sink_options));
  if (!sink.ok()) return sink.status();
  serving.sink = std::move(*sink);
  return absl::OkStatus();
}

// Tells the host where to connect, then hands the standard streams to the
// relay: the line always reaches the host's descriptor.
void Announce(const launch::HandshakeLine& line, Pipe& stdout_pipe, Pipe& stderr_pipe,
              const std::shared_ptr<Logger>& logger) {
  logger->Debug("plugin address", {"network", line.network, "address", line.address});
  // Interrupts are ignored from the handshake on. The watcher starts just
  // before the line goes out, so that a host which signals as soon as it has
  // read the line never meets the default action.
  if (absl::Status status = WatchInterrupts(logger); !status.ok()) {
    logger->Warn("interrupt signals keep their default action", {"error", status});
  }
  std::fflush(stdout);
  (void)posix::WriteAll(STDOUT_FILENO, launch::FormatHandshakeLine(line));

  ::dup2(stdout_pipe.write.get(), STDOUT_FILENO);
  ::dup2(stderr_pipe.write.get(), STDERR_FILENO);
  stdout_pipe.write.reset();
  stderr_pipe.write.reset();
}

// Serves until the host stops the plug-in or the listener fails; then stops
// the server, leaving handlers that do not return to the process's end.
void ServeUntilStopped(std::unique_ptr<Serving> serving, const std::shared_ptr<Logger>& logger) {
  // The accept loop is the serving task; the gRPC runtime's own threads
  // serve the connections it hands over.
  absl::Status accept_error = AcceptLoop(*serving->listener, *serving->sink);
  if (!serving->stopper.requested()) logger->Error("grpc server", {"error", accept_error});
  serving->accept_loop_ended.Notify();

  // Serving can also end because the listener failed; the server then stops
  // here rather than with the process.
  serving->stopper.Request();
  const bool stopped = serving->stopper.WaitFor(kStopWait);
  serving->stdio->Close();
  if (!stopped) {
    // The socket file is gone already (the listener closed first).
    logger->Warn("calls still running after the stop; leaving them to the process's end");
    abandoned_serving = serving.release();
  }
}

}  // namespace

int Serve(const ServeConfig& config) {
  // A host that goes away closes the pipes and sockets this process writes
  // to; that makes writes fail, which every writer here handles.
  std::signal(SIGPIPE, SIG_IGN);
  const launch::Getenv getenv =
      config.getenv ? config.getenv : launch::Getenv(launch::ProcessGetenv);

  if (!StartedByHost(config, getenv)) {
    (void)posix::WriteAll(STDERR_FILENO, kNotAPluginMessage);
    return 1;
  }
  const launch::VersionChoice version = ChooseVersion(config, getenv);

  const std::shared_ptr<Logger> logger = config.logger ? config.logger : DefaultLogger();
  if (absl::Status status = RemoveSocketFilesOnFatalSignals(); !status.ok()) {
    logger->Warn("a fatal signal may leave the socket file behind", {"error", status});
  }

  const SocketSettings socket_settings = SocketSettings::FromEnvironment(getenv);
  absl::StatusOr<std::unique_ptr<UnixListener>> socket =
      UnixListener::Open(socket_settings, logger);
  if (!socket.ok()) {
    logger->Error("plugin init error", {"error", socket.status()});
    return 0;
  }

  absl::StatusOr<std::optional<ServerTLS>> tls = SetUpTLS(getenv, *logger);
  if (!tls.ok()) {
    logger->Error("failed to configure TLS", {"error", tls.status()});
    return 1;
  }

  absl::StatusOr<Pipe> stdout_pipe = MakePipe();
  absl::StatusOr<Pipe> stderr_pipe = stdout_pipe.ok() ? MakePipe() : stdout_pipe.status();
  if (!stderr_pipe.ok()) {
    (void)posix::WriteAll(STDERR_FILENO, absl::StrFormat("Error preparing plugin: %s\n",
                                                         stderr_pipe.status().message()));
    return 1;
  }

  const std::string multiplex = getenv(launch::kMultiplexVariable);
  mux::MuxListener* multiplexer = nullptr;
  absl::StatusOr<std::unique_ptr<Listener>> listener =
      ListenerFor(*std::move(socket), multiplex, logger, &multiplexer);
  if (!listener.ok()) {
    logger->Error("plugin init error", {"error", listener.status()});
    return 0;
  }

  BrokerOptions broker_options;
  broker_options.logger = logger;
  if (*tls) {
    const TLSConfig& config = (*tls)->config;
    broker_options.tls = BrokerTLSConfig{config.trusted_pem, config.identity.certificate_pem,
                                         config.identity.private_key_pem};
  }
  broker_options.socket_dir = socket_settings.directory;
  broker_options.socket_group = socket_settings.group;
  broker_options.multiplexer = multiplexer;
  auto serving = std::make_unique<Serving>(
      *std::move(listener), std::move(broker_options),
      StdioRelay::Start(std::move(stdout_pipe->read), std::move(stderr_pipe->read), logger));
  serving->health.SetServingStatus("plugin", grpc::health::v1::HealthCheckResponse::SERVING);

  // Nothing was served: what was built is taken down, the socket file removed.
  const auto abandon = [&serving](int status) {
    serving->broker.Close();
    serving->listener->Close();
    if (serving->server) serving->server->Shutdown(std::chrono::system_clock::now());
    serving->stdio->Close();
    return status;
  };
  if (absl::Status init =
          BuildServer(config, *serving, *tls ? std::move((*tls)->context) : nullptr, logger);
      !init.ok()) {
    logger->Error("protocol init", {"error", init});
    return abandon(0);
  }
  if (config.before_handshake) {
    if (const int status = config.before_handshake(); status != 0) return abandon(status);
  }
  serving->stopper.SetServer(serving->server.get(), serving->sink.get());

  Announce({.app_version = version.version,
            .network = serving->listener->Network(),
            .address = serving->listener->Address(),
            .server_certificate_der = *tls ? (*tls)->config.identity.certificate_der : "",
            .multiplexing_supported = !multiplex.empty()},
           *stdout_pipe, *stderr_pipe, logger);
  ServeUntilStopped(std::move(serving), logger);
  return 0;
}

}  // namespace corvane::pluginframework

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
// Serving leaves gRPC's threads to the process's end when handlers do not
// return (see Serve); ThreadSanitizer is told those are not leaks by mistake.
extern "C" const char* __tsan_default_suppressions() {
  return "thread:grpc_core::Thread::Thread\n";
}
#endif
#endif
