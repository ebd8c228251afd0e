#include "tools/plugin-host/admin.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/client_context.h>
#include <nlohmann/json.hpp>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "corvane/plugin/v1/common.grpc.pb.h"
#include "corvane/plugin/v1/watch_sync_provider.grpc.pb.h"
#include "pkg/errors/errors.h"
#include "pkg/pluginframework/unique_fd.h"
#include "tools/plugin-host/host.h"
#include "tools/plugin-host/import_writer.h"
#include "tools/plugin-host/interruption.h"
#include "tools/plugin-host/password.h"
#include "tools/plugin-host/probe.h"

namespace corvane::pluginhost {
namespace {

namespace v1 = corvane::plugin::v1;
using pluginframework::UniqueFd;

enum ExitStatus : int {
  kExitOk = 0,
  kExitFault = 1,
  kExitUsage = 2,
  kExitTransport = 3,
  kExitOutput = 4,
  kExitInterrupted = 130,
};

constexpr char kProgram[] = "corvane-plugin-host";

// Fixed fault texts of the plug-in that get verdicts of their own.
constexpr absl::string_view kNoTrackedMediaFault = "configured Tavrin user ID has no tracked media";
constexpr absl::string_view kNoPasswordFault = "read-only PostgreSQL password is required";
constexpr char kDefaultPlugin[] = "corvane-tavrin-plugin";

// ---------------------------------------------------------------------------
// Command line.

struct Options {
  std::string command;
  std::string plugin;  // empty: the plug-in beside this program
  std::map<std::string, std::string> settings;  // settings key -> value, as given
  PasswordSource password;
  bool tls = false;
  bool multiplex = false;
  absl::Duration timeout = absl::Seconds(30);
  ImportFormat format = ImportFormat::kJsonLines;
  std::string output;  // empty or "-": standard output
  int page_size = 0;   // 0: the manifest's max_batch_size
  bool help = false;
};

absl::Status UsageError(absl::string_view message) {
  return errors::New(message, absl::StatusCode::kInvalidArgument);
}

struct Flag {
  const char* name;
  bool takes_value;
  bool import_only;
  std::function<absl::Status(Options&, const std::string&)> set;
};

absl::Status SetBool(bool* target, const std::string& value, absl::string_view name) {
  if (value.empty() || !absl::SimpleAtob(value, target)) {
    return UsageError(absl::StrCat("--", name, " takes true or false, not ", errors::Quote(value)));
  }
  return absl::OkStatus();
}

const std::vector<Flag>& Flags() {
  static const auto* flags = new std::vector<Flag>{
      {"password-file", true, false,
       [](Options& o, const std::string& v) {
         o.password.file = v;
         return v.empty() ? UsageError("--password-file needs a path") : absl::OkStatus();
       }},
      {"password-env", true, false,
       [](Options& o, const std::string& v) {
         o.password.env = v;
         return v.empty() ? UsageError("--password-env needs a variable name") : absl::OkStatus();
       }},
      {"tls", false, false,
       [](Options& o, const std::string& v) { return SetBool(&o.tls, v, "tls"); }},
      {"multiplex", false, false,
       [](Options& o, const std::string& v) { return SetBool(&o.multiplex, v, "multiplex"); }},
      {"timeout", true, false,
       [](Options& o, const std::string& v) {
         if (!absl::ParseDuration(v, &o.timeout) || o.timeout <= absl::ZeroDuration()) {
           return UsageError(absl::StrCat("--timeout takes a duration such as 30s or 2m, not ",
                                          errors::Quote(v)));
         }
         return absl::OkStatus();
       }},
      {"format", true, true,
       [](Options& o, const std::string& v) {
         std::optional<ImportFormat> format = ParseImportFormat(v);
         if (!format) {
           return UsageError(
               absl::StrCat("--format takes jsonl, csv or table, not ", errors::Quote(v)));
         }
         o.format = *format;
         return absl::OkStatus();
       }},
      {"output", true, true,
       [](Options& o, const std::string& v) {
         o.output = v;
         return v.empty() ? UsageError("--output needs a path (- for standard output)")
                          : absl::OkStatus();
       }},
      {"page-size", true, true,
       [](Options& o, const std::string& v) {
         if (!absl::SimpleAtoi(v, &o.page_size) || o.page_size < 1) {
           return UsageError(
               absl::StrCat("--page-size takes a positive whole number, not ", errors::Quote(v)));
         }
         return absl::OkStatus();
       }},
  };
  return *flags;
}

absl::StatusOr<Options> ParseOptions(int argc, char** argv) {
  Options options;
  options.command = argv[0];
  std::vector<std::string> positional;
  bool flags_ended = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (flags_ended || !absl::StartsWith(arg, "-") || arg == "-") {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      flags_ended = true;
      continue;
    }
    if (arg == "-h" || arg == "--help" || arg == "-help") {
      options.help = true;
      continue;
    }
    std::string name = arg.substr(absl::StartsWith(arg, "--") ? 2 : 1);
    std::optional<std::string> value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "password") {
      return UsageError(
          "the password is not taken on the command line, where other users can read it; "
          "use --password-file, --password-env or the prompt");
    }
    const bool is_setting = name.find('.') != std::string::npos;
    const Flag* flag = nullptr;
    for (const Flag& candidate : Flags()) {
      if (name == candidate.name) flag = &candidate;
    }
    if (!is_setting && flag == nullptr) {
      return UsageError(absl::StrCat("unknown flag --", name));
    }
    if (flag != nullptr && flag->import_only && options.command != "import") {
      return UsageError(absl::StrCat("--", name, " belongs to the import command"));
    }
    if (!value && (is_setting || flag->takes_value)) {
      if (i + 1 == argc) return UsageError(absl::StrCat("--", name, " needs a value"));
      value = argv[++i];
    }
    if (is_setting) {
      options.settings[name] = *value;
    } else if (absl::Status s = flag->set(options, value.value_or("true")); !s.ok()) {
      return s;
    }
  }
  if (positional.size() > 1) {
    return UsageError(absl::StrCat("unexpected argument ", errors::Quote(positional[1])));
  }
  if (!positional.empty()) options.plugin = positional[0];
  return options;
}

