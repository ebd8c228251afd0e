#include "tools/plugin-host/role_sql.h"

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"
#include "internal/tavrin/schema.h"
#include "pkg/errors/errors.h"

namespace corvane::tools::plugin_host {
namespace {

// PostgreSQL keeps the first NAMEDATALEN - 1 bytes of a name.
constexpr size_t kMaxNameBytes = 63;

// The DO block that makes the role when it is missing. It refuses to run in
// any other database than the one the grants are meant for, and refuses a
// role that is not one of its own: the script takes the role's privileges
// on the tables and makes its sessions read-only, which would stop a
// superuser, the database's owner or a table's owner (Tavrin's own role,
// given by mistake) from writing.
std::string CreateRoleBlock(absl::string_view role, absl::string_view database) {
  const std::string name = QuoteLiteral(role);
  const std::string body = absl::StrCat(
      "\nBEGIN\n"
      "  IF current_database() <> ", QuoteLiteral(database), " THEN\n"
      "    RAISE EXCEPTION 'run this script in database %, not %', ", QuoteLiteral(database),
      ", current_database();\n"
      "  END IF;\n"
      "  IF EXISTS (SELECT FROM pg_catalog.pg_roles r WHERE r.rolname = ", name, "\n"
      "             AND (r.rolsuper\n"
      "                  OR EXISTS (SELECT FROM pg_catalog.pg_database d\n"
      "                             WHERE d.datname = current_database() AND d.datdba = r.oid)\n"
      "                  OR EXISTS (SELECT FROM pg_catalog.pg_class c WHERE c.relowner = r.oid)))"
      " THEN\n"
      "    RAISE EXCEPTION 'role % is a superuser or owns this database or its tables; "
      "the plug-in needs a role of its own', ", name, ";\n"
      "  END IF;\n"
      "  IF NOT EXISTS (SELECT FROM pg_catalog.pg_roles WHERE rolname = ", name, ") THEN\n"
      "    CREATE ROLE ", QuoteIdentifier(role), " LOGIN;\n"
      "  END IF;\n"
      "END\n");
  // The body ends at the first copy of its tag, which the names could hold.
  std::string tag = "$corvane$";
  for (int n = 1; absl::StrContains(body, tag); ++n) tag = absl::StrCat("$corvane", n, "$");
  return absl::StrCat("DO ", tag, body, tag, ";\n");
}

}  // namespace

std::vector<TableColumns> RequiredTables() {
  std::vector<TableColumns> tables;
  for (const tavrin::RequiredColumn& required : tavrin::requiredColumns) {
    if (tables.empty() || tables.back().table != required.table) {
      tables.push_back({required.table, {}});
    }
    tables.back().columns.push_back(required.column);
  }
  return tables;
}

std::string QuoteIdentifier(absl::string_view name) {
  return absl::StrCat("\"", absl::StrReplaceAll(name, {{"\"", "\"\""}}), "\"");
}

std::string QuoteLiteral(absl::string_view text) {
  // With standard_conforming_strings off a backslash escapes in '...' too;
  // E'...' reads the same under either setting.
  const bool backslash = absl::StrContains(text, '\\');
  std::string quoted = absl::StrReplaceAll(text, {{"'", "''"}});
  if (backslash) quoted = absl::StrReplaceAll(quoted, {{"\\", "\\\\"}});
  return absl::StrCat(backslash ? "E'" : "'", quoted, "'");
}

absl::Status CheckName(absl::string_view what, absl::string_view name) {
  if (name.empty()) {
    return errors::New(absl::StrCat(what, " is empty"), absl::StatusCode::kInvalidArgument);
  }
  if (name.size() > kMaxNameBytes) {
    return errors::New(absl::StrCat(what, " is longer than PostgreSQL's ", kMaxNameBytes,
                                    " bytes for a name"),
                       absl::StatusCode::kInvalidArgument);
  }
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return errors::New(absl::StrCat(what, " holds a control character"),
                         absl::StatusCode::kInvalidArgument);
    }
  }
  return absl::OkStatus();
}

std::string GrantSelect(const TableColumns& table, absl::string_view role) {
  return absl::StrCat("GRANT SELECT (", absl::StrJoin(table.columns, ", "), ") ON public.",
                      table.table, " TO ", QuoteIdentifier(role), ";");
}

absl::StatusOr<std::string> SetupSql(absl::string_view role, absl::string_view database) {
  if (absl::Status s = CheckName("the role name", role); !s.ok()) return s;
  if (absl::Status s = CheckName("the database name", database); !s.ok()) return s;
  const std::string r = QuoteIdentifier(role), d = QuoteIdentifier(database);
  std::string sql = absl::StrCat(
      "-- Read-only access of the Corvane Tavrin plug-in: role ", r, " in database ", d, ".\n",
      "-- Run it once, connected to that database as a superuser (or as the\n"
      "-- database's owner with CREATEROLE), e.g. psql -d ", d, " -f FILE.\n"
      "-- Running it again does no harm.\n\n"
      "BEGIN;\n\n",
      CreateRoleBlock(role, database),
      "\n-- Whatever the role held on these tables before, it keeps only what follows.\n"
      "REVOKE ALL ON ALL TABLES IN SCHEMA public FROM ", r, ";\n",
      "GRANT CONNECT ON DATABASE ", d, " TO ", r, ";\n",
      "GRANT USAGE ON SCHEMA public TO ", r, ";\n");
  for (const TableColumns& table : RequiredTables()) {
    absl::StrAppend(&sql, GrantSelect(table, role), "\n");
  }
  absl::StrAppend(
      &sql,
      "-- Its sessions start read-only: a write fails even where a grant would allow it.\n"
      "ALTER ROLE ", r, " SET default_transaction_read_only = on;\n\n"
      "COMMIT;\n\n"
      "-- Then set the role's password, which the plug-in's profile needs, in psql:\n"
      "--   \\password ", r, "\n"
      "-- and let the role in from the media server's machine with a line in the\n"
      "-- server's pg_hba.conf (its address in place of ADDRESS), then reload the\n"
      "-- server (SELECT pg_reload_conf();):\n"
      "--   hostssl  ", d, "  ", r, "  ADDRESS/32  scram-sha-256\n"
      "-- (host instead of hostssl for a server without TLS; only on a network that\n"
      "-- nobody else can read).\n");
  return sql;
}

}  // namespace corvane::tools::plugin_host
