/*
 * Turns what went wrong in a command into a headline, a detail and advice, and prints them.
 * FaultVerdict maps a fault the plug-in reported, TimeOutVerdict covers a call that got no answer,
 * and SchemaVerdict checks the settings against the declared enumerations. The functions keep no
 * state and build their texts from the arguments, with Where supplying the description of the
 * connection.
 */
#include "tools/plugin-host/verdict.h"

#include <algorithm>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "internal/provider/faults.h"
#include "pkg/errors/errors.h"
#include "tools/plugin-host/admin_options.h"
#include "tools/plugin-host/role_sql.h"

namespace corvane::tools::plugin_host {

namespace v1 = corvane::plugin::v1;

// The result ends up in printed verdicts, so it carries connection settings but no password.
std::string Where(const tavrin::Config& c) {
  return absl::StrFormat("database %s on %s:%d as role %s (sslmode %s)", c.Database, c.Host, c.Port,
                         c.User, c.SSLMode);
}

// The order of the tests decides the verdict: first the unchecked-password message whatever its
// code, then the codes with a verdict of their own, then two specific messages, then invalid
// requests in general, and last a catch-all, so each fault gets a verdict. Messages are matched by
// equality with the provider constants, so a message with added detail falls through to a more
// general text.
Verdict FaultVerdict(const v1::DezerOzazFault& fault, const tavrin::Config& c) {
  if (fault.safe_message() == provider::kPasswordNotCheckedFault) {
    return {"password not checked",
            absl::StrCat("The server let role ", c.User, " in without asking for its password (",
                         Where(c),
                         "): any password would do, so the plug-in refuses the "
                         "profile."),
            absl::StrCat("Give the pg_hba.conf line that admits this connection the method "
                         "scram-sha-256, set the role's password (\\password ",
                         QuoteIdentifier(c.User), " in psql) and reload the server.")};
  }
  // The three codes handled here return at once, so the message tests below apply only to faults
  // with other codes.
  switch (fault.code()) {
    case v1::WATCH_SYNC_FAULT_CODE_INVALID_CREDENTIAL:
      return {
          "wrong password",
          absl::StrCat("The server refused the password for role ", c.User, " (", Where(c), ")."),
          absl::StrCat("Check that the password is the one of role ", c.User,
                       " and that this role exists; as the database owner, ALTER ROLE ",
                       QuoteIdentifier(c.User), " PASSWORD '...' sets a new one.")};
    case v1::WATCH_SYNC_FAULT_CODE_PERMISSION_DENIED:
      return {"missing read access",
              absl::StrCat("Role ", c.User, " may log in but may not read Tavrin's tables (",
                           Where(c), ")."),
              absl::StrCat("As the database owner apply what ", kProgram,
                           " setup-sql --tavrin.user=", c.User, " --tavrin.database=", c.Database,
                           " prints: it grants exactly what the plug-in reads.")};
    // One code stands for several causes, so the detail lists them all and the advice offers a
    // psql command with the same settings, which helps tell a connection problem from a wrong
    // database.
    case v1::WATCH_SYNC_FAULT_CODE_TEMPORARY:
      return {"database unreachable or schema incompatible",
              absl::StrCat("Could not use ", Where(c),
                           ": the server is down or not reachable from here, the host, port or "
                           "database name is wrong, the sslmode does not suit the server, or "
                           "a table or column Tavrin has is missing (the database is not "
                           "Tavrin's, or the role may not read that table, which hides it)."),
              absl::StrFormat(
                  "Check that psql \"host=%s port=%d dbname=%s user=%s sslmode=%s\" connects "
                  "from this machine and shows Tavrin's tables (app_movie, app_episode, ...); "
                  "if it does, try again later.",
                  c.Host, c.Port, c.Database, c.User, c.SSLMode)};
    // Invalid requests also leave here and are handled further down, after the specific messages,
    // which would otherwise get the general "bad setting" text.
    default:
      break;
  }
  if (fault.safe_message() == provider::kNoTrackedMediaFault) {
    return {"user without tracked media",
            absl::StrCat("Tavrin user ", c.UserID, " has no tracked movies or seasons in ",
                         Where(c), "."),
            "Give the id of the Tavrin account whose history to import with --tavrin.user_id "
            "(SELECT id, username FROM app_user lists them)."};
  }
  if (fault.safe_message() == provider::kNoPasswordFault) {
    return {"no password", "The password given is empty.",
            "Give the password of the read-only role through --password-file, --password-env "
            "or the prompt."};
  }
  if (fault.code() == v1::WATCH_SYNC_FAULT_CODE_INVALID_REQUEST) {
    return {"bad setting",
            absl::StrCat("The plug-in refused the request: ", fault.safe_message(), "."),
            "Correct the setting named and run again (--help lists them)."};
  }
  return {"refused", absl::StrCat("The plug-in reported: ", fault.safe_message(), "."),
          "Try again later; if it persists, run check for a diagnosis."};
}

// The limit is printed in absl's duration form, so 90 seconds reads 1m30s.
Verdict TimeOutVerdict(absl::Duration timeout, const tavrin::Config& c) {
  return {"no answer from the database",
          absl::StrCat("The plug-in had no answer from ", Where(c), " within ",
                       absl::FormatDuration(timeout), "."),
          "Check the server's load and log, and that nothing between here and there holds up "
          "the connection; --timeout allows more time."};
}

// Reports the first setting that breaks its enumeration and returns nullopt when none does. The
// settings must hold an entry for each declared key, because at() supplies no default.
std::optional<Verdict> SchemaVerdict(const Declared& declared, const Settings& settings) {
  for (const auto& [key, property] : declared.settings) {
    const std::string& value = settings.at(key);
    // A property without an enum, or with one that is not an array, accepts any value here. The
    // value is compared as a JSON string, so the text 5 does not match a number 5 in the list.
    const auto allowed = property.find("enum");
    if (allowed != property.end() && allowed->is_array() &&
        std::find(allowed->begin(), allowed->end(), nlohmann::json(value)) == allowed->end()) {
      std::vector<std::string> names;
      for (const nlohmann::json& name : *allowed) {
        // Asking a non-string entry for a std::string would throw, so such entries are shown as
        // their JSON text.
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

// Headline and detail together form the cause, so the first line reads like "FAILED: no password:
// The password given is empty."
void PrintVerdict(std::ostream& out, const Verdict& verdict) {
  PrintFinding(out, "FAILED",
               {absl::StrCat(verdict.headline, ": ", verdict.detail), verdict.advice});
}

}  // namespace corvane::tools::plugin_host
