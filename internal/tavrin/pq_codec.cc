#include "internal/tavrin/pq_codec.h"

#include <endian.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "pkg/errors/errors.h"

namespace corvane::tavrin::pq {
namespace {

// memcpy because libpq's buffer need not be aligned for the integer. The swap is done unsigned and
// the sign restored by the cast: bytes FF FE give 0xFFFE, then -2.
int16_t Int16At(const char* data) {
  uint16_t v;
  std::memcpy(&v, data, sizeof(v));
  return static_cast<int16_t>(be16toh(v));
}

int32_t Int32At(const char* data) {
  uint32_t v;
  std::memcpy(&v, data, sizeof(v));
  return static_cast<int32_t>(be32toh(v));
}

int64_t Int64At(const char* data) {
  uint64_t v;
  std::memcpy(&v, data, sizeof(v));
  return static_cast<int64_t>(be64toh(v));
}

}  // namespace

// Type 0 leaves the type to the server.
Param TextParam(absl::string_view text) { return {0, std::string(text), kTextFormat}; }

Param Int8Param(int64_t v) {
  const uint64_t big = htobe64(static_cast<uint64_t>(v));
  std::string bytes(sizeof(big), '\0');
  std::memcpy(bytes.data(), &big, sizeof(big));
  return {kInt8Oid, std::move(bytes), kBinaryFormat};
}

Param TimestamptzParam(absl::Time t) {
  int64_t micros;
  if (t == absl::InfiniteFuture()) {
    micros = std::numeric_limits<int64_t>::max();
  } else if (t == absl::InfinitePast()) {
    micros = std::numeric_limits<int64_t>::min();
  } else {
    // Floor matters before the epoch: half a microsecond before it is -0.5, which must become -1,
    // while plain truncation would give 0, a later instant.
    micros = absl::ToInt64Microseconds(absl::Floor(t - kPostgresEpoch, absl::Microseconds(1)));
  }
  // A timestamptz has the same wire layout as an int8, so only the type differs.
  Param p = Int8Param(micros);
  p.type = kTimestamptzOid;
  return p;
}

absl::StatusOr<bool> Row::Bool(int col) const {
  if (absl::Status s = Expect(col, {kBoolOid}, 1); !s.ok()) return s;
  return Data(col)[0] != 0;
}

absl::StatusOr<int64_t> Row::Int(int col) const {
  switch (Type(col)) {
    case kInt2Oid:
      if (absl::Status s = Expect(col, {kInt2Oid}, 2); !s.ok()) return s;
      return Int16At(Data(col));
    case kInt4Oid:
      if (absl::Status s = Expect(col, {kInt4Oid}, 4); !s.ok()) return s;
      return Int32At(Data(col));
    // Other types land here too and are refused by Expect.
    default:
      if (absl::Status s = Expect(col, {kInt8Oid}, 8); !s.ok()) return s;
      return Int64At(Data(col));
  }
}

absl::StatusOr<std::string> Row::Text(int col) const {
  switch (Type(col)) {
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid: {
      absl::StatusOr<int64_t> n = Int(col);
      if (!n.ok()) return n.status();
      return absl::StrCat(*n);
    }
    default:
      // Text has no fixed size, hence -1.
      if (absl::Status s = Expect(col, {kTextOid, kVarcharOid, kBpcharOid, kNameOid}, -1);
          !s.ok()) {
        return s;
      }
      return std::string(Data(col), Length(col));
  }
}

absl::StatusOr<std::string> Row::Bytes(int col) const {
  if (absl::Status s = Expect(col, {kByteaOid}, -1); !s.ok()) return s;
  return std::string(Data(col), Length(col));
}

absl::StatusOr<std::optional<absl::Time>> Row::Time(int col) const {
  // Must precede Expect, which treats NULL as an error.
  if (PQgetisnull(result_, row_, col)) return std::nullopt;
  if (Type(col) == kDateOid) {
    if (absl::Status s = Expect(col, {kDateOid}, 4); !s.ok()) return s;
    const int32_t days = Int32At(Data(col));
    // The extremes mean infinity and must be caught before the arithmetic. An ordinary value of 31
    // gives 2000-02-01.
    if (days == std::numeric_limits<int32_t>::max()) return absl::InfiniteFuture();
    if (days == std::numeric_limits<int32_t>::min()) return absl::InfinitePast();
    return kPostgresEpoch + absl::Hours(24) * days;
  }
  if (absl::Status s = Expect(col, {kTimestamptzOid, kTimestampOid}, 8); !s.ok()) return s;
  const int64_t micros = Int64At(Data(col));
  if (micros == std::numeric_limits<int64_t>::max()) return absl::InfiniteFuture();
  if (micros == std::numeric_limits<int64_t>::min()) return absl::InfinitePast();
  return kPostgresEpoch + absl::Microseconds(micros);
}

absl::Status Row::Expect(int col, std::initializer_list<Oid> types, int length) const {
  const char* name = PQfname(result_, col);
  if (PQgetisnull(result_, row_, col)) {
    return errors::New(absl::StrFormat("column %s is NULL", name),
                       absl::StatusCode::kFailedPrecondition);
  }
  if (std::find(types.begin(), types.end(), Type(col)) == types.end()) {
    return errors::New(absl::StrFormat("column %s has unsupported type (oid %d)", name, Type(col)),
                       absl::StatusCode::kFailedPrecondition);
  }
  if (PQfformat(result_, col) != kBinaryFormat || (length >= 0 && Length(col) != length)) {
    return errors::New(absl::StrFormat("column %s has an unexpected encoding", name),
                       absl::StatusCode::kFailedPrecondition);
  }
  return absl::OkStatus();
}

}  // namespace corvane::tavrin::pq
