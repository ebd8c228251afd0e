// corvane-plugin-host: does the host's side of a plug-in launch from a shell
// and prints what the plug-in answered as JSON.
//
//   corvane-plugin-host [flags] <command> <plug-in executable> [-- args...]
//
// Every command starts the plug-in, completes the handshake, does its work
// and stops the plug-in again through its controller.
#include <cstdio>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <google/protobuf/util/json_util.h>
#include <grpcpp/client_context.h>
#include <nlohmann/json.hpp>

#include "absl/flags/flag.h"
#include "absl/flags/parse.h"
#include "absl/flags/usage.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/time/time.h"
#include "corvane/plugin/v1/common.grpc.pb.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "pkg/errors/errors.h"
#include "pkg/pluginframework/certificate.h"
#include "tools/plugin-host/admin.h"
#include "tools/plugin-host/host.h"

ABSL_FLAG(bool, tls, false, "ask the plug-in for mutual TLS with a generated client certificate");
ABSL_FLAG(std::string, multiplex, "", "value for PLUGIN_MULTIPLEX_GRPC (unset when empty)");
ABSL_FLAG(std::string, socket_dir, "", "value for PLUGIN_UNIX_SOCKET_DIR (unset when empty)");
ABSL_FLAG(std::string, socket_group, "", "value for PLUGIN_UNIX_SOCKET_GROUP (unset when empty)");
ABSL_FLAG(std::string, protocol_versions, "1", "value for PLUGIN_PROTOCOL_VERSIONS");
ABSL_FLAG(absl::Duration, timeout, absl::Seconds(10), "time allowed for each step");
ABSL_FLAG(std::string, service, "plugin", "service name for the health command");
ABSL_FLAG(bool, log, false, "copy the plug-in's standard error to this one's at the end");

