/*
 * Carries out the check, import and setup-sql commands. RunAdminCommand parses the arguments;
 * setup-sql merely turns settings into a script, while the other two go through an AdminRun, which
 * launches the plug-in, runs the command and shuts the plug-in down. Connect comes first in both:
 * it fills the settings, parsed configuration and password that the listing, the probe and the
 * count of left-out items rely on. Remote calls pass through Call, which turns failures into exit
 * statuses, and refusals or database time-outs go on to Explain.
 */
#include "tools/plugin-host/admin.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/client_context.h>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "corvane/plugin/v1/common.grpc.pb.h"
#include "corvane/plugin/v1/watch_sync_provider.grpc.pb.h"
#include "internal/provider/config.h"
#include "internal/provider/faults.h"
#include "internal/tavrin/call_context.h"
#include "pkg/errors/errors.h"
#include "pkg/errors/grpc_status.h"
#include "pkg/pluginhost/host.h"
#include "pkg/posix/unique_fd.h"
#include "tools/plugin-host/admin_options.h"
#include "tools/plugin-host/declared_settings.h"
#include "tools/plugin-host/flags.h"
#include "tools/plugin-host/import_report.h"
#include "tools/plugin-host/import_tally.h"
#include "tools/plugin-host/import_writer.h"
#include "tools/plugin-host/interruption.h"
#include "tools/plugin-host/password.h"
#include "tools/plugin-host/probe.h"
#include "tools/plugin-host/role_sql.h"
#include "tools/plugin-host/verdict.h"

namespace corvane::tools::plugin_host {
namespace {

namespace v1 = corvane::plugin::v1;
using posix::UniqueFd;

// kExitFault covers refused settings, faults the plug-in answers with and database time-outs;
// kExitTransport covers a plug-in that cannot be launched, reached or understood, or that stops
// badly.
enum ExitStatus : int {
  kExitOk = 0,
  kExitFault = 1,
  kExitUsage = 2,
  kExitTransport = 3,
  kExitOutput = 4,
  // 128 + 2, the shell's status for a process ended by SIGINT.
  kExitInterrupted = 130,
};

// An import whose reader went away: not an exit status, the process ends
// by SIGPIPE as the other writers of a pipeline do.
constexpr int kReaderGone = -1;

// One run of check or import against one launched plug-in.
class AdminRun {
 public:
  AdminRun(const Options& options, Interruption& interruption)
      : options_(options), interruption_(interruption) {}

  // Whatever the command returns, control comes back here so that the plug-in is shut down before
  // the status is handed on.
  int Run() {
    pluginhost::LaunchOptions launch;
    launch.executable = options_.plugin.empty() ? DefaultPluginPath() : options_.plugin;
    launch.tls = options_.tls;
    launch.multiplex = options_.multiplex ? "true" : "";
    // The password stays with this process.
    if (!options_.password.env.empty()) launch.environment[options_.password.env] = std::nullopt;
    absl::StatusOr<std::unique_ptr<pluginhost::PluginHost>> host =
        pluginhost::PluginHost::Start(launch);
    if (!host.ok()) {
      Error(errors::Wrap(host.status(), "launch the plug-in"));
      return kExitTransport;
    }
    // Borrowed: the local unique_ptr owns the host, so host_ must not be used once Run has
    // returned. The launch failure above shows no plug-in log because host_ is still null there.
    host_ = host->get();
    if (absl::Status connected = host_->Connect(); !connected.ok()) {
      Error(errors::Wrap(connected, absl::StrCat("connect to the plug-in ", launch.executable)));
      ShowPluginLog();
      return kExitTransport;
    }
    // RunAdminCommand has already dealt with setup-sql, so what is not check is import here.
    int status = options_.command == "check" ? Check() : Import();
    absl::StatusOr<int> exit_status = host_->Shutdown(absl::Seconds(10));
    if (!exit_status.ok() || *exit_status != 0) {
      std::cerr << kProgram << ": the plug-in did not stop cleanly: "
                << (exit_status.ok() ? absl::StrCat("exit status ", *exit_status)
                                     : std::string(exit_status.status().message()))
                << "\n";
      ShowPluginLog();
      // A bad stop spoils only a success. An earlier failure keeps its own status, and kReaderGone
      // must survive so that the process can still end by SIGPIPE.
      if (status == kExitOk) status = kExitTransport;
    }
    return status;
  }

