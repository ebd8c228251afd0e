// PostgreSQL's binary wire format for the few types the store sends and
// reads: statement parameters built from C++ values, and a row of a result
// read back into them. Numbers and instants travel in binary, so no session
// setting (DateStyle, TimeZone, IntervalStyle) changes how either side reads
// them.
//
// Values only; thread-safe. A Row borrows its result, which must outlive it.
#ifndef CORVANE_INTERNAL_TAVRIN_PQ_CODEC_H_
#define CORVANE_INTERNAL_TAVRIN_PQ_CODEC_H_

#include <libpq-fe.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"

namespace corvane::tavrin::pq {

// Type OIDs of the columns and parameters the codec handles (pg_type.dat).
inline constexpr Oid kBoolOid = 16;
inline constexpr Oid kByteaOid = 17;
inline constexpr Oid kNameOid = 19;
inline constexpr Oid kInt8Oid = 20;
inline constexpr Oid kInt2Oid = 21;
inline constexpr Oid kInt4Oid = 23;
inline constexpr Oid kTextOid = 25;
inline constexpr Oid kBpcharOid = 1042;
inline constexpr Oid kVarcharOid = 1043;
inline constexpr Oid kDateOid = 1082;
inline constexpr Oid kTimestampOid = 1114;
inline constexpr Oid kTimestamptzOid = 1184;

inline constexpr int kTextFormat = 0;
inline constexpr int kBinaryFormat = 1;

// PostgreSQL counts dates and timestamps from 2000-01-01 UTC; its infinities
// are the extreme values.
inline constexpr absl::Time kPostgresEpoch = absl::FromUnixSeconds(946684800);

// One statement parameter as PQsendQueryParams takes it.
struct Param {
  Oid type;  // 0: the server infers it from the statement
  std::string value;
  int format;
};

// Text the server reads as the type the statement gives it.
Param TextParam(absl::string_view text);
Param Int8Param(int64_t v);
// Microseconds since kPostgresEpoch, rounded down (a row at the instant's
// microsecond is at or before it); absl's infinities are PostgreSQL's.
Param TimestamptzParam(absl::Time t);

// One row of a result whose columns came back in binary format.
class Row {
 public:
  Row(const PGresult* result, int row) : result_(result), row_(row) {}

  absl::StatusOr<bool> Bool(int col) const;
  // int2, int4 or int8.
  absl::StatusOr<int64_t> Int(int col) const;
  // Text columns as they are; integer columns (an id stored as a number) in
  // decimal.
  absl::StatusOr<std::string> Text(int col) const;
  // A bytea column's bytes.
  absl::StatusOr<std::string> Bytes(int col) const;
  // A date (midnight UTC), a timestamp without time zone (read as UTC) or a
  // timestamp with time zone; NULL is nullopt, PostgreSQL's infinities are
  // absl's.
  absl::StatusOr<std::optional<absl::Time>> Time(int col) const;

 private:
  Oid Type(int col) const { return PQftype(result_, col); }
  const char* Data(int col) const { return PQgetvalue(result_, row_, col); }
  int Length(int col) const { return PQgetlength(result_, row_, col); }

  // A non-NULL binary value of one of `types`, `length` bytes long (-1: any).
  absl::Status Expect(int col, std::initializer_list<Oid> types, int length) const;

  const PGresult* result_;
  int row_;
};

}  // namespace corvane::tavrin::pq

#endif  // CORVANE_INTERNAL_TAVRIN_PQ_CODEC_H_