namespace corvane::pluginhost {
namespace {

using Json = nlohmann::ordered_json;

grpc::ClientContext* WithDeadline(grpc::ClientContext& context) {
  context.set_deadline(absl::ToChronoTime(absl::Now() + absl::GetFlag(FLAGS_timeout)));
  return &context;
}

absl::Status RpcError(const grpc::Status& status, absl::string_view method) {
  return errors::New(absl::StrCat(method, ": ", status.error_message(), " (code ",
                                  static_cast<int>(status.error_code()), ")"));
}

absl::StatusOr<Json> HandshakeCommand(PluginHost& host) {
  const Handshake& handshake = host.handshake();
  return Json{{"coreVersion", handshake.core_version},
              {"appVersion", handshake.app_version},
              {"network", handshake.network},
              {"address", handshake.address},
              {"protocol", handshake.protocol},
              {"serverCertificate",
               pluginframework::Base64NoPadding(handshake.server_certificate_der)},
              {"multiplexing", handshake.multiplexing}};
}

absl::StatusOr<Json> HealthCommand(PluginHost& host) {
  grpc::ClientContext context;
  grpc::health::v1::HealthCheckRequest request;
  request.set_service(absl::GetFlag(FLAGS_service));
  grpc::health::v1::HealthCheckResponse response;
  grpc::Status status = grpc::health::v1::Health::NewStub(host.channel())
                            ->Check(WithDeadline(context), request, &response);
  if (!status.ok()) return RpcError(status, "Health/Check");
  return Json{{"service", request.service()},
              {"status", grpc::health::v1::HealthCheckResponse::ServingStatus_Name(
                             response.status())}};
}

absl::StatusOr<Json> ManifestCommand(PluginHost& host) {
  grpc::ClientContext context;
  corvane::plugin::v1::GetManifestRequest request;
  corvane::plugin::v1::GetManifestResponse response;
  grpc::Status status = corvane::plugin::v1::Runtime::NewStub(host.channel())
                            ->GetManifest(WithDeadline(context), request, &response);
  if (!status.ok()) return RpcError(status, "Runtime/GetManifest");
  std::string text;
  auto printed = google::protobuf::util::MessageToJsonString(response.manifest(), &text, {});
  if (!printed.ok()) return errors::New(absl::StrCat("encode manifest: ", printed.ToString()));
  return Json::parse(text);
}

struct Command {
  const char* name;
  const char* help;
  std::function<absl::StatusOr<Json>(PluginHost&)> run;  // null: only shut down
};

const std::vector<Command>& Commands() {
  static const auto* commands = new std::vector<Command>{
      {"handshake", "print the parsed handshake line", HandshakeCommand},
      {"health", "check the health of --service", HealthCommand},
      {"manifest", "print the manifest from Runtime/GetManifest", ManifestCommand},
      {"shutdown", "stop the plug-in and print its exit status", nullptr},
  };
  return *commands;
}

absl::StatusOr<Json> Run(const Command& command, LaunchOptions options) {
  absl::StatusOr<std::unique_ptr<PluginHost>> host = PluginHost::Start(std::move(options));
  if (!host.ok()) return host.status();
  const auto copy_log = [&host] {
    if (absl::GetFlag(FLAGS_log)) std::cerr << (*host)->process().Stderr();
  };
  absl::Status connected = (*host)->Connect();
  absl::StatusOr<Json> result = Json::object();
  if (!connected.ok()) {
    result = connected;
  } else if (command.run) {
    result = command.run(**host);
  }
  absl::StatusOr<int> exit_status = connected.ok()
                                        ? (*host)->Shutdown(absl::GetFlag(FLAGS_timeout))
                                        : (*host)->process().Wait(absl::GetFlag(FLAGS_timeout));
  copy_log();
  if (!result.ok()) return result;
  if (!exit_status.ok()) return exit_status.status();
  if (!command.run) {
    (*result)["exitStatus"] = *exit_status;
  } else if (*exit_status != 0) {
    return errors::New(absl::StrCat("plug-in exited with status ", *exit_status));
  }
  return result;
}

std::string Usage() {
  std::string usage =
      "corvane-plugin-host [flags] <command> <plug-in executable> [-- args...]\n\ncommands:\n";
  for (const Command& command : Commands()) {
    absl::StrAppend(&usage, "  ", command.name, ": ", command.help, "\n");
  }
  absl::StrAppend(&usage, "\ncorvane-plugin-host check|import [flags] [<plug-in executable>]\n",
                  AdminUsage());
  return usage;
}

int Main(int argc, char** argv) {
  // The administrator's commands take settings flags of their own.
  if (argc >= 2 && IsAdminCommand(argv[1])) return RunAdminCommand(argc - 1, argv + 1);
  absl::SetProgramUsageMessage(Usage());
  std::vector<char*> positional = absl::ParseCommandLine(argc, argv);
  if (positional.size() < 3) {
    std::cerr << Usage();
    return 2;
  }
  const std::string name = positional[1];
  const Command* command = nullptr;
  for (const Command& candidate : Commands()) {
    if (name == candidate.name) command = &candidate;
  }
  if (command == nullptr) {
    std::cerr << "corvane-plugin-host: unknown command " << errors::Quote(name) << "\n" << Usage();
    return 2;
  }
  LaunchOptions options;
  options.executable = positional[2];
  options.arguments.assign(positional.begin() + 3, positional.end());
  options.tls = absl::GetFlag(FLAGS_tls);
  options.multiplex = absl::GetFlag(FLAGS_multiplex);
  options.socket_dir = absl::GetFlag(FLAGS_socket_dir);
  options.socket_group = absl::GetFlag(FLAGS_socket_group);
  options.protocol_versions = absl::GetFlag(FLAGS_protocol_versions);
  options.handshake_timeout = absl::GetFlag(FLAGS_timeout);

  absl::StatusOr<Json> result = Run(*command, std::move(options));
  if (!result.ok()) {
    std::cerr << "corvane-plugin-host: " << result.status().message() << "\n";
    return 1;
  }
  std::cout << result->dump(2) << "\n";
  return 0;
}

}  // namespace
}  // namespace corvane::pluginhost

int main(int argc, char** argv) { return corvane::pluginhost::Main(argc, argv); }