 private:
  static void Error(const absl::Status& status) {
    std::cerr << kProgram << ": " << status.message() << "\n";
  }

  // Where verdicts go: check reports on standard output, import keeps that
  // for the history.
  std::ostream& Report() const { return options_.command == "check" ? std::cout : std::cerr; }

  // The end of the plug-in's log, for failures that it may explain.
  void ShowPluginLog() {
    std::string log = host_->process().Stderr();
    if (log.empty()) return;
    // In bytes: a log of 2500 is shown as "..." and its last 2000, one of exactly 2000 in full.
    constexpr size_t kTail = 2000;
    if (log.size() > kTail) log = "..." + log.substr(log.size() - kTail);
    std::cerr << "plug-in log:\n" << log << (absl::EndsWith(log, "\n") ? "" : "\n");
  }

  // A unary call under the time-out, cancelled by an interruption. On
  // failure leaves the exit status in `failure`. Calls that wait on the
  // database (`timed_out` given) leave running out of time to the caller,
  // which explains it; other failures are reported here.
  template <typename Request, typename Response, typename Method>
  bool Call(Method method, absl::string_view name, const Request& request, Response* response,
            int* failure, bool* timed_out = nullptr) {
    // A fresh context for each call, as gRPC does not allow one to be reused.
    grpc::ClientContext context;
    // The deadline is set anew for each call, so every page of an import has the full time-out to
    // itself.
    context.set_deadline(absl::ToChronoTime(absl::Now() + options_.timeout));
    grpc::Status status;
    {
      // The inner block ends the watch as soon as the call returns, while the context it refers to
      // still exists.
      auto watch = interruption_.Cancels(context);
      status = method(&context, request, response);
    }
    // Looked at before the status, because a cancelled call would otherwise be reported as a
    // failure of the plug-in. An answer that arrives together with the interruption is dropped
    // too.
    if (interruption_.interrupted()) {
      std::cerr << kProgram << ": interrupted\n";
      *failure = kExitInterrupted;
      return false;
    }
    const absl::Status error = errors::FromGrpcStatus(status);
    if (error.ok()) return true;
    // Nothing is printed here: the caller sees `timed_out` and replaces this status with what
    // Explain returns.
    if (absl::IsDeadlineExceeded(error) && timed_out != nullptr) {
      *timed_out = true;
      *failure = kExitFault;
      return false;
    }
    if (absl::IsDeadlineExceeded(error)) {
      std::cerr << kProgram << ": " << name << ": no answer from the plug-in within "
                << absl::FormatDuration(options_.timeout) << " (--timeout)\n";
    } else {
      std::cerr << kProgram << ": " << name << " failed: " << error.message() << " (code "
                << static_cast<int>(error.code()) << ")\n";
    }
    ShowPluginLog();
    *failure = kExitTransport;
    return false;
  }

  // Built from settings_, so it is empty until Connect has filled them; the requests and the local
  // parsing thus all see the same values.
  v1::DezerOzazProviderConfig ProviderConfig() const {
    v1::DezerOzazProviderConfig config;
    config.mutable_values()->insert(settings_.begin(), settings_.end());
    return config;
  }

