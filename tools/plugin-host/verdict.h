// Verdicts of the administrator's commands: a fault of the plug-in, or a
// setting that the settings schema rejects, in plain words with what to do;
// and how verdicts and findings are printed (one line naming the cause, one
// of what to do). Functions are thread-safe.
#ifndef CORVANE_TOOLS_PLUGIN_HOST_VERDICT_H_
#define CORVANE_TOOLS_PLUGIN_HOST_VERDICT_H_

#include <optional>
#include <ostream>
#include <string>

#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "corvane/plugin/v1/watch_sync_provider.pb.h"
#include "internal/tavrin/config.h"
#include "tools/plugin-host/declared_settings.h"
#include "tools/plugin-host/probe.h"

namespace corvane::tools::plugin_host {

struct Verdict {
  std::string headline;
  std::string detail;
  std::string advice;
};

// `config`: the settings as the plug-in reads them.
Verdict FaultVerdict(const plugin::v1::DezerOzazFault& fault, const tavrin::Config& config);

// A call that the plug-in did not answer within `timeout` while it waited on
// the database.
Verdict TimeOutVerdict(absl::Duration timeout, const tavrin::Config& config);

// "database D on H:P as role R (sslmode M)".
std::string Where(const tavrin::Config& config);

// The host's admin form refuses a value outside a setting's enumeration
// before it reaches the plug-in; so does this tool. Other rules (integer
// ranges) are left to the plug-in, whose refusal names the setting.
std::optional<Verdict> SchemaVerdict(const Declared& declared, const Settings& settings);

// "<kind>: <cause>" and "  What to do: <advice>".
void PrintFinding(std::ostream& out, absl::string_view kind, const Finding& finding);
void PrintVerdict(std::ostream& out, const Verdict& verdict);

}  // namespace corvane::tools::plugin_host

#endif  // CORVANE_TOOLS_PLUGIN_HOST_VERDICT_H_
