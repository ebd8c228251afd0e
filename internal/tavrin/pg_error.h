// PostgreSQL errors as typed causes.
//
// An error response from the server becomes an absl::Status carrying its
// five-character SQLSTATE under kSqlStateCause; errors::Wrap keeps it, so
// SqlState() finds it from any outer error.
#ifndef CORVANE_INTERNAL_TAVRIN_PG_ERROR_H_
#define CORVANE_INTERNAL_TAVRIN_PG_ERROR_H_

#include <optional>
#include <string>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"

namespace corvane::tavrin {

inline constexpr absl::string_view kSqlStateCause = "type.corvane/postgres.sqlstate";

// The SQLSTATE of a PostgreSQL error response anywhere in the chain.
std::optional<std::string> SqlState(const absl::Status& error);

}  // namespace corvane::tavrin

#endif  // CORVANE_INTERNAL_TAVRIN_PG_ERROR_H_