  // Reads the manifest, fills in the settings and the password and connects
  // the profile. Returns kExitOk with the answer in `connected`.
  int Connect(v1::DezerOzazCredentialResponse* connected) {
    int failure = kExitOk;
    auto runtime = v1::Runtime::NewStub(host_->channel());
    v1::GetManifestResponse manifest;
    if (!Call([&](grpc::ClientContext* c, const v1::GetManifestRequest& q,
                  v1::GetManifestResponse* r) { return runtime->GetManifest(c, q, r); },
              "GetManifest", v1::GetManifestRequest(), &manifest, &failure)) {
      return failure;
    }
    // A manifest that cannot be read is put down to the plug-in, not to the user's flags, hence
    // the transport status.
    absl::StatusOr<Declared> declared = ReadDeclared(manifest.manifest());
    if (!declared.ok()) {
      Error(declared.status());
      return kExitTransport;
    }
    declared_ = *std::move(declared);
    // Which settings exist is known only from the manifest, so a mistyped flag is found here,
    // after the launch, and not while the options are parsed.
    for (const auto& [key, value] : options_.settings) {
      if (declared_.settings.count(key) == 0) {
        std::vector<std::string> known;
        for (const auto& [name, property] : declared_.settings) known.push_back("--" + name);
        Error(UsageError(absl::StrCat("unknown setting --", key, "; the plug-in's settings are ",
                                      absl::StrJoin(known, ", "))));
        return kExitUsage;
      }
    }
    // Walks the declared settings, so each one gets a value. A value given on the command line
    // wins over the default even when it is empty.
    for (const auto& [key, property] : declared_.settings) {
      auto given = options_.settings.find(key);
      settings_[key] = given != options_.settings.end() ? given->second : DefaultText(property);
    }
    // The schema is checked before the values are parsed, so a breach of it is what the user hears
    // about first; no verdict means the settings pass.
    if (std::optional<Verdict> verdict = SchemaVerdict(declared_, settings_)) {
      return Fail(*verdict);
    }
    // Read as the plug-in reads them, so that what is shown and probed is
    // what the plug-in uses; a bad value gets the plug-in's own words.
    absl::StatusOr<tavrin::Config> config = provider::SettingsConfig(ProviderConfig());
    if (!config.ok()) {
      // A fault made up locally sends the parser's message down the same path as a plug-in's
      // refusal. The configuration passed along is an empty one because config_ has not been set
      // yet.
      v1::DezerOzazFault fault;
      fault.set_code(v1::WATCH_SYNC_FAULT_CODE_INVALID_REQUEST);
      fault.set_safe_message(std::string(config.status().message()));
      return Fail(FaultVerdict(fault, tavrin::Config()));
    }
    // Explain dereferences config_ without a check, so this must stay ahead of the first call that
    // can lead there.
    config_ = *std::move(config);

    // Asked for after the settings have passed, so a bad setting ends the command without a
    // prompt. The descriptor lets an interruption end the wait, which comes back as a cancelled
    // status.
    absl::StatusOr<std::string> password =
        ReadPassword(options_.password,
                     absl::StrFormat("Password of PostgreSQL role %s at %s:%d: ", config_->User,
                                     config_->Host, config_->Port),
                     interruption_.fd());
    if (!password.ok()) {
      if (absl::IsCancelled(password.status())) {
        std::cerr << kProgram << ": interrupted\n";
        return kExitInterrupted;
      }
      Error(password.status());
      return kExitUsage;
    }
    password_ = *std::move(password);

    v1::DezerOzazExchangeAPIKeyRequest request;
    request.set_capability_id(declared_.capability_id);
    *request.mutable_provider_config() = ProviderConfig();
    request.set_api_key(password_);
    auto provider = v1::DezerOzazProvider::NewStub(host_->channel());
    bool timed_out = false;
    if (!Call([&](grpc::ClientContext* c, const v1::DezerOzazExchangeAPIKeyRequest& q,
                  v1::DezerOzazCredentialResponse* r) { return provider->ExchangeAPIKey(c, q, r); },
              "ExchangeAPIKey", request, connected, &failure, &timed_out)) {
      // On a time-out nothing has been reported yet and Explain does it; otherwise Call has
      // printed the error and `failure` holds the status.
      return timed_out ? Explain(nullptr) : failure;
    }
    // A refusal travels inside a successful reply, so Call returns true for it and it has to be
    // looked for separately.
    if (connected->has_fault()) return Explain(&connected->fault());
    return kExitOk;
  }

