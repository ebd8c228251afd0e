// The command-line parser of corvane-plugin-host: one table of flags per
// command, and one spelling for all of them.
//
//   --name=value  --name value  -name=value    a flag with a value
//   --name  --name=true  --name=false          a switch
//   -h  --help  -help                          the command's usage
//   --                                         the rest is positional
//
// Positional arguments may come between flags. Not thread-safe state is
// involved: each call parses on its own.
#ifndef CORVANE_TOOLS_PLUGIN_HOST_FLAGS_H_
#define CORVANE_TOOLS_PLUGIN_HOST_FLAGS_H_

#include <functional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"

namespace corvane::tools::plugin_host {

struct FlagSpec {
  // Without dashes. "*.*" stands for every name with a dot in it (settings
  // named after their keys).
  std::string name;
  bool takes_value = true;  // false: a switch, given "true" when bare
  // Takes the flag's name (as given) and its value; a failure is the usage
  // error to report.
  std::function<absl::Status(absl::string_view name, const std::string& value)> set;
};

struct CommandLine {
  std::vector<std::string> positional;
  // How many of `positional` came before "--" (all of them without it).
  size_t before_dashes = 0;
  bool help = false;
};

// Parses `args` (the words after the command) against `flags`.
absl::StatusOr<CommandLine> ParseFlags(const std::vector<std::string>& args,
                                       const std::vector<FlagSpec>& flags);

// A usage error: kInvalidArgument with `message`.
absl::Status UsageError(absl::string_view message);

// Setters for the common kinds of value.
absl::Status SetBool(absl::string_view name, const std::string& value, bool* target);
absl::Status SetDuration(absl::string_view name, const std::string& value, absl::Duration* target);

}  // namespace corvane::tools::plugin_host

#endif  // CORVANE_TOOLS_PLUGIN_HOST_FLAGS_H_
