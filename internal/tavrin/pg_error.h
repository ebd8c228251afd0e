// PostgreSQL errors as typed causes.
//
// An error response from the server becomes an absl::Status carrying its
// five-character SQLSTATE under kSqlStateCause; errors::Wrap keeps it, so
// SqlState() finds it from any outer error.
//
// ResultError and ConnectionError are the one place where libpq's errors
// become Status values. All functions here are thread-safe.
#ifndef CORVANE_INTERNAL_TAVRIN_PG_ERROR_H_
#define CORVANE_INTERNAL_TAVRIN_PG_ERROR_H_

#include <libpq-fe.h>

#include <optional>
#include <string>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"

namespace corvane::tavrin {

inline constexpr absl::string_view kSqlStateCause = "type.corvane/postgres.sqlstate";

// A login that the server let in without asking for the password (trust,
// or peer on a local socket): it proves nothing about the password.
inline constexpr absl::string_view kPasswordNotCheckedCause =
    "type.corvane/postgres.password-not-checked";
absl::Status PasswordNotCheckedError();
bool IsPasswordNotChecked(const absl::Status& error);

// The SQLSTATE of a PostgreSQL error response anywhere in the chain.
std::optional<std::string> SqlState(const absl::Status& error);

// The error of a failed statement's result: "<severity>: <message>
// (SQLSTATE <code>)" with the server's detail, if any, and the SQLSTATE as
// typed cause. A result without a server error (a client-side failure) gives
// libpq's own text and no SQLSTATE.
absl::Status ResultError(const PGresult* result);

// The error of a connection that failed to open or broke. When the server
// sent an error response while the connection was being made (a refused
// password, an unknown database), its SQLSTATE is the typed cause; for that
// the connection must have been made with PQERRORS_VERBOSE verbosity, as the
// code is only in libpq's message there. libpq may have tried several times
// (TLS and then without under sslmode=prefer or allow, each address in
// turn); the message then names every code, and the typed cause is the one
// that decides the most: 28P01 (password refused), then 42501 (insufficient
// privilege), then 28000 (refused by pg_hba.conf), then any other, the last
// attempt's among equals. Every occurrence of `secret` (the password, when
// non-empty) is removed from the text.
absl::Status ConnectionError(const PGconn* conn, absl::string_view secret = {});

}  // namespace corvane::tavrin

#endif  // CORVANE_INTERNAL_TAVRIN_PG_ERROR_H_