std::string DefaultPluginPath() {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return kDefaultPlugin;
  std::string path(self, static_cast<size_t>(n));
  return absl::StrCat(path.substr(0, path.rfind('/') + 1), kDefaultPlugin);
}

std::string Help() {
  return absl::StrCat(
      "usage: ", kProgram, " check [flags] [<plug-in executable>]\n",
      "       ", kProgram, " import [flags] [<plug-in executable>]\n", R"(
check   launches the plug-in as the media server does, connects a profile with
        the settings and password given, and says in plain words whether that
        works, or what is wrong and what to do about it.
import  connects the same way, then reads the whole watched history page by
        page and writes it out; a summary follows on standard error, and a
        progress line while it runs when standard error is a terminal.

The plug-in executable defaults to corvane-tavrin-plugin beside this program.

Settings, named after the plug-in's settings keys. Each one not given takes
the default of the settings schema in the plug-in's manifest:
  --tavrin.host=HOST        host name or address of Tavrin's PostgreSQL server
  --tavrin.port=PORT        its TCP port
  --tavrin.database=NAME    Tavrin's database
  --tavrin.user=ROLE        the read-only PostgreSQL role
  --tavrin.sslmode=MODE     disable, require, verify-ca or verify-full; the
                            verifying modes check the server against the CA
                            in PGSSLROOTCERT (or ~/.postgresql/root.crt)
  --tavrin.user_id=ID       the Tavrin user whose watch history is read

The role's password, never on the command line (--password is refused):
  --password-file=PATH      read it from PATH; one final line break is dropped
  --password-env=NAME       read it from the environment variable NAME (the
                            plug-in is started without that variable)
  Without either, it is asked for on the terminal, without echo.

Talking to the plug-in:
  --tls                     mutual TLS with a client certificate made for this run
  --multiplex               every call as a stream of one multiplexed connection
  --timeout=DURATION        time allowed for each call (default 30s)

Import only:
  --format=jsonl|csv|table  JSON Lines (default), CSV (RFC 4180, CRLF line
                            ends, a header row) or a table aligned for reading;
                            times are UTC in RFC 3339 form. In CSV, a cell
                            that begins with = + - @, a tab or a carriage
                            return gets a leading apostrophe (') so that a
                            spreadsheet shows it as text instead of running it
                            as a formula; JSON Lines and the table are exact
  --output=PATH             write to PATH (replaced) instead of standard output
  --page-size=N             items per call, 1 to the plug-in's max_batch_size
                            (default: max_batch_size)

Exit status:
  0    check: connected; import: the whole history was written
  1    the plug-in refused (wrong password, missing read access, unreachable
       database or incompatible schema, user without tracked media) or a
       setting is bad
  2    usage error: unknown flag, bad flag value, no password
  3    the plug-in could not be launched, or failed or broke off a call
  4    the output could not be written
  130  interrupted
)");
}

// ---------------------------------------------------------------------------
// What the plug-in declares: the capability to use, its page limit and the
// settings with their defaults.

struct Declared {
  std::string capability_id;
  int max_batch_size = 0;
  // settings key -> schema property (with "type", "default", maybe "enum")
  std::map<std::string, nlohmann::json> settings;
};

absl::StatusOr<Declared> ReadDeclared(const v1::PluginManifest& manifest) {
  Declared declared;
  std::vector<const v1::ConfigSchema*> schemas;
  for (const v1::ConfigSchema& schema : manifest.global_config_schema()) schemas.push_back(&schema);
  for (const v1::CapabilityDescriptor& capability : manifest.capabilities()) {
    if (!capability.has_watch_sync_provider() || !declared.capability_id.empty()) continue;
    declared.capability_id = capability.id();
    declared.max_batch_size = capability.watch_sync_provider().max_batch_size();
    for (const v1::ConfigSchema& schema : capability.config_schema()) schemas.push_back(&schema);
  }
  if (declared.capability_id.empty()) {
    return errors::New("the plug-in's manifest declares no watch-sync capability");
  }
  for (const v1::ConfigSchema* schema : schemas) {
    nlohmann::json document = nlohmann::json::parse(schema->json_schema(), nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
      return errors::New(absl::StrCat("the settings schema ", errors::Quote(schema->key()),
                                      " in the plug-in's manifest is not a JSON object"));
    }
    const auto properties = document.find("properties");
    if (properties == document.end() || !properties->is_object()) continue;
    for (const auto& [name, property] : properties->items()) {
      declared.settings[absl::StrCat(schema->key(), ".", name)] = property;
    }
  }
  return declared;
}

// A schema default in the text form the host sends settings in.
std::string DefaultText(const nlohmann::json& property) {
  const auto found = property.find("default");
  if (found == property.end() || found->is_null()) return "";
  return found->is_string() ? found->get<std::string>() : found->dump();
}

// ---------------------------------------------------------------------------
// Verdicts: a fault (or a setting the schema rejects) in plain words.

using Settings = std::map<std::string, std::string>;

struct Verdict {
  std::string headline;
  std::string detail;
  std::string advice;
};

std::string Setting(const Settings& settings, absl::string_view name) {
  for (const auto& [key, value] : settings) {
    if (absl::EndsWith(key, absl::StrCat(".", name))) return value;
  }
  return "";
}

std::string Where(const Settings& s) {
  return absl::StrFormat("database %s on %s:%s as role %s (sslmode %s)", Setting(s, "database"),
                         Setting(s, "host"), Setting(s, "port"), Setting(s, "user"),
                         Setting(s, "sslmode"));
}

Verdict FaultVerdict(const v1::DezerOzazFault& fault, const Settings& s) {
  const std::string role = Setting(s, "user");
  switch (fault.code()) {
    case v1::WATCH_SYNC_FAULT_CODE_INVALID_CREDENTIAL:
      return {"wrong password",
              absl::StrCat("The server refused the password for role ", role, " (", Where(s),
                           ")."),
              absl::StrCat("Check that the password is the one of role ", role,
                           " and that this role exists; as the database owner, ALTER ROLE ", role,
                           " PASSWORD '...' sets a new one.")};
    case v1::WATCH_SYNC_FAULT_CODE_PERMISSION_DENIED:
      return {"missing read access",
              absl::StrCat("Role ", role, " may log in but may not read Tavrin's tables (",
                           Where(s), ")."),
              absl::StrCat("As the database owner run: GRANT CONNECT ON DATABASE ",
                           Setting(s, "database"), " TO ", role, "; GRANT USAGE ON SCHEMA public TO ",
                           role, "; GRANT SELECT ON ALL TABLES IN SCHEMA public TO ", role, ";")};
    case v1::WATCH_SYNC_FAULT_CODE_TEMPORARY:
      return {"database unreachable or schema incompatible",
              absl::StrCat("Could not use ", Where(s),
                           ": the server is down or not reachable from here, the host, port or "
                           "database name is wrong, the sslmode does not suit the server, or "
                           "a table or column Tavrin has is missing (the database is not "
                           "Tavrin's, or the role may not read that table, which hides it)."),
              absl::StrFormat(
                  "Check that psql \"host=%s port=%s dbname=%s user=%s sslmode=%s\" connects "
                  "from this machine and shows Tavrin's tables (app_movie, app_episode, ...); "
                  "if it does, try again later.",
                  Setting(s, "host"), Setting(s, "port"), Setting(s, "database"), role,
                  Setting(s, "sslmode"))};
    default:
      break;
  }
  if (fault.safe_message() == kNoTrackedMediaFault) {
    return {"user without tracked media",
            absl::StrCat("Tavrin user ", Setting(s, "user_id"),
                         " has no tracked movies or seasons in ", Where(s), "."),
            "Give the id of the Tavrin account whose history to import with --tavrin.user_id "
            "(SELECT id, username FROM app_user lists them)."};
  }
  if (fault.safe_message() == kNoPasswordFault) {
    return {"no password", "The password given is empty.",
            "Give the password of the read-only role through --password-file, --password-env "
            "or the prompt."};
  }
  if (fault.code() == v1::WATCH_SYNC_FAULT_CODE_INVALID_REQUEST) {
    return {"bad setting", absl::StrCat("The plug-in refused the request: ", fault.safe_message(),
                                        "."),
            "Correct the setting named and run again (--help lists them)."};
  }
  return {"refused", absl::StrCat("The plug-in reported: ", fault.safe_message(), "."),
          "Try again later; if it persists, run check for a diagnosis."};
}

// The host's admin form refuses what the settings schema forbids before it
// reaches the plug-in; so does this tool, for the kinds of rule the schema
// uses: enumerations and integer ranges.
std::optional<Verdict> SchemaVerdict(const Declared& declared, const Settings& settings) {
  for (const auto& [key, property] : declared.settings) {
    const std::string& value = settings.at(key);
    const auto allowed = property.find("enum");
    if (allowed != property.end() && allowed->is_array() &&
        std::find(allowed->begin(), allowed->end(), nlohmann::json(value)) == allowed->end()) {
      std::vector<std::string> names;
      for (const nlohmann::json& name : *allowed) {
        names.push_back(name.is_string() ? name.get<std::string>() : name.dump());
      }
      return Verdict{"bad setting",
                     absl::StrCat(key, " is ", errors::Quote(value), "; it must be one of ",
                                  absl::StrJoin(names, ", "), "."),
                     absl::StrCat("Correct --", key, " and run again.")};
    }
  }
  return std::nullopt;
}

void PrintFinding(std::ostream& out, absl::string_view kind, const Finding& finding) {
  out << kind << ": " << finding.cause << "\n  What to do: " << finding.advice << "\n";
}

void PrintVerdict(std::ostream& out, const Verdict& verdict) {
  PrintFinding(out, "FAILED",
               {absl::StrCat(verdict.headline, ": ", verdict.detail), verdict.advice});
}

// ---------------------------------------------------------------------------
// Progress and summary of an import.

std::string Count(int64_t n) {
  std::string digits = absl::StrCat(n < 0 ? -n : n);
  std::string grouped;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  return n < 0 ? "-" + grouped : grouped;
}

// "1 page", "2 pages".
std::string Counted(int64_t n, absl::string_view noun) {
  return absl::StrCat(Count(n), " ", noun, n == 1 ? "" : "s");
}

std::string InstantText(absl::Time t) {
  return absl::FormatTime("%Y-%m-%d%ET%H:%M:%E*SZ", t, absl::UTCTimeZone());
}

class Tally {
 public:
  explicit Tally(bool show_progress) : show_progress_(show_progress) {}

  void AddPage(const RemoteStates& items) {
    ++pages_;
    for (const v1::DezerOzazRemoteState& item : items) {
      ++items_;
      const auto type = item.media().media_type();
      if (type == v1::WATCH_SYNC_MEDIA_TYPE_MOVIE) ++movies_;
      if (type == v1::WATCH_SYNC_MEDIA_TYPE_EPISODE) ++episodes_;
      plays_ += item.watched().play_count();
      if (item.watched().has_last_watched_at()) {
        const auto& t = item.watched().last_watched_at();
        absl::Time at = absl::FromUnixSeconds(t.seconds()) + absl::Nanoseconds(t.nanos());
        if (!newest_ || at > *newest_) newest_ = at;
      }
    }
    const absl::Time now = absl::Now();
    if (show_progress_ && now - last_shown_ >= absl::Milliseconds(100)) {
      last_shown_ = now;
      std::cerr << "\r\033[Kimporting: " << Count(items_) << " items, " << Count(pages_)
                << " pages, " << Count(Rate()) << " items/s" << std::flush;
    }
  }

  void ClearProgress() {
    if (show_progress_ && last_shown_ != absl::InfinitePast()) std::cerr << "\r\033[K";
  }

  int64_t items() const { return items_; }
  int64_t pages() const { return pages_; }

  std::string Summary() const {
    return absl::StrCat(
        Counted(items_, "item"), " in ", Counted(pages_, "page"), ": ", Counted(movies_, "movie"),
        ", ", Counted(episodes_, "episode"), ", ", Counted(plays_, "play"),
        " in total\nnewest watch: ",
        newest_ ? InstantText(*newest_) : "none", "\nelapsed: ",
        absl::FormatDuration(absl::Trunc(absl::Now() - started_, absl::Milliseconds(1))), " (",
        Count(Rate()), " items/s)");
  }

 private:
  int64_t Rate() const {
    const double seconds = absl::ToDoubleSeconds(absl::Now() - started_);
    return seconds > 0 ? static_cast<int64_t>(static_cast<double>(items_) / seconds) : 0;
  }

  const bool show_progress_;
  const absl::Time started_ = absl::Now();
  absl::Time last_shown_ = absl::InfinitePast();
  int64_t items_ = 0, pages_ = 0, movies_ = 0, episodes_ = 0, plays_ = 0;
  std::optional<absl::Time> newest_;
};

// ---------------------------------------------------------------------------
// One run of a command against one launched plug-in.

class AdminRun {
 public:
  AdminRun(const Options& options, Interruption& interruption)
      : options_(options), interruption_(interruption) {}

  int Run() {
    LaunchOptions launch;
    launch.executable = options_.plugin.empty() ? DefaultPluginPath() : options_.plugin;
    launch.tls = options_.tls;
    launch.multiplex = options_.multiplex ? "true" : "";
    // The password stays with this process.
    if (!options_.password.env.empty()) launch.environment[options_.password.env] = std::nullopt;
    absl::StatusOr<std::unique_ptr<PluginHost>> host = PluginHost::Start(launch);
    if (!host.ok()) {
      Error(errors::Wrap(host.status(), "launch the plug-in"));
      return kExitTransport;
    }
    host_ = host->get();
    if (absl::Status connected = host_->Connect(); !connected.ok()) {
      Error(errors::Wrap(connected, absl::StrCat("connect to the plug-in ", launch.executable)));
      ShowPluginLog();
      return kExitTransport;
    }
    int status = options_.command == "check" ? Check() : Import();
    absl::StatusOr<int> exit_status = host_->Shutdown(absl::Seconds(10));
    if (!exit_status.ok() || *exit_status != 0) {
      std::cerr << kProgram << ": the plug-in did not stop cleanly: "
                << (exit_status.ok() ? absl::StrCat("exit status ", *exit_status)
                                     : std::string(exit_status.status().message()))
                << "\n";
      ShowPluginLog();
      if (status == kExitOk) status = kExitTransport;
    }
    return status;
  }

 private:
  static void Error(const absl::Status& status) {
    std::cerr << kProgram << ": " << status.message() << "\n";
  }

  // The end of the plug-in's log, for failures that it may explain.
  void ShowPluginLog() {
    std::string log = host_->process().Stderr();
    if (log.empty()) return;
    constexpr size_t kTail = 2000;
    if (log.size() > kTail) log = "..." + log.substr(log.size() - kTail);
    std::cerr << "plug-in log:\n" << log << (absl::EndsWith(log, "\n") ? "" : "\n");
  }

  // A unary call under the time-out, cancelled by an interruption. Fails
  // with the transport's error; a status of kExitInterrupted or
  // kExitTransport is left in `failure`.
  template <typename Request, typename Response, typename Method>
  bool Call(Method method, absl::string_view name, const Request& request, Response* response,
            int* failure) {
    grpc::ClientContext context;
    context.set_deadline(absl::ToChronoTime(absl::Now() + options_.timeout));
    grpc::Status status;
    {
      auto watch = interruption_.Cancels(context);
      status = method(&context, request, response);
    }
    if (interruption_.interrupted()) {
      std::cerr << kProgram << ": interrupted\n";
      *failure = kExitInterrupted;
      return false;
    }
    if (!status.ok()) {
      std::cerr << kProgram << ": " << name << " failed: " << status.error_message() << " (code "
                << static_cast<int>(status.error_code()) << ")\n";
      ShowPluginLog();
      *failure = kExitTransport;
      return false;
    }
    return true;
  }

  // Reads the manifest, fills in the settings and the password and connects
  // the profile. Returns kExitOk with the answer in `connected`.
  int Connect(v1::DezerOzazCredentialResponse* connected) {
    int failure = kExitOk;
    auto runtime = v1::Runtime::NewStub(host_->channel());
    v1::GetManifestResponse manifest;
    if (!Call(
            [&](grpc::ClientContext* c, const v1::GetManifestRequest& q, v1::GetManifestResponse* r) {
              return runtime->GetManifest(c, q, r);
            },
            "GetManifest", v1::GetManifestRequest(), &manifest, &failure)) {
      return failure;
    }
    absl::StatusOr<Declared> declared = ReadDeclared(manifest.manifest());
    if (!declared.ok()) {
      Error(declared.status());
      return kExitTransport;
    }
    declared_ = *std::move(declared);
    for (const auto& [key, value] : options_.settings) {
      if (declared_.settings.count(key) == 0) {
        std::vector<std::string> known;
        for (const auto& [name, property] : declared_.settings) known.push_back("--" + name);
        Error(UsageError(absl::StrCat("unknown setting --", key, "; the plug-in's settings are ",
                                      absl::StrJoin(known, ", "))));
        return kExitUsage;
      }
    }
    for (const auto& [key, property] : declared_.settings) {
      auto given = options_.settings.find(key);
      settings_[key] = given != options_.settings.end() ? given->second : DefaultText(property);
    }
    if (std::optional<Verdict> verdict = SchemaVerdict(declared_, settings_)) {
      return Refused(*verdict);
    }

    absl::StatusOr<std::string> password = ReadPassword(
        options_.password,
        absl::StrFormat("Password of PostgreSQL role %s at %s:%s: ", Setting(settings_, "user"),
                        Setting(settings_, "host"), Setting(settings_, "port")),
        interruption_.fd());
    if (!password.ok()) {
      if (absl::IsCancelled(password.status())) {
        std::cerr << kProgram << ": interrupted\n";
        return kExitInterrupted;
      }
      Error(password.status());
      return kExitUsage;
    }

    v1::DezerOzazExchangeAPIKeyRequest request;
    request.set_capability_id(declared_.capability_id);
    request.mutable_provider_config()->mutable_values()->insert(settings_.begin(),
                                                                settings_.end());
    request.set_api_key(*password);
    auto provider = v1::DezerOzazProvider::NewStub(host_->channel());
    if (!Call(
            [&](grpc::ClientContext* c, const v1::DezerOzazExchangeAPIKeyRequest& q,
                v1::DezerOzazCredentialResponse* r) { return provider->ExchangeAPIKey(c, q, r); },
            "ExchangeAPIKey", request, connected, &failure)) {
      return failure;
    }
    if (connected->has_fault()) {
      if (options_.command == "check") {
        if (std::optional<Finding> finding = Diagnose(connected->fault(), *password)) {
          PrintFinding(std::cout, "FAILED", *finding);
          return kExitFault;
        }
      }
      return Refused(FaultVerdict(connected->fault(), settings_));
    }
    return kExitOk;
  }

  // The database probe, for the faults whose cause the plug-in keeps to
  // itself.
  std::optional<Finding> Diagnose(const v1::DezerOzazFault& fault, const std::string& password) {
    // Settings errors name their cause already.
    if (fault.code() == v1::WATCH_SYNC_FAULT_CODE_INVALID_REQUEST &&
        fault.safe_message() != kNoTrackedMediaFault) {
      return std::nullopt;
    }
    ProbeSettings probe;
    probe.host = Setting(settings_, "host");
    probe.database = Setting(settings_, "database");
    probe.user = Setting(settings_, "user");
    probe.sslmode = Setting(settings_, "sslmode");
    probe.password = password;
    if (!absl::SimpleAtoi(Setting(settings_, "port"), &probe.port) ||
        !absl::SimpleAtoi(Setting(settings_, "user_id"), &probe.user_id)) {
      return std::nullopt;
    }
    probe.ssl_root_cert = DefaultSslRootCert(std::getenv("PGSSLROOTCERT"), std::getenv("HOME"));
    probe.timeout = std::min(options_.timeout, absl::Seconds(10));
    return ProbeDatabase(probe, SystemResolver());
  }

  void WarnAboutTransport() {
    if (std::optional<Finding> warning =
            TransportWarning(Setting(settings_, "host"), Setting(settings_, "sslmode"))) {
      PrintFinding(std::cout, "WARNING", *warning);
    }
  }

  int Refused(const Verdict& verdict) {
    PrintVerdict(options_.command == "check" ? std::cout : std::cerr, verdict);
    return kExitFault;
  }

  int Check() {
    v1::DezerOzazCredentialResponse connected;
    if (int status = Connect(&connected); status != kExitOk) {
      WarnAboutTransport();
      return status;
    }
    const v1::DezerOzazAccount& account = connected.account();
    std::cout << "OK: connected as " << account.display_name() << " (" << account.external_subject()
              << ")\n  " << Where(settings_) << "\n";
    WarnAboutTransport();
    return kExitOk;
  }

  int Import() {
    v1::DezerOzazCredentialResponse connected;
    if (int status = Connect(&connected); status != kExitOk) return status;
    int page_size = options_.page_size;
    if (page_size == 0) page_size = declared_.max_batch_size > 0 ? declared_.max_batch_size : 100;
    if (declared_.max_batch_size > 0 && page_size > declared_.max_batch_size) {
      Error(UsageError(absl::StrCat("--page-size may be at most the plug-in's max_batch_size, ",
                                    declared_.max_batch_size)));
      return kExitUsage;
    }

    v1::DezerOzazListRemoteStateRequest request;
    v1::DezerOzazAuthenticatedContext& context = *request.mutable_context();
    context.set_capability_id(declared_.capability_id);
    context.mutable_provider_config()->mutable_values()->insert(settings_.begin(), settings_.end());
    *context.mutable_credentials() = connected.credentials();
    request.set_page_size(page_size);
    request.add_state_kinds(v1::WATCH_SYNC_REMOTE_STATE_KIND_WATCHED);

    // Opened only now, so that a failed connection leaves an existing file alone.
    UniqueFd output_file;
    int output_fd = STDOUT_FILENO;
    if (!options_.output.empty() && options_.output != "-") {
      output_file.reset(::open(options_.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                               0666));
      if (!output_file.valid()) {
        Error(errors::FromErrno(errno, absl::StrCat("open ", errors::Quote(options_.output))));
        return kExitOutput;
      }
      output_fd = output_file.get();
    }
    std::unique_ptr<ImportWriter> writer = ImportWriter::New(options_.format, output_fd);
    Tally tally(::isatty(STDERR_FILENO) == 1);
    auto provider = v1::DezerOzazProvider::NewStub(host_->channel());
    int status = kExitOk;
    std::string cursor;
    for (;;) {
      v1::DezerOzazListRemoteStateResponse page;
      if (!Call(
              [&](grpc::ClientContext* c, const v1::DezerOzazListRemoteStateRequest& q,
                  v1::DezerOzazListRemoteStateResponse* r) {
                return provider->ListRemoteState(c, q, r);
              },
              "ListRemoteState", request, &page, &status)) {
        break;
      }
      if (page.has_fault()) {
        tally.ClearProgress();
        status = Refused(FaultVerdict(page.fault(), settings_));
        break;
      }
      if (absl::Status written = writer->WritePage(page.items()); !written.ok()) {
        tally.ClearProgress();
        Error(written);
        status = kExitOutput;
        break;
      }
      tally.AddPage(page.items());
      if (page.next_page_token().empty()) {
        cursor = page.next_cursor();
        break;
      }
      if (page.next_page_token() == request.page_token()) {
        tally.ClearProgress();
        Error(errors::New("the plug-in handed back the page token it was given"));
        status = kExitTransport;
        break;
      }
      request.set_page_token(page.next_page_token());
    }
    tally.ClearProgress();
    if (absl::Status finished = writer->Finish(); !finished.ok() && status != kExitOutput) {
      Error(finished);
      status = kExitOutput;
    }
    if (status == kExitOk) {
      std::cerr << "imported " << tally.Summary() << "\nas of: " << cursor << "\n";
    } else {
      std::cerr << "import stopped after " << tally.Summary()
                << "\nthe output holds the items read until then, as a complete document\n";
    }
    return status;
  }

  const Options& options_;
  Interruption& interruption_;
  PluginHost* host_ = nullptr;
  Declared declared_;
  Settings settings_;
};

// A write to a closed pipe fails with EPIPE instead of ending the process.
// A handler rather than SIG_IGN, which the plug-in would inherit.
void NoteBrokenPipes() {
  struct sigaction action = {};
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace

bool IsAdminCommand(absl::string_view name) { return name == "check" || name == "import"; }

std::string AdminUsage() {
  return "  check: connect a profile with the given settings and password and explain the "
         "outcome\n"
         "  import: write the whole watched history as JSON Lines, CSV or a table\n"
         "  (for these two: corvane-plugin-host check|import --help)\n";
}

int RunAdminCommand(int argc, char** argv) {
  absl::StatusOr<Options> options = ParseOptions(argc, argv);
  if (!options.ok()) {
    std::cerr << kProgram << ": " << options.status().message() << "\nRun " << kProgram << " "
              << argv[0] << " --help for the flags.\n";
    return kExitUsage;
  }
  if (options->help) {
    std::cout << Help();
    return kExitOk;
  }
  NoteBrokenPipes();
  absl::StatusOr<std::unique_ptr<Interruption>> interruption = Interruption::Install();
  if (!interruption.ok()) {
    std::cerr << kProgram << ": " << interruption.status().message() << "\n";
    return kExitTransport;
  }
  return AdminRun(*options, **interruption).Run();
}

}  // namespace corvane::pluginhost
