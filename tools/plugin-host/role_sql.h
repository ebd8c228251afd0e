// The SQL that gives the plug-in's PostgreSQL role exactly the access its
// statements need: CONNECT on the database, USAGE on schema public and
// SELECT on the columns of internal/tavrin/schema.h, nothing else. setup-sql
// prints the whole script; check prints the grants a role lacks. Names come
// from the administrator and are always quoted. Pure functions, thread-safe.
#ifndef CORVANE_TOOLS_PLUGIN_HOST_ROLE_SQL_H_
#define CORVANE_TOOLS_PLUGIN_HOST_ROLE_SQL_H_

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"

namespace corvane::tools::plugin_host {

// One table of schema public and the columns of it that the plug-in reads.
struct TableColumns {
  absl::string_view table;
  std::vector<absl::string_view> columns;
};

// tavrin::requiredColumns grouped by table, in its order.
std::vector<TableColumns> RequiredTables();

// A PostgreSQL identifier in double quotes ("a""b"), and a string literal
// that reads the same whatever standard_conforming_strings is.
std::string QuoteIdentifier(absl::string_view name);
std::string QuoteLiteral(absl::string_view text);

// Fails (InvalidArgument, naming `what`) for a name that PostgreSQL would
// not keep as given: empty, longer than 63 bytes, or holding a control
// character, which could also end the comment lines it is shown in.
absl::Status CheckName(absl::string_view what, absl::string_view name);

// "GRANT SELECT (c1, c2) ON public.t TO "role";"
std::string GrantSelect(const TableColumns& table, absl::string_view role);

// The script that a superuser (or the database owner with CREATEROLE) runs
// once in `database`, in one transaction: creates `role` as a login role
// when it is missing, takes from it whatever it held on the tables of
// schema public, grants what the plug-in reads, and makes its sessions
// read-only by default; comments say how to set the password and what
// pg_hba.conf needs. Fails as CheckName does.
absl::StatusOr<std::string> SetupSql(absl::string_view role, absl::string_view database);

}  // namespace corvane::tools::plugin_host

#endif  // CORVANE_TOOLS_PLUGIN_HOST_ROLE_SQL_H_
