/*
 * Turns the words after a command into an Options value, supplies the usage text and finds the
 * default plug-in executable. A table of flag specs is built for the command, and each spec's
 * handler writes straight into the caller's Options or returns a usage error. ParseOptions sets
 * the command first, because the table depends on it, then runs the parser, then checks what no
 * single flag can decide: the number of positional arguments and how the report, format and output
 * combine. Nothing is opened, launched or prompted for here, so a password source is only
 * recorded. DefaultPluginPath is separate from parsing and looks at the file system.
 */
#include "tools/plugin-host/admin_options.h"

#include <unistd.h>

#include <optional>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "pkg/errors/errors.h"
#include "tools/plugin-host/flags.h"

namespace corvane::tools::plugin_host {
namespace {

// Serves as the executable's file name and, in the installed layout, also as the name of its
// directory under lib, so a new name changes both paths.
constexpr char kDefaultPlugin[] = "corvane-tavrin-plugin";

// What an empty value of the flag means to the user.
absl::Status NotEmpty(absl::string_view name, const std::string& value, absl::string_view what) {
  // Handlers store the value before calling this, which does no harm because an error makes
  // ParseOptions return the status instead of the options. Refusing empty values matters: an empty
  // output means standard output and an empty report means none, so "--report=" would otherwise
  // pass as if the flag were absent.
  return value.empty() ? UsageError(absl::StrCat("--", name, " needs ", what)) : absl::OkStatus();
}

// setup-sql's flags: the two settings that name what it grants.
std::vector<FlagSpec> SetupSqlFlags(Options& o) {
  // A single wildcard entry takes the dotted names, and the handler narrows them to two. For
  // example, --tavrin.user=sync is stored, while --tavrin.host=db gets the usage error.
  return {{"*.*", true, [&o](absl::string_view name, const std::string& v) {
             if (name != "tavrin.user" && name != "tavrin.database") {
               return UsageError(absl::StrCat(
                   "setup-sql takes --tavrin.user and --tavrin.database, not --", name));
             }
             // Kept exactly as typed, without trimming; a second value for the same key replaces
             // the first.
             o.settings[std::string(name)] = v;
             return absl::OkStatus();
           }}};
}

// The handlers hold a reference to o, so o must stay alive and in place for as long as the
// returned specs are used. o.command must already be set, since it selects the specs.
std::vector<FlagSpec> FlagsOf(Options& o) {
  // Returns before the other specs exist, so --tls or --format has no entry at all for setup-sql.
  // This differs from check, where the import flags are listed but refused.
  if (o.command == "setup-sql") return SetupSqlFlags(o);
  const bool import = o.command == "import";
  std::vector<FlagSpec> flags = {
      {"*.*", true,
       [&o](absl::string_view name, const std::string& v) {
         // The key is not compared with a list of known settings, so a misspelt tavrin.prot is
         // stored just like tavrin.port.
         o.settings[std::string(name)] = v;
         return absl::OkStatus();
       }},
      {"password", true,
       [](absl::string_view, const std::string&) {
         // Listed only to be refused with advice on the alternatives. The handler ignores the
         // value and the message does not repeat it, so the password is not echoed.
         return UsageError(
             "the password is not taken on the command line, where other users can read it; "
             "use --password-file, --password-env or the prompt");
       }},
      {"password-file", true,
       [&o](absl::string_view name, const std::string& v) {
         // Only the path is kept; the file is not read during parsing.
         o.password.file = v;
         return NotEmpty(name, v, "a path");
       }},
      {"password-env", true,
       [&o](absl::string_view name, const std::string& v) {
         // Holds the name of the variable, not its contents.
         o.password.env = v;
         return NotEmpty(name, v, "a variable name");
       }},
      {"tls", false,
       [&o](absl::string_view name, const std::string& v) { return SetBool(name, v, &o.tls); }},
      {"multiplex", false,
       [&o](absl::string_view name, const std::string& v) {
         return SetBool(name, v, &o.multiplex);
       }},
      {"timeout", true,
       [&o](absl::string_view name, const std::string& v) {
         return SetDuration(name, v, &o.timeout);
       }},
  };
  // Built for check as well as import, so that check can say where such a flag belongs.
  std::vector<FlagSpec> import_flags = {
      {"format", true,
       [&o](absl::string_view name, const std::string& v) {
         // The result is empty for an unknown format, so it must be tested before it is
         // dereferenced below.
         std::optional<ImportFormat> format = ParseImportFormat(v);
         if (!format) {
           return UsageError(
               absl::StrCat("--", name, " takes jsonl, csv or table, not ", errors::Quote(v)));
         }
         o.format = *format;
         return absl::OkStatus();
       }},
      {"output", true,
       [&o](absl::string_view name, const std::string& v) {
         // A "-" is stored as it is; ParseOptions treats it and the empty default as the same
         // destination.
         o.output = v;
         return NotEmpty(name, v, "a path (- for standard output)");
       }},
      {"report", true,
       [&o](absl::string_view name, const std::string& v) {
         // Not compared with the format or output here, because those flags may still follow on
         // the command line.
         o.report = v;
         return NotEmpty(name, v, "a path");
       }},
      {"page-size", true,
       [&o](absl::string_view name, const std::string& v) {
         // Zero is refused although it parses, because page_size 0 stands for "not given". So "50"
         // is accepted, while "0", "-3", "10x" and a number too large for int are errors. The
         // plug-in's upper limit is not checked here.
         if (!absl::SimpleAtoi(v, &o.page_size) || o.page_size < 1) {
           return UsageError(
               absl::StrCat("--", name, " takes a positive whole number, not ", errors::Quote(v)));
         }
         return absl::OkStatus();
       }},
  };
  for (FlagSpec& flag : import_flags) {
    if (!import) {
      // Replaces the real handler, so check --format=csv reports that --format belongs to import
      // and leaves the options untouched.
      flag.set = [](absl::string_view name, const std::string&) {
        return UsageError(absl::StrCat("--", name, " belongs to the import command"));
      };
    }
    flags.push_back(std::move(flag));
  }
  return flags;
}

}  // namespace

absl::StatusOr<Options> ParseOptions(const std::string& command,
                                     const std::vector<std::string>& args) {
  Options options;
  options.command = command;
  // The specs are a temporary that ends with this statement, so their references to options do not
  // outlast the parse.
  absl::StatusOr<CommandLine> line = ParseFlags(args, FlagsOf(options));
  if (!line.ok()) return line.status();
  options.help = line->help;
  // Tested before the general limit below, because setup-sql allows no positional argument while
  // the other commands allow one.
  if (command == "setup-sql" && !line->positional.empty()) {
    return UsageError(absl::StrCat("setup-sql launches no plug-in; unexpected argument ",
                                   errors::Quote(line->positional[0])));
  }
  // The first word is the plug-in executable, so the message quotes the second, which is the first
  // surplus one.
  if (line->positional.size() > 1) {
    return UsageError(absl::StrCat("unexpected argument ", errors::Quote(line->positional[1])));
  }
  if (!line->positional.empty()) options.plugin = line->positional[0];
  // Only import's handler can fill report, so these checks never affect check or setup-sql.
  if (!options.report.empty()) {
    if (options.format == ImportFormat::kTable) {
      return UsageError(
          "--report writes JSON Lines or CSV, as --format says; "
          "with --format=table the report is on standard error only");
    }
    // Gives both spellings of standard output one form. With --report=- and no --output, both
    // sides become "-" and the pair is refused; with --output=history.csv they differ and it
    // passes.
    const auto destination = [](const std::string& path) {
      return path.empty() ? std::string("-") : path;
    };
    if (destination(options.report) == destination(options.output)) {
      return UsageError("--report needs a file of its own, apart from --output");
    }
  }
  return options;
}

// Searches relative to the running program's own location, found through Linux's /proc, so the
// current directory plays no part unless that lookup fails.
std::string DefaultPluginPath() {
  char self[4096];
  // readlink adds no terminating NUL, so the returned length n, not the buffer, decides where the
  // path ends.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  // Without the program's own path there is no directory to build on, so the bare file name is
  // returned.
  if (n <= 0) return kDefaultPlugin;
  const std::string path(self, static_cast<size_t>(n));
  // Keeps the trailing slash: /usr/bin/corvane-plugin-host gives /usr/bin/, and the candidates
  // become /usr/bin/corvane-tavrin-plugin and
  // /usr/bin/../lib/corvane-tavrin-plugin/corvane-tavrin-plugin. Without a slash, npos + 1 wraps
  // to 0 and the directory is empty.
  const std::string dir = path.substr(0, path.rfind('/') + 1);
  const std::string beside = absl::StrCat(dir, kDefaultPlugin);
  const std::string installed = absl::StrCat(dir, "../lib/", kDefaultPlugin, "/", kDefaultPlugin);
  // The neighbouring file wins when both are executable. If neither is, the result is still the
  // neighbouring path, so a caller cannot take the returned path as proof that the plug-in exists.
  if (::access(beside.c_str(), X_OK) != 0 && ::access(installed.c_str(), X_OK) == 0) {
    return installed;
  }
  return beside;
}

// Any command other than setup-sql gets the text shared by check and import. Defaults such as 30s
// and the plug-in's name are typed into that text, so they must be changed together with Options
// and kDefaultPlugin.
std::string AdminHelp(absl::string_view command) {
  if (command == "setup-sql") {
    // The raw string keeps the backslash of \password literally, and its leading line break ends
    // up as the blank line below the usage. The text must not contain a closing parenthesis
    // directly followed by a double quote, which would end it.
    return absl::StrCat("usage: ", kProgram,
                        " setup-sql [--tavrin.user=ROLE] [--tavrin.database=NAME]\n", R"(
Prints the SQL that gives the plug-in's PostgreSQL role exactly the access it
needs, for a superuser (or the database's owner with CREATEROLE) to run once
in Tavrin's database, e.g. psql -d tavrin -f FILE. In one transaction it
creates the role as a login role if it is missing, takes from it whatever it
held on the tables of schema public, grants CONNECT on the database, USAGE on
schema public and SELECT on the columns the plug-in reads (nothing else), and
makes its sessions read-only by default. It changes nothing for a role that
is a superuser or owns the database or any of its tables (Tavrin's own role,
given by mistake). Comments at the end say how to set the role's password
(\password in psql) and what pg_hba.conf needs. Running it again does no
harm. It launches no plug-in.

  --tavrin.user=ROLE        the read-only role (default corvane_sync)
  --tavrin.database=NAME    Tavrin's database (default tavrin)
Values are read as the plug-in reads its settings: trimmed, and an empty one
takes the default.

Exit status:
  0    the SQL was written
  2    usage error: unknown flag, a name PostgreSQL cannot take as given
  4    the output could not be written
)");
  }
  // The seven spaces match the width of "usage: ", so that the import line is aligned under the
  // check line.
  return absl::StrCat("usage: ", kProgram, " check [flags] [<plug-in executable>]\n", "       ",
                      kProgram, " import [flags] [<plug-in executable>]\n", R"(
check   launches the plug-in as the media server does, connects a profile with
        the settings and password given, and says in plain words whether that
        works, or what is wrong and what to do about it (every privilege the
        role lacks at once; setup-sql prints the role's whole set-up).
import  connects the same way, then reads the whole watched history page by
        page and writes it out; a summary follows on standard error, and a
        progress line while it runs when standard error is a terminal. A
        refusal is explained as check explains it.

The plug-in executable defaults to corvane-tavrin-plugin beside this program,
or, installed from the package, /usr/lib/corvane-tavrin-plugin/.

Settings, named after the plug-in's settings keys. Each one not given takes
the default of the settings schema in the plug-in's manifest; values are read
as the plug-in reads them (trimmed of white space):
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
  --timeout=DURATION        time allowed for each call (default 30s); a call
                            that waits on the database longer is explained as
                            no answer from the database within that time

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
  --report=PATH             also write the report of what was left out (below)
                            to PATH (replaced), in the format of --format
                            (jsonl or csv), one line per count; - is standard
                            output when --output names a file
  After a whole import, the tool counts the user's watch rows in the database
  itself (a read-only session of the same role): each movie row and each
  episode row of the user's seasons once, as imported or for the first reason
  the listing left it out (its item is gone, a source other than tmdb, an
  item of another media type, a status other than Completed, an item without
  its tmdb id, season or episode number, an item key longer than 256
  characters, created after the listing's cutoff), so that imported and left
  out add up to all of them; and the episode rows whose season is gone, which
  name no user. Each number comes with the SELECT count(*) that gives it, to
  run as the role.
  When the reader of the output goes away (import | head), import stops
  quietly and ends by SIGPIPE, as other writers in a pipeline do (status 141
  in the shell); the plug-in is still shut down.

Exit status:
  0    check: connected; import: the whole history was written
  1    the plug-in refused (wrong password, missing read access, unreachable
       database or incompatible schema, user without tracked media), had no
       answer from the database within --timeout, or a setting is bad;
       import: the rows left out could not be counted for the report file
  2    usage error: unknown flag, bad flag value, no password
  3    the plug-in could not be launched, or failed or broke off a call
  4    the output could not be written (also the report file)
  130  interrupted
  141  import: the output's reader went away (the end by SIGPIPE)
)");
}

}  // namespace corvane::tools::plugin_host
