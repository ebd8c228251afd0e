// The read-only database role's password for the administrator's commands.
// It never travels on the command line, where every user of the machine can
// read it: it comes from a file, from an environment variable, or from a
// prompt on the terminal that does not echo what is typed.
//
// Pure functions apart from the file, environment and terminal they read;
// not meant for concurrent use of one terminal.
#ifndef CORVANE_TOOLS_PLUGIN_HOST_PASSWORD_H_
#define CORVANE_TOOLS_PLUGIN_HOST_PASSWORD_H_

#include <string>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"

namespace corvane::tools::plugin_host {

struct PasswordSource {
  // A file holding the password; one line break at its end is dropped.
  std::string file;
  // The name of an environment variable holding it.
  std::string env;
};

// Reads the password from the file or variable that `source` names (at most
// one may be named), or else from a prompt without echo when standard input
// is a terminal: `prompt` goes to standard error and the typed line is
// the password. A prompt ends early, with a kCancelled error, once
// `interrupt_fd` becomes readable. Fails when there is no source at all.
absl::StatusOr<std::string> ReadPassword(const PasswordSource& source, absl::string_view prompt,
                                         int interrupt_fd);

}  // namespace corvane::tools::plugin_host

#endif  // CORVANE_TOOLS_PLUGIN_HOST_PASSWORD_H_
