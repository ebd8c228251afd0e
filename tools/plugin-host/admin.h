// The administrator's commands of corvane-plugin-host, run before (or
// instead of) wiring the plug-in into the media server. Each launches the
// plug-in and speaks to it exactly as the server does:
//
//   check   connects a profile (ExchangeAPIKey) with the settings and
//           password given and says in plain words whether that works, and
//           if not, what is wrong and what to do about it;
//   import  connects the same way, then pages through the whole watched
//           history (ListRemoteState) and writes it as JSON Lines, CSV or an
//           aligned table, with a summary at the end; a reader that goes
//           away (import | head) ends it quietly, by SIGPIPE.
//
// setup-sql prints the SQL that creates the read-only role the plug-in
// needs and grants it exactly what the plug-in reads; it launches nothing.
//
// Settings are flags named after the settings keys ("--tavrin.port=5433");
// what is not given takes the default of the plug-in's settings schema. The
// password comes from a file, an environment variable or a prompt without
// echo, never from the command line.
//
// Exit statuses, for scripts:
//   0    check: connected; import: the whole history was written
//   1    the plug-in refused: wrong password, missing read access,
//        unreachable database or incompatible schema, a user without tracked
//        media, a bad setting (also one the settings schema rejects)
//   2    usage error: unknown flag or command, bad flag value, no password
//   3    the plug-in could not be launched, or failed or broke off a call
//   4    the output could not be written
//   130  interrupted by a signal (the plug-in is still shut down)
#ifndef CORVANE_TOOLS_PLUGIN_HOST_ADMIN_H_
#define CORVANE_TOOLS_PLUGIN_HOST_ADMIN_H_

#include <string>

#include "absl/strings/string_view.h"

namespace corvane::tools::plugin_host {

// "check", "import" or "setup-sql".
bool IsAdminCommand(absl::string_view name);

// Runs the command named by argv[0] with the flags and the optional plug-in
// executable that follow; writes to standard output and error and returns
// the exit status (or ends the process by SIGPIPE when import's reader has
// gone). Installs signal handlers for its duration.
int RunAdminCommand(int argc, char** argv);

// The lines that the tool's usage shows for these commands.
std::string AdminUsage();

}  // namespace corvane::tools::plugin_host

#endif  // CORVANE_TOOLS_PLUGIN_HOST_ADMIN_H_
