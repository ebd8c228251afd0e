// corvane-plugin-host: does the host's side of a plug-in launch from a shell.
//
//   corvane-plugin-host <command> [flags] [<plug-in executable>] [-- args...]
//
// check, import and setup-sql (admin.h) serve the administrator; handshake, health,
// manifest and shutdown print what the plug-in answered as JSON. Every
// command starts the plug-in, completes the handshake, does its work and
// stops the plug-in again through its controller. One flag parser (flags.h)
// serves every command, and each command's --help shows its own usage.
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <google/protobuf/util/json_util.h>
#include <grpcpp/client_context.h>
#include <nlohmann/json.hpp>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/time.h"
#include "corvane/plugin/v1/common.grpc.pb.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "pkg/errors/errors.h"
#include "pkg/errors/grpc_status.h"
#include "pkg/launch/handshake_line.h"
#include "pkg/pluginhost/host.h"
#include "tools/plugin-host/admin.h"
#include "tools/plugin-host/admin_options.h"
#include "tools/plugin-host/flags.h"

namespace corvane::tools::plugin_host {
namespace {

using Json = nlohmann::ordered_json;

// The flags of the launching commands.
struct LaunchFlags {
  bool tls = false;
  std::string multiplex;     // PLUGIN_MULTIPLEX_GRPC, unset when empty
  std::string socket_dir;    // PLUGIN_UNIX_SOCKET_DIR, unset when empty
  std::string socket_group;  // PLUGIN_UNIX_SOCKET_GROUP, unset when empty
  std::string protocol_versions = "1";
  // The handshake, a command's RPC and the wait for the exit each get this value whole, not what
  // the step before left over, so a run with 10 s can last well beyond 10 s.
  absl::Duration timeout = absl::Seconds(10);
  std::string service = "plugin";  // health only
  bool log = false;
};

// One instance for the whole process, allocated once and never destroyed, so nothing can read it
// after its destructor at exit. Main fills it through LaunchFlagSpecs before Run starts; the
// command functions read it here because their signature carries only the host.
LaunchFlags& Flags() {
  static auto* flags = new LaunchFlags;
  return *flags;
}

// Cannot fail; the status is there so that text flags fit the same setter type as SetBool and
// SetDuration. An empty value is accepted, so --multiplex= ends up the same as leaving the flag
// out.
absl::Status SetText(std::string* target, const std::string& value) {
  *target = value;
  return absl::OkStatus();
}

// The setters hold `f` by reference, so it must outlive the returned specs. All launching commands
// share this list: --service parses for each of them, though HealthCommand alone reads it.
std::vector<FlagSpec> LaunchFlagSpecs(LaunchFlags& f) {
  return {
      {"tls", false,
       [&f](absl::string_view n, const std::string& v) { return SetBool(n, v, &f.tls); }},
      {"multiplex", true,
       [&f](absl::string_view, const std::string& v) { return SetText(&f.multiplex, v); }},
      {"socket-dir", true,
       [&f](absl::string_view, const std::string& v) { return SetText(&f.socket_dir, v); }},
      {"socket-group", true,
       [&f](absl::string_view, const std::string& v) { return SetText(&f.socket_group, v); }},
      {"protocol-versions", true,
       [&f](absl::string_view, const std::string& v) { return SetText(&f.protocol_versions, v); }},
      {"timeout", true,
       [&f](absl::string_view n, const std::string& v) { return SetDuration(n, v, &f.timeout); }},
      {"service", true,
       [&f](absl::string_view, const std::string& v) { return SetText(&f.service, v); }},
      {"log", false,
       [&f](absl::string_view n, const std::string& v) { return SetBool(n, v, &f.log); }},
  };
}

// The defaults shown here are typed by hand, while the values in force are the initialisers in
// LaunchFlags; change both together. --service is absent because CommandUsage adds it for health
// alone.
constexpr char kLaunchFlagsHelp[] = R"(flags:
  --tls                       mutual TLS with a client certificate made for this run
  --multiplex=VALUE           value for PLUGIN_MULTIPLEX_GRPC (unset when not given)
  --socket-dir=PATH           value for PLUGIN_UNIX_SOCKET_DIR (unset when not given)
  --socket-group=GROUP        value for PLUGIN_UNIX_SOCKET_GROUP (unset when not given)
  --protocol-versions=LIST    value for PLUGIN_PROTOCOL_VERSIONS (default 1)
  --timeout=DURATION          time allowed for each step (default 10s)
  --log                       copy the plug-in's standard error to this one's at the end
)";

// The deadline is a point in time counted from this call, so call it right where the RPC starts.
// It hands back the address of the caller's context, which must outlive the RPC and serve only
// that one.
grpc::ClientContext* WithDeadline(grpc::ClientContext& context) {
  context.set_deadline(absl::ToChronoTime(absl::Now() + Flags().timeout));
  return &context;
}

// Puts the method and the numeric code into the message, because Main prints the message alone. A
// kNotFound error from the health check reads "Health/Check: ... (code 5)". The code itself is
// kept on the new status too.
absl::Status RpcError(const grpc::Status& status, absl::string_view method) {
  const absl::Status error = errors::FromGrpcStatus(status);
  return errors::New(
      absl::StrCat(method, ": ", error.message(), " (code ", static_cast<int>(error.code()), ")"),
      error.code());
}

// Makes no call of its own: it reports what the host parsed while starting the plug-in. Run still
// connects first, so a plug-in that prints a good line but cannot be reached gives an error, not
// this output.
absl::StatusOr<Json> HandshakeCommand(pluginhost::PluginHost& host) {
  const launch::HandshakeLine& handshake = host.handshake();
  return Json{{"coreVersion", handshake.core_version},
              {"appVersion", handshake.app_version},
              {"network", handshake.network},
              {"address", handshake.address},
              {"protocol", handshake.protocol},
              {"serverCertificate", launch::Base64NoPadding(handshake.server_certificate_der)},
              {"multiplexing", handshake.multiplexing_supported}};
}

// A plug-in that answers NOT_SERVING is a successful check: the name lands in "status" and the
// tool still exits with 0 if the plug-in stops cleanly. Scripts must read the field; only a failed
// RPC becomes an error here.
absl::StatusOr<Json> HealthCommand(pluginhost::PluginHost& host) {
  grpc::ClientContext context;
  grpc::health::v1::HealthCheckRequest request;
  request.set_service(Flags().service);
  grpc::health::v1::HealthCheckResponse response;
  grpc::Status status = grpc::health::v1::Health::NewStub(host.channel())
                            ->Check(WithDeadline(context), request, &response);
  if (!status.ok()) return RpcError(status, "Health/Check");
  return Json{
      {"service", request.service()},
      {"status", grpc::health::v1::HealthCheckResponse::ServingStatus_Name(response.status())}};
}

// The manifest goes from protobuf to JSON text and back into Json, so that Main can print it like
// any other result. With default print options, fields without presence that hold their default
// value are left out, so a missing key can mean zero, false or empty.
absl::StatusOr<Json> ManifestCommand(pluginhost::PluginHost& host) {
  grpc::ClientContext context;
  corvane::plugin::v1::GetManifestRequest request;
  corvane::plugin::v1::GetManifestResponse response;
  grpc::Status status = corvane::plugin::v1::Runtime::NewStub(host.channel())
                            ->GetManifest(WithDeadline(context), request, &response);
  if (!status.ok()) return RpcError(status, "Runtime/GetManifest");
  std::string text;
  auto printed = google::protobuf::util::MessageToJsonString(response.manifest(), &text, {});
  if (!printed.ok()) {
    return errors::New(absl::StrCat("encode manifest: ", printed.ToString()),
                       absl::StatusCode::kInternal);
  }
  return Json::parse(text);
}

// `run` is called only after Connect has succeeded, and what it returns is printed only if the
// plug-in then stops with status 0.
struct Command {
  const char* name;
  const char* help;
  std::function<absl::StatusOr<Json>(pluginhost::PluginHost&)> run;  // null: only shut down
};

// Both the lookup in Main and the list in Usage come from this table, so a new entry shows up in
// both. Its name must not be one that IsAdminCommand accepts, since Main asks that first.
const std::vector<Command>& Commands() {
  static const auto* commands = new std::vector<Command>{
      {"handshake", "print the parsed handshake line", HandshakeCommand},
      {"health", "check the health of --service", HealthCommand},
      {"manifest", "print the manifest from Runtime/GetManifest", ManifestCommand},
      {"shutdown", "stop the plug-in and print its exit status", nullptr},
  };
  return *commands;
}

// Once the plug-in has started, no step returns early: a failed connection or command is kept in
// `result` until the plug-in has been dealt with and its log copied. Returning sooner would skip
// both.
absl::StatusOr<Json> Run(const Command& command, pluginhost::LaunchOptions options) {
  absl::StatusOr<std::unique_ptr<pluginhost::PluginHost>> host =
      pluginhost::PluginHost::Start(std::move(options));
  // Without a host there is no captured standard error to read, so --log copies nothing on this
  // path.
  if (!host.ok()) return host.status();
  // Called only after the wait for the exit, so that what the plug-in writes while stopping is
  // included.
  const auto copy_log = [&host] {
    if (Flags().log) std::cerr << (*host)->process().Stderr();
  };
  absl::Status connected = (*host)->Connect();
  absl::StatusOr<Json> result = Json::object();
  if (!connected.ok()) {
    result = connected;
  } else if (command.run) {
    result = command.run(**host);
  }
  // Shutdown is used only on an established connection; otherwise the process is just waited for,
  // within the same time limit.
  absl::StatusOr<int> exit_status = connected.ok() ? (*host)->Shutdown(Flags().timeout)
                                                   : (*host)->process().Wait(Flags().timeout);
  copy_log();
  // The first failure wins: an error from connecting or from the command hides a failed stop,
  // which in turn comes before a non-zero exit status.
  if (!result.ok()) return result;
  if (!exit_status.ok()) return exit_status.status();
  // For shutdown the exit status is the answer: a plug-in that ends with 3 gives {"exitStatus": 3}
  // and the tool exits with 0. After health the same 3 becomes an error and the tool exits with 1.
  if (!command.run) {
    (*result)["exitStatus"] = *exit_status;
  } else if (*exit_status != 0) {
    return errors::New(absl::StrCat("plug-in exited with status ", *exit_status));
  }
  return result;
}

std::string Usage() {
  std::string usage = absl::StrCat(
      "usage: corvane-plugin-host <command> [flags] [<plug-in executable>] [-- args...]\n"
      "       corvane-plugin-host --version\n\n"
      "Does the media server's side of a plug-in launch from a shell.\n\n"
      "commands:\n",
      AdminUsage());
  for (const Command& command : Commands()) {
    // Names are padded to ten columns: "health" gets four spaces of padding, then the separating
    // one. A name longer than ten would push its help text out of line.
    absl::StrAppend(&usage, absl::StrFormat("  %-10s %s\n", command.name, command.help));
  }
  absl::StrAppend(&usage, "\n", kProgram, " <command> --help shows the usage of a command.\n");
  return usage;
}

std::string CommandUsage(const Command& command) {
  // `name` is a plain char pointer, so the comparison with "health" below goes through
  // string_view; a bare == would compare addresses.
  return absl::StrCat("usage: ", kProgram, " ", command.name,
                      " [flags] [<plug-in executable>] [-- args...]\n\n", command.help,
                      "; the arguments after -- go to the plug-in.\n"
                      "The plug-in executable defaults to corvane-tavrin-plugin beside this "
                      "program,\nor, installed from the package, /usr/lib/corvane-tavrin-plugin/."
                      "\n\n",
                      kLaunchFlagsHelp,
                      absl::string_view(command.name) == "health"
                          ? "  --service=NAME              the service to check (default plugin)\n"
                          : "");
}

// Status 2 marks a wrong command line, apart from the 1 of a failed run. `hint` is printed as it
// is and has to bring its own final line break.
int UsageError(absl::string_view message, absl::string_view hint) {
  std::cerr << kProgram << ": " << message << "\n" << hint;
  return 2;
}

int Main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Recognised only as the sole argument; with anything after it, --version is looked up as a
  // command name and refused.
  if (args.size() == 1 && args[0] == "--version") {
    std::cout << kProgram << " " << CORVANE_VERSION << "\n";
    return 0;
  }
  // Usage that was asked for goes to standard output with status 0; a bare call gets the same text
  // on standard error with status 2.
  if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "-help") {
    (args.empty() ? std::cerr : std::cout) << Usage();
    return args.empty() ? 2 : 0;
  }
  // The administrator's commands take settings flags of their own.
  if (IsAdminCommand(args[0])) return RunAdminCommand(argc - 1, argv + 1);
  const Command* command = nullptr;
  for (const Command& candidate : Commands()) {
    if (args[0] == candidate.name) command = &candidate;
  }
  if (command == nullptr) {
    return UsageError(absl::StrCat("unknown command ", errors::Quote(args[0])), Usage());
  }
  // Parsing starts after the command name, so `positional` never holds it. The setters write
  // straight into Flags(), which is therefore complete once this succeeds.
  absl::StatusOr<CommandLine> line =
      ParseFlags({args.begin() + 1, args.end()}, LaunchFlagSpecs(Flags()));
  if (!line.ok()) {
    return UsageError(line.status().message(), absl::StrCat("Run ", kProgram, " ", command->name,
                                                            " --help for its usage.\n"));
  }
  // Answered before anything is launched, so help needs no plug-in to be installed.
  if (line->help) {
    std::cout << CommandUsage(*command);
    return 0;
  }
  const LaunchFlags& flags = Flags();
  pluginhost::LaunchOptions options;
  // The executable comes before "--"; what follows it goes to the plug-in.
  const bool named = line->before_dashes > 0;
  // With positional {"p", "-v"} and before_dashes 1, "p" is run with the argument "-v". With
  // {"-v"} and before_dashes 0, the default plug-in is run and "-v" is still its argument, not
  // taken for the executable.
  options.executable = named ? line->positional[0] : DefaultPluginPath();
  options.arguments.assign(line->positional.begin() + (named ? 1 : 0), line->positional.end());
  options.tls = flags.tls;
  options.multiplex = flags.multiplex;
  options.socket_dir = flags.socket_dir;
  options.socket_group = flags.socket_group;
  options.protocol_versions = flags.protocol_versions;
  options.handshake_timeout = flags.timeout;

  absl::StatusOr<Json> result = Run(*command, std::move(options));
  // Errors go to standard error alone, so a reader of standard output gets either one JSON
  // document or nothing.
  if (!result.ok()) {
    std::cerr << kProgram << ": " << result.status().message() << "\n";
    return 1;
  }
  std::cout << result->dump(2) << "\n";
  return 0;
}

}  // namespace
}  // namespace corvane::tools::plugin_host

int main(int argc, char** argv) { return corvane::tools::plugin_host::Main(argc, argv); }