  // Explains the plug-in's refusal, or a call that had no answer from the
  // database in time (`fault` null): the probe's finding where it names the
  // cause, else what the plug-in's answer tells.
  int Explain(const v1::DezerOzazFault* fault) {
    if (std::optional<Finding> finding = Diagnose(fault)) {
      // The probe watches the interruption too, so a finding made after one may tell only that the
      // probe was cut short; it is not shown.
      if (interruption_.interrupted()) {
        std::cerr << kProgram << ": interrupted\n";
        return kExitInterrupted;
      }
      PrintFinding(Report(), "FAILED", *finding);
      return kExitFault;
    }
    // Reached when the probe was skipped or found nothing.
    return Fail(fault != nullptr ? FaultVerdict(*fault, *config_)
                                 : TimeOutVerdict(options_.timeout, *config_));
  }

  // The database probe, for the faults whose cause the plug-in keeps to
  // itself.
  std::optional<Finding> Diagnose(const v1::DezerOzazFault* fault) {
    // Settings errors name their cause already.
    if (fault != nullptr && fault->code() == v1::WATCH_SYNC_FAULT_CODE_INVALID_REQUEST &&
        fault->safe_message() != provider::kNoTrackedMediaFault) {
      // The tracked-media fault bears the same code but does go on to the probe.
      return std::nullopt;
    }
    absl::StatusOr<tavrin::Config> db = provider::databaseConfig(ProviderConfig(), password_);
    // Without a usable database configuration there is nothing to probe, and Explain falls back to
    // its verdict.
    if (!db.ok()) return std::nullopt;
    ProbeSettings probe;
    probe.db = *std::move(db);
    SetSslRootCert(std::getenv("PGSSLROOTCERT"), std::getenv("HOME"), &probe);
    // Ten seconds at most: a time-out of 30 seconds gives the probe 10, one of 3 seconds gives it
    // 3.
    probe.timeout = std::min(options_.timeout, absl::Seconds(10));
    probe.interrupt_fd = interruption_.fd();
    return ProbeDatabase(probe, tavrin::SystemResolver());
  }

  // For check alone, as it writes to standard output, where import may be writing the history.
  // config_ is unset when Connect failed before the settings were parsed, and then there is no
  // transport to judge.
  void WarnAboutTransport() {
    if (!config_) return;
    if (std::optional<Finding> warning = TransportWarning(config_->Host, config_->SSLMode)) {
      PrintFinding(std::cout, "WARNING", *warning);
    }
  }

  // Prints and returns kExitFault, so that callers can end with `return Fail(...)`.
  int Fail(const Verdict& verdict) {
    PrintVerdict(Report(), verdict);
    return kExitFault;
  }

  // Connects, then reads a page; the listing is skipped when connecting failed. The transport
  // warning follows the result in both outcomes, since a weak setting is worth naming beside
  // another failure.
  int Check() {
    v1::DezerOzazCredentialResponse connected;
    int status = Connect(&connected);
    if (status == kExitOk) status = ReadOnePage(connected);
    if (status != kExitOk) {
      WarnAboutTransport();
      return status;
    }
    // Success is announced after the listing has answered as well, not on the connection alone.
    const v1::DezerOzazAccount& account = connected.account();
    std::cout << "OK: connected as " << account.display_name() << " (" << account.external_subject()
              << ")\n  " << Where(*config_) << "\n";
    WarnAboutTransport();
    return kExitOk;
  }

  // The plug-in's max_batch_size, or the host's usual page without one.
  int LargestPage() const { return declared_.max_batch_size > 0 ? declared_.max_batch_size : 100; }

  // Needs a successful Connect: the capability and settings come from the members, the credentials
  // from its answer. No page token is set, so the request starts at the first page.
  v1::DezerOzazListRemoteStateRequest ListRequest(const v1::DezerOzazCredentialResponse& connected,
                                                  int page_size) const {
    v1::DezerOzazListRemoteStateRequest request;
    v1::DezerOzazAuthenticatedContext& context = *request.mutable_context();
    context.set_capability_id(declared_.capability_id);
    *context.mutable_provider_config() = ProviderConfig();
    *context.mutable_credentials() = connected.credentials();
    request.set_page_size(page_size);
    request.add_state_kinds(v1::WATCH_SYNC_REMOTE_STATE_KIND_WATCHED);
    return request;
  }

