/*
 * Builds the setup script as plain text; nothing here connects to a database. SetupSql checks both
 * names, then puts the block that vets and creates the role, the REVOKE, the grants, the block
 * that looks for remaining write access and the read-only default between BEGIN and COMMIT. An
 * exception raised in either block aborts that transaction, so COMMIT then rolls back and the
 * server is left as it was. The role and database names travel raw between the functions and are
 * quoted where they enter SQL: as literals for catalog comparisons and messages, as identifiers in
 * statements.
 */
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

// A DO block of `body`, under a dollar-quote tag that the body does not
// hold (the names in it could).
std::string DoBlock(const std::string& body) {
  // A body that mentions a role named a$corvane$b holds the first tag, which would end the block
  // early, so the loop moves on to $corvane1$, then $corvane2$. It ends because a finite body can
  // hold only finitely many of these tags.
  std::string tag = "$corvane$";
  for (int n = 1; absl::StrContains(body, tag); ++n) tag = absl::StrCat("$corvane", n, "$");
  return absl::StrCat("DO ", tag, body, tag, ";\n");
}

// The DO block that makes the role when it is missing. It refuses to run in
// any other database than the one the grants are meant for, and refuses a
// role that could write whatever the script takes from it: a superuser, an
// owner of the database, of a schema or of a table (Tavrin's own role,
// given by mistake), a member of any of these (membership lets it act as
// them, with SET ROLE where it does not inherit), or a member of the
// predefined roles that write data or files or run programs.
std::string CreateRoleBlock(absl::string_view role, absl::string_view database) {
  // The literal form serves the comparisons with rolname and the arguments of RAISE, where a
  // percent sign in the name is plain data because only the format string is scanned for
  // placeholders. CREATE ROLE below takes the identifier form instead.
  const std::string name = QuoteLiteral(role);
  // CASE yields the first reason that applies. The superuser test leads because pg_has_role is
  // true of a superuser for whatever role is asked about, so a later branch would name a
  // misleading cause. A role counts as a member of itself, which is how direct ownership is
  // caught. For a missing role the SELECT finds no row and reason stays NULL, so creation follows;
  // for a harmless one string_agg over no rows is NULL, which makes the whole concatenation NULL
  // too.
  return DoBlock(absl::StrCat(
      "\nDECLARE\n"
      "  reason text;\n"
      "BEGIN\n"
      "  IF current_database() <> ",
      QuoteLiteral(database),
      " THEN\n"
      "    RAISE EXCEPTION 'run this script in database %, not %', ",
      QuoteLiteral(database),
      ", current_database();\n"
      "  END IF;\n"
      "  SELECT CASE\n"
      "    WHEN EXISTS (SELECT FROM pg_catalog.pg_roles s\n"
      "                 WHERE s.rolsuper AND pg_catalog.pg_has_role(r.oid, s.oid, 'MEMBER'))\n"
      "      THEN 'it is a superuser or a member of one'\n"
      "    WHEN EXISTS (SELECT FROM pg_catalog.pg_database d WHERE d.datname = current_database()\n"
      "                 AND pg_catalog.pg_has_role(r.oid, d.datdba, 'MEMBER'))\n"
      "      THEN 'it owns this database or is a member of its owner'\n"
      "    WHEN EXISTS (SELECT FROM pg_catalog.pg_namespace n\n"
      "                 WHERE pg_catalog.pg_has_role(r.oid, n.nspowner, 'MEMBER'))\n"
      "      THEN 'it owns a schema of this database or is a member of its owner'\n"
      "    WHEN EXISTS (SELECT FROM pg_catalog.pg_class c\n"
      "                 WHERE pg_catalog.pg_has_role(r.oid, c.relowner, 'MEMBER'))\n"
      "      THEN 'it owns a table of this database or is a member of its owner'\n"
      "    ELSE (SELECT 'it is a member of ' || string_agg(p.rolname, ', ')\n"
      "          FROM pg_catalog.pg_roles p\n"
      "          WHERE p.rolname IN ('pg_write_all_data', 'pg_write_server_files',\n"
      "                              'pg_execute_server_program')\n"
      "            AND pg_catalog.pg_has_role(r.oid, p.oid, 'MEMBER'))\n"
      "  END INTO reason\n"
      "  FROM pg_catalog.pg_roles r WHERE r.rolname = ",
      name,
      ";\n"
      "  IF reason IS NOT NULL THEN\n"
      "    RAISE EXCEPTION 'role % could write: %; the plug-in needs a role of its own', ",
      name,
      ", reason;\n"
      "  END IF;\n"
      "  IF NOT EXISTS (SELECT FROM pg_catalog.pg_roles WHERE rolname = ",
      name,
      ") THEN\n"
      "    CREATE ROLE ",
      QuoteIdentifier(role),
      " LOGIN;\n"
      "  END IF;\n"
      "END\n"));
}

