// The command line of the administrator's commands (check, import,
// setup-sql): the
// options, their parser and their usage text. Plain values; functions are
// thread-safe.
#ifndef CORVANE_TOOLS_PLUGIN_HOST_ADMIN_OPTIONS_H_
#define CORVANE_TOOLS_PLUGIN_HOST_ADMIN_OPTIONS_H_

#include <map>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "tools/plugin-host/import_writer.h"
#include "tools/plugin-host/password.h"

namespace corvane::tools::plugin_host {

inline constexpr char kProgram[] = "corvane-plugin-host";

struct Options {
  std::string command;                          // "check", "import" or "setup-sql"
  std::string plugin;                           // empty: DefaultPluginPath()
  std::map<std::string, std::string> settings;  // settings key -> value, as given
  PasswordSource password;
  bool tls = false;
  bool multiplex = false;
  absl::Duration timeout = absl::Seconds(30);
  ImportFormat format = ImportFormat::kJsonLines;
  std::string output;  // empty or "-": standard output
  std::string report;  // empty: none; "-": standard output (with --output)
  int page_size = 0;   // 0: the manifest's max_batch_size
  bool help = false;
};

// Parses the words after `command`; a usage error is kInvalidArgument.
absl::StatusOr<Options> ParseOptions(const std::string& command,
                                     const std::vector<std::string>& args);

// The usage of `command` (setup-sql has its own; check and import share
// theirs), for --help and the manual page.
std::string AdminHelp(absl::string_view command);

// corvane-tavrin-plugin beside this program in a build; under
// <prefix>/lib/corvane-tavrin-plugin/ when installed into <prefix>/bin.
std::string DefaultPluginPath();

}  // namespace corvane::tools::plugin_host

#endif  // CORVANE_TOOLS_PLUGIN_HOST_ADMIN_OPTIONS_H_