  // check's look at the listing: its first page, read as import reads it,
  // so that a server that cuts the listing short is named before an import
  // meets it.
  int ReadOnePage(const v1::DezerOzazCredentialResponse& connected) {
    auto provider = v1::DezerOzazProvider::NewStub(host_->channel());
    v1::DezerOzazListRemoteStateResponse page;
    int failure = kExitOk;
    bool timed_out = false;
    if (!Call(
            [&](grpc::ClientContext* c, const v1::DezerOzazListRemoteStateRequest& q,
                v1::DezerOzazListRemoteStateResponse* r) {
              return provider->ListRemoteState(c, q, r);
            },
            "ListRemoteState", ListRequest(connected, LargestPage()), &page, &failure,
            &timed_out)) {
      return timed_out ? Explain(nullptr) : failure;
    }
    // The items themselves are not examined; what counts is that the page arrived without a fault.
    if (page.has_fault()) return Explain(&page.fault());
    return kExitOk;
  }

  // A failed write: quiet when the reader has gone, reported otherwise.
  static int WriteFailed(const absl::Status& written) {
    // kReaderGone travels up through Run to RunAdminCommand, which ends the process by SIGPIPE
    // once the plug-in has been shut down.
    if (ReaderGone(written)) return kReaderGone;
    Error(written);
    return kExitOutput;
  }