// The DO block that, once the grants are made, refuses a role that could
// still write through a grant the script does not take: one to PUBLIC, or
// to a role it is a member of (with or without inheriting it).
std::string NoWritesBlock(absl::string_view role) {
  const std::string name = QuoteLiteral(role);
  // The inner query pairs each writable object with each role m that may write to it, and the
  // outer WHERE keeps the pairs whose m is this role or one it is a member of. Asking
  // has_table_privilege about the role alone would miss grants it reaches only by SET ROLE. Grants
  // to PUBLIC count for each role, hence for this one. If role w may INSERT into table t and this
  // role is a member of w, the pair (t, w) stays and the message names t; with no pairs string_agg
  // gives NULL and the block passes.
  return DoBlock(absl::StrCat(
      "\nDECLARE\n"
      "  writable text;\n"
      "BEGIN\n"
      "  SELECT string_agg(DISTINCT o.what, ', ') INTO writable FROM (\n"
      "    SELECT c.oid::pg_catalog.regclass::text AS what, m.oid AS via\n"
      "    FROM pg_catalog.pg_class c, pg_catalog.pg_roles m\n"
      "    WHERE c.relnamespace NOT IN ('pg_catalog'::pg_catalog.regnamespace,\n"
      "                                 'information_schema'::pg_catalog.regnamespace)\n"
      "      AND ((c.relkind IN ('r', 'p', 'v', 'm', 'f')\n"
      "            AND pg_catalog.has_table_privilege(m.oid, c.oid,\n"
      "                                               'INSERT, UPDATE, DELETE, TRUNCATE'))\n"
      "           OR (c.relkind = 'S'\n"
      "               AND pg_catalog.has_sequence_privilege(m.oid, c.oid, 'USAGE, UPDATE')))\n"
      "    UNION ALL\n"
      "    SELECT 'schema ' || n.nspname, m.oid\n"
      "    FROM pg_catalog.pg_namespace n, pg_catalog.pg_roles m\n"
      "    WHERE pg_catalog.has_schema_privilege(m.oid, n.oid, 'CREATE')\n"
      "    UNION ALL\n"
      "    SELECT 'database ' || current_database(), m.oid FROM pg_catalog.pg_roles m\n"
      "    WHERE pg_catalog.has_database_privilege(m.oid, current_database(), 'CREATE')\n"
      "  ) o\n"
      "  WHERE pg_catalog.pg_has_role(",
      name,
      ", o.via, 'MEMBER');\n"
      "  IF writable IS NOT NULL THEN\n"
      "    RAISE EXCEPTION 'role % could write to %, through a grant to PUBLIC or to a role it "
      "is a member of; the plug-in needs a role of its own that can write nothing', ",
      name,
      ", writable;\n"
      "  END IF;\n"
      "END\n"));
}

}  // namespace

// Compares each column's table only with the last group, so the columns of a table must stand
// together in tavrin::requiredColumns: the order a, a, b, a would give three groups, a, b and a.
// The views point into that list's text and copy nothing.
std::vector<TableColumns> RequiredTables() {
  std::vector<TableColumns> tables;
  for (const tavrin::RequiredColumn& required : tavrin::requiredColumns) {
    // The empty test has to come first, since back() on an empty vector is undefined.
    if (tables.empty() || tables.back().table != required.table) {
      tables.push_back({required.table, {}});
    }
    tables.back().columns.push_back(required.column);
  }
  return tables;
}

// Doubling an inner quote keeps it from ending the identifier. Quoting also preserves case, so
// Reader and reader stay two different roles. Length and emptiness are left to CheckName.
std::string QuoteIdentifier(absl::string_view name) {
  return absl::StrCat("\"", absl::StrReplaceAll(name, {{"\"", "\"\""}}), "\"");
}

// Turns it's into 'it''s' and a\b into E'a\\b'.
std::string QuoteLiteral(absl::string_view text) {
  // With standard_conforming_strings off a backslash escapes in '...' too;
  // E'...' reads the same under either setting.
  const bool backslash = absl::StrContains(text, '\\');
  std::string quoted = absl::StrReplaceAll(text, {{"'", "''"}});
  // Backslashes are doubled only when the E prefix is used, because a plain literal under
  // standard_conforming_strings would keep both of them.
  if (backslash) quoted = absl::StrReplaceAll(quoted, {{"\\", "\\\\"}});
  return absl::StrCat(backslash ? "E'" : "'", quoted, "'");
}

absl::Status CheckName(absl::string_view what, absl::string_view name) {
  if (name.empty()) {
    return errors::New(absl::StrCat(what, " is empty"), absl::StatusCode::kInvalidArgument);
  }
  // The limit counts bytes, not characters: 32 letters of two bytes each make 64 and are refused.
  if (name.size() > kMaxNameBytes) {
    return errors::New(
        absl::StrCat(what, " is longer than PostgreSQL's ", kMaxNameBytes, " bytes for a name"),
        absl::StatusCode::kInvalidArgument);
  }
  for (char c : name) {
    // Where char is signed, the bytes of a non-ASCII UTF-8 letter are negative and would pass for
    // control characters; the cast makes 0xC3 compare as 195.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return errors::New(absl::StrCat(what, " holds a control character"),
                         absl::StatusCode::kInvalidArgument);
    }
  }
  return absl::OkStatus();
}

