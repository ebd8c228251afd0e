/*
 * Walks the words of a command line once, left to right, and sorts them into positional arguments
 * and flags. ParseFlags looks a flag up in the caller's table and hands its value at once to the
 * setter stored there, so values land wherever that setter puts them and CommandLine carries the
 * rest. SetBool and SetDuration do the work of such setters, and the first failing status ends the
 * parse.
 */
#include "tools/plugin-host/flags.h"

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "pkg/errors/errors.h"

namespace corvane::tools::plugin_host {

absl::Status UsageError(absl::string_view message) {
  return errors::New(message, absl::StatusCode::kInvalidArgument);
}

absl::Status SetBool(absl::string_view name, const std::string& value, bool* target) {
  if (value.empty() || !absl::SimpleAtob(value, target)) {
    return UsageError(absl::StrCat("--", name, " takes true or false, not ", errors::Quote(value)));
  }
  return absl::OkStatus();
}

absl::Status SetDuration(absl::string_view name, const std::string& value, absl::Duration* target) {
  // The target is already overwritten when a zero or negative duration is refused.
  if (!absl::ParseDuration(value, target) || *target <= absl::ZeroDuration()) {
    return UsageError(absl::StrCat("--", name, " takes a duration such as 30s or 2m, not ",
                                   errors::Quote(value)));
  }
  return absl::OkStatus();
}

absl::StatusOr<CommandLine> ParseFlags(const std::vector<std::string>& args,
                                       const std::vector<FlagSpec>& flags) {
  CommandLine line;
  bool flags_ended = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (flags_ended || !absl::StartsWith(arg, "-") || arg == "-") {
      line.positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      flags_ended = true;
      line.before_dashes = line.positional.size();
      continue;
    }
    if (arg == "-h" || arg == "--help" || arg == "-help") {
      line.help = true;
      continue;
    }
    std::string name = arg.substr(absl::StartsWith(arg, "--") ? 2 : 1);
    std::optional<std::string> value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const FlagSpec* flag = nullptr;
    for (const FlagSpec& candidate : flags) {
      // The first match wins, so an exact name with a dot must stand before "*.*" in the table to
      // be reached.
      if (name == candidate.name ||
          (candidate.name == "*.*" && name.find('.') != std::string::npos)) {
        flag = &candidate;
        break;
      }
    }
    if (flag == nullptr) return UsageError(absl::StrCat("unknown flag --", name));
    // The next word is taken whatever it looks like, even "--" or another flag. A switch leaves it
    // alone: "--name false" makes "false" positional.
    if (!value && flag->takes_value) {
      if (i + 1 == args.size()) return UsageError(absl::StrCat("--", name, " needs a value"));
      value = args[++i];
    }
    if (absl::Status s = flag->set(name, value.value_or("true")); !s.ok()) return s;
  }
  if (!flags_ended) line.before_dashes = line.positional.size();
  return line;
}

}  // namespace corvane::tools::plugin_host