  // Fetches page after page and writes each before asking for the next, so the history is not
  // collected in this function. Failures leave the loop with `status` set, and the output is then
  // finished in one place.
  int Import() {
    v1::DezerOzazCredentialResponse connected;
    if (int status = Connect(&connected); status != kExitOk) return status;
    int page_size = options_.page_size;
    // Zero means the largest page: 250 with a max_batch_size of 250, and 100 when the plug-in
    // names none.
    if (page_size == 0) page_size = LargestPage();
    // Only a size given by the user can be too large here: 500 against a maximum of 250 is
    // refused, not lowered. A maximum of zero or less sets no limit.
    if (declared_.max_batch_size > 0 && page_size > declared_.max_batch_size) {
      Error(UsageError(absl::StrCat("--page-size may be at most the plug-in's max_batch_size, ",
                                    declared_.max_batch_size)));
      return kExitUsage;
    }

    // One request serves the whole listing; just its page token changes between rounds.
    v1::DezerOzazListRemoteStateRequest request = ListRequest(connected, page_size);

    // Opened only now, so that a failed connection leaves an existing file alone.
    UniqueFd output_file;
    // Standard output serves for both no --output and "-".
    int output_fd = STDOUT_FILENO;
    if (!options_.output.empty() && options_.output != "-") {
      output_file.reset(
          ::open(options_.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
      if (!output_file.valid()) {
        Error(errors::FromErrno(errno, absl::StrCat("open ", errors::Quote(options_.output))));
        return kExitOutput;
      }
      output_fd = output_file.get();
    }
    // Declared after output_file and so destroyed before it, which keeps the descriptor open for
    // the writer's whole life.
    std::unique_ptr<ImportWriter> writer = ImportWriter::New(options_.format, output_fd);
    Tally tally(::isatty(STDERR_FILENO) == 1);
    auto provider = v1::DezerOzazProvider::NewStub(host_->channel());
    int status = kExitOk;
    std::string cursor;
    for (;;) {
      v1::DezerOzazListRemoteStateResponse page;
      bool timed_out = false;
      // `status` is itself the failure slot, so a call that fails for reasons other than time
      // leaves the loop with its exit status already in place.
      if (!Call(
              [&](grpc::ClientContext* c, const v1::DezerOzazListRemoteStateRequest& q,
                  v1::DezerOzazListRemoteStateResponse* r) {
                return provider->ListRemoteState(c, q, r);
              },
              "ListRemoteState", request, &page, &status, &timed_out)) {
        tally.ClearProgress();
        if (timed_out) status = Explain(nullptr);
        break;
      }
      if (page.has_fault()) {
        tally.ClearProgress();
        status = Explain(&page.fault());
        break;
      }
      // Written first and counted after, so the tally takes in no page whose write failed.
      if (absl::Status written = writer->WritePage(page.items()); !written.ok()) {
        tally.ClearProgress();
        status = WriteFailed(written);
        break;
      }
      tally.AddPage(page.items());
      // An empty token marks the last page, and the cursor is taken from that page alone.
      if (page.next_page_token().empty()) {
        cursor = page.next_cursor();
        break;
      }
      // Asking again with the same token could fetch the same page without end. The first round
      // cannot trip this: its request has an empty token, and an empty next token has already left
      // the loop.
      if (page.next_page_token() == request.page_token()) {
        tally.ClearProgress();
        Error(errors::New("the plug-in handed back the page token it was given",
                          absl::StatusCode::kInternal));
        status = kExitTransport;
        break;
      }
      request.set_page_token(page.next_page_token());
    }
    tally.ClearProgress();
    // With the reader gone there is nobody to finish the document for, and no summary is printed.
    if (status == kReaderGone) return status;
    // Finish also runs after a failed listing, to close the document around the items already
    // written. When writing itself failed, that error has been reported and a second one is not.
    if (absl::Status finished = writer->Finish(); !finished.ok() && status != kExitOutput) {
      status = WriteFailed(finished);
      if (status == kReaderGone) return status;
    }
    if (status == kExitOk) {
      std::cerr << "imported " << tally.Summary() << "\nas of: " << cursor << "\n";
      // The history is complete by now, but the count of what it left out can still change the
      // exit status.
      status = ReportLeftOut(cursor, tally.plays());
    } else {
      std::cerr << "import stopped after " << tally.Summary()
                << "\nthe output holds the items read until then, as a complete document\n";
    }
    return status;
  }

  // Counts what the listing of `cursor` (its cutoff) left out, prints it and
  // writes it to --report; the import's exit status.
  int ReportLeftOut(const std::string& cursor, int64_t plays) {
    absl::Time cutoff;
    std::string unreadable;
    absl::StatusOr<ImportReport> report;
    // The cursor has to be an RFC 3339 time, since it becomes the cutoff of the count; an empty
    // one fails here as well.
    if (!absl::ParseTime(absl::RFC3339_full, cursor, &cutoff, &unreadable)) {
      report = errors::New(
          absl::StrCat("the listing's cursor ", errors::Quote(cursor), " is no time: ", unreadable),
          absl::StatusCode::kInternal);
    } else {
      absl::StatusOr<tavrin::Config> db = provider::databaseConfig(ProviderConfig(), password_);
      // The count goes to the database directly, not through the plug-in, so it needs its own
      // deadline and its own way to notice an interruption.
      tavrin::CallContext ctx{.deadline = absl::Now() + options_.timeout,
                              .cancelled = [this] { return interruption_.interrupted(); }};
      report = db.ok() ? CountLeftOut(ctx, *db, cutoff) : db.status();
    }
    // Comes before the report is looked at, so that an interrupted count is not described as a
    // failed one.
    if (interruption_.interrupted()) {
      std::cerr << kProgram << ": interrupted\n";
      return kExitInterrupted;
    }
    if (!report.ok()) {
      std::cerr << "left out: not counted: " << report.status().message() << "\n";
      // The count is an extra unless --report asked for it: without that flag its failure leaves
      // the import a success.
      return options_.report.empty() ? kExitOk : kExitFault;
    }
    std::cerr << ReportText(*report, plays);
    if (options_.report.empty()) return kExitOk;
    UniqueFd file;
    int fd = STDOUT_FILENO;
    if (options_.report != "-") {
      // Opened once the count has succeeded, so a failed count leaves an existing report file
      // alone.
      file.reset(::open(options_.report.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
      if (!file.valid()) {
        Error(errors::FromErrno(errno, absl::StrCat("open ", errors::Quote(options_.report))));
        return kExitOutput;
      }
      fd = file.get();
    }
    if (absl::Status written = WriteReport(*report, options_.format, fd); !written.ok()) {
      return WriteFailed(written);
    }
    return kExitOk;
  }

  // Both references must outlive the run; RunAdminCommand holds the objects in its own frame.
  const Options& options_;
  Interruption& interruption_;
  // Null until the launch succeeds; Call, Connect and ShowPluginLog use it unchecked.
  pluginhost::PluginHost* host_ = nullptr;
  Declared declared_;
  Settings settings_;                     // as sent to the plug-in
  std::optional<tavrin::Config> config_;  // the same as the plug-in reads them
  // Kept after Connect because the probe and the left-out count open the database themselves.
  std::string password_;
};

// A write to a closed pipe fails with EPIPE instead of ending the process.
// A handler rather than SIG_IGN, which the plug-in would inherit.
void NoteBrokenPipes() {
  struct sigaction action = {};
  // An empty body is enough: that the signal is caught is what makes write return. A caught signal
  // goes back to its default across exec, while an ignored one stays ignored.
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

// The end of a pipeline's writer whose reader has gone: SIGPIPE, as the
// shell expects of it (no message; 141 where the status is shown).
[[noreturn]] void DieOfBrokenPipe() {
  struct sigaction action = {};
  // The default action is restored first, or raise would merely run the empty handler.
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
  // Unblocked as well, because a blocked SIGPIPE would stay pending and raise would return.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ::pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
  ::raise(SIGPIPE);
  // Reached only if the signal did not end the process; 128 + 13 gives the same 141 that a shell
  // would show.
  std::_Exit(128 + SIGPIPE);
}

// setup-sql: the settings read as the plug-in reads them, the script out.
int SetupSqlCommand(const Options& options) {
  // No plug-in is launched, so there is no manifest to take defaults from: SettingsConfig sees
  // just the settings given on the command line.
  v1::DezerOzazProviderConfig given;
  given.mutable_values()->insert(options.settings.begin(), options.settings.end());
  absl::StatusOr<tavrin::Config> config = provider::SettingsConfig(given);
  absl::StatusOr<std::string> sql =
      config.ok() ? SetupSql(config->User, config->Database) : config.status();
  if (!sql.ok()) {
    std::cerr << kProgram << ": " << sql.status().message() << "\n";
    return kExitUsage;
  }
  // Flushed before the stream is tested, so that a failed write, as on a full disk, shows in the
  // exit status.
  std::cout << *sql << std::flush;
  return std::cout ? kExitOk : kExitOutput;
}

}  // namespace

// A name added here needs its own branch in RunAdminCommand or AdminRun::Run, where whatever is
// neither setup-sql nor check runs as an import.
bool IsAdminCommand(absl::string_view name) {
  return name == "check" || name == "import" || name == "setup-sql";
}

std::string AdminUsage() {
  return "  check      connect a profile with the settings and password given and name\n"
         "             what is wrong, if anything, and what to do about it\n"
         "  import     write the whole watched history as JSON Lines, CSV or a table\n"
         "  setup-sql  print the SQL that creates the plug-in's read-only role and\n"
         "             grants it exactly what the plug-in reads\n";
}

// argv[0] is the command's name, not the program's, and argc must be at least 1.
int RunAdminCommand(int argc, char** argv) {
  absl::StatusOr<Options> options =
      ParseOptions(argv[0], std::vector<std::string>(argv + 1, argv + argc));
  if (!options.ok()) {
    std::cerr << kProgram << ": " << options.status().message() << "\nRun " << kProgram << " "
              << argv[0] << " --help for the flags.\n";
    return kExitUsage;
  }
  if (options->help) {
    std::cout << AdminHelp(options->command);
    return kExitOk;
  }
  if (options->command == "setup-sql") return SetupSqlCommand(*options);
  // Comes after setup-sql has returned, so that command keeps the SIGPIPE behaviour the process
  // started with.
  NoteBrokenPipes();
  // Installed before the launch, so an interruption during start-up is already handled by it.
  absl::StatusOr<std::unique_ptr<Interruption>> interruption = Interruption::Install();
  if (!interruption.ok()) {
    std::cerr << kProgram << ": " << interruption.status().message() << "\n";
    return kExitTransport;
  }
  const int status = AdminRun(*options, **interruption).Run();
  // Released by hand because DieOfBrokenPipe does not return, and the destructors of this frame
  // would not run.
  interruption->reset();
  if (status == kReaderGone) DieOfBrokenPipe();
  return status;
}

}  // namespace corvane::tools::plugin_host