// Only the role is quoted. Table and column names go in as they stand, so they must be plain
// identifiers from the schema list, not outside input. The column list must not be empty, as empty
// parentheses do not parse; RequiredTables gives each group at least one column.
std::string GrantSelect(const TableColumns& table, absl::string_view role) {
  return absl::StrCat("GRANT SELECT (", absl::StrJoin(table.columns, ", "), ") ON public.",
                      table.table, " TO ", QuoteIdentifier(role), ";");
}

absl::StatusOr<std::string> SetupSql(absl::string_view role, absl::string_view database) {
  if (absl::Status s = CheckName("the role name", role); !s.ok()) return s;
  if (absl::Status s = CheckName("the database name", database); !s.ok()) return s;
  // These quoted forms are for the statements and comment lines written here. The two block
  // builders and GrantSelect get the raw names, since they quote for themselves and would
  // otherwise quote twice.
  const std::string r = QuoteIdentifier(role), d = QuoteIdentifier(database);
  // The role block comes first because the REVOKE and the grants fail for a role that does not
  // exist.
  std::string sql = absl::StrCat(
      "-- Read-only access of the Corvane Tavrin plug-in: role ", r, " in database ", d, ".\n",
      "-- Run it once, connected to that database as a superuser (or as the\n"
      "-- database's owner with CREATEROLE), e.g. psql -d ",
      d,
      " -f FILE.\n"
      "-- Running it again does no harm; run it again after changing the\n"
      "-- database's grants or the role's memberships.\n"
      "--\n"
      "-- It changes nothing and names why if the role could write: when the role\n"
      "-- is a superuser, owns this database, one of its schemas or tables, is a\n"
      "-- member of a role that does or of pg_write_all_data, pg_write_server_files\n"
      "-- or pg_execute_server_program, or when the role, PUBLIC or a role it is a\n"
      "-- member of may INSERT, UPDATE, DELETE or TRUNCATE a table or view of this\n"
      "-- database (outside the server's own catalogs), use or set one of its\n"
      "-- sequences, or CREATE in it or in one of its schemas. Once it has run without an error "
      "none of that holds, and\n"
      "-- on the tables of schema public the role holds exactly the grants below\n"
      "-- (what PUBLIC or a role it is a member of may read comes on top).\n"
      "-- Not covered: functions that write with their owner's rights (SECURITY\n"
      "-- DEFINER) and that PUBLIC may call, the role's own temporary tables, and\n"
      "-- grants made after it has run.\n\n"
      "BEGIN;\n\n",
      CreateRoleBlock(role, database),
      "\n-- Whatever the role held on these tables before, it keeps only what follows.\n"
      "REVOKE ALL ON ALL TABLES IN SCHEMA public FROM ",
      r, ";\n", "GRANT CONNECT ON DATABASE ", d, " TO ", r, ";\n",
      "GRANT USAGE ON SCHEMA public TO ", r, ";\n");
  // The column grants must follow the REVOKE: taking a table privilege away also takes the same
  // privilege on its columns, so the other order would leave the role unable to read.
  for (const TableColumns& table : RequiredTables()) {
    absl::StrAppend(&sql, GrantSelect(table, role), "\n");
  }
  // The write check runs after the REVOKE, so that a table grant the script has just taken away
  // does not cause a refusal, and before COMMIT, so that a refusal undoes the new role and its
  // grants as well.
  absl::StrAppend(&sql, "\n", NoWritesBlock(role),
                  "\n-- Its sessions start read-only too. A session may turn that off, so this\n"
                  "-- is a second line only; the checks above are what keeps it from writing.\n"
                  "ALTER ROLE ",
                  r,
                  " SET default_transaction_read_only = on;\n\n"
                  "COMMIT;\n\n"
                  "-- Then set the role's password, which the plug-in's profile needs, in psql:\n"
                  "--   \\password ",
                  r,
                  "\n"
                  "-- and let the role in from the media server's machine with a line in the\n"
                  "-- server's pg_hba.conf (its address in place of ADDRESS), then reload the\n"
                  "-- server (SELECT pg_reload_conf();):\n"
                  "--   hostssl  ",
                  d, "  ", r,
                  "  ADDRESS/32  scram-sha-256\n"
                  "-- (host instead of hostssl for a server without TLS; only on a network that\n"
                  "-- nobody else can read). The method must check the password: the plug-in\n"
                  "-- refuses a login that trust, peer or ident let in.\n");
  return sql;
}

}  // namespace corvane::tools::plugin_host
