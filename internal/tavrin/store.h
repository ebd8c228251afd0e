// Read-only access to Tavrin's PostgreSQL database.
//
// A Store holds one libpq connection for one request: Open it, run the
// operations one after another, Close it (the destructor closes it too).
// A Store is not thread-safe; different Stores are independent.
//
// Connections are made through a Connector (connector.h): each server has
// its share of places, the caller waiting for a free one within its
// deadline (30 seconds at most), each connection with TCP keep-alives. The
// store holds its place from Open to Close or destruction.
//
// Every operation honours the CallContext: connecting is bounded by 10
// seconds or the deadline, whichever comes first, even while names are
// looked up or the login is hashed; a statement that outlives
// the deadline or the caller's cancellation, or gets nothing from the server
// for kStatementStall (a call without a deadline: after
// kUnsetDeadlineBound), is cancelled on the server and fails, and the
// connection is dropped (later operations fail). Such
// failures carry absl::StatusCode::kDeadlineExceeded or kCancelled. Errors
// wrap their causes; a PostgreSQL error response, also one that refuses the
// login, carries its SQLSTATE as a typed cause (see pg_error.h). Only
// parameterised SELECT statements are run, and rows are read in binary, so
// the server's DateStyle, TimeZone and IntervalStyle change nothing. The
// password appears in no error text. A last-watched time that no protobuf
// Timestamp can hold (an infinite end date, a year outside 1 to 9999) is
// absent. A title longer than kMaxTitleCharacters is cut to that many
// whole characters, so a row read is bounded whatever the tracker's column
// holds, and is valid UTF-8 whatever the database's encoding: in one
// without an encoding (SQL_ASCII), each byte of a stored title that is not
// part of a valid UTF-8 character becomes U+FFFD.
// An item whose key passes kMaxItemKeyCharacters is not listed. While the
// store waits for one row, at most kMaxResultBytes may arrive
// (read_budget.h): a server that sends a larger row has the connection
// dropped, and the read fails with kResourceExhausted.
#ifndef CORVANE_INTERNAL_TAVRIN_STORE_H_
#define CORVANE_INTERNAL_TAVRIN_STORE_H_

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "internal/tavrin/call_context.h"
#include "internal/tavrin/config.h"
#include "internal/tavrin/connector.h"
#include "internal/tavrin/remote.h"

namespace corvane::tavrin {

inline constexpr int kMaxPageLimit = 101;
// The most rows one WatchedWindow may read (a bound on what one statement
// brings into memory).
inline constexpr int kMaxWindowLimit = 100000;
// The longest title a row carries, in characters. Tavrin's own column holds
// 500; eight times that keeps every title the tracker writes whole, also in
// a widened column, while bounding a row at 16 KiB of title (4 bytes a
// character at most) so that pages and reads ahead of huge titles stay
// small. The database cuts first, so longer text never travels (in a
// database without an encoding, where it can only count bytes, at four bytes
// a character); the cut is made again here on whole UTF-8 characters.
inline constexpr size_t kMaxTitleCharacters = 4096;

// The longest provider item key listed, in characters; a tmdb id is part of
// its key, so it is shorter still. Tavrin's media_id column holds 20
// characters and real keys are under 40; TMDB's ids are numbers of a few
// digits, so an item with a longer key names nothing a host could match.
// The page statement passes over such items, the same way on every page, so
// that their bytes never travel and the listing goes on past them.
inline constexpr size_t kMaxItemKeyCharacters = 256;
// What that many characters can take in UTF-8: a row that arrives with a
// longer key or tmdb id all the same cannot be read.
inline constexpr size_t kMaxItemKeyBytes = 4 * kMaxItemKeyCharacters;

// How much one read ahead may bring into memory, and what it may cost the
// rows it must have: at most `limit` rows (1 to kMaxWindowLimit); once it
// holds `min_rows` rows, it stops before a row that would take the rows past
// `max_bytes` (MemoryBytes), and before a row that has not arrived within
// `rest_within` of that moment, or half the time left then before the
// caller's deadline, whichever is sooner: the rows it must have are never
// lost to a slow rest.
struct WindowLimits {
  int limit = 1;
  int min_rows = 0;
  size_t max_bytes = std::numeric_limits<size_t>::max();
  absl::Duration rest_within = absl::InfiniteDuration();
};

class Store {
 public:
  // Connects through Connector::Default().
  static absl::StatusOr<std::unique_ptr<Store>> Open(const CallContext& ctx, const Config& config);
  // Connects through `connector`, which must outlive the store.
  static absl::StatusOr<std::unique_ptr<Store>> Open(const CallContext& ctx, const Config& config,
                                                     Connector& connector);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the connection; later operations fail. Closing twice is fine.
  // libpq reports nothing on closing, so this returns OK.
  absl::Status Close();

  absl::Status VerifySchema(const CallContext& ctx);
  absl::Status ValidateUser(const CallContext& ctx, int64_t user_id);
  // Up to `limit` (1 to 101) items after the key `after`, counting only
  // watch records created at or before `cutoff`, ascending by key.
  absl::StatusOr<std::vector<RemoteWatch>> WatchedPage(const CallContext& ctx, int64_t user_id,
                                                       absl::Time cutoff, absl::string_view after,
                                                       int limit);
  // The same statement within `limits`, for reading ahead of the page that
  // is asked for. A read that stops at its byte budget or its time for the
  // rest drops the connection rather than read the rows it would not keep
  // (later operations fail); a deadline or cancellation that comes once it
  // holds `min_rows` rows stops it the same way.
  absl::StatusOr<WatchedRows> WatchedWindow(const CallContext& ctx, int64_t user_id,
                                            absl::Time cutoff, absl::string_view after,
                                            const WindowLimits& limits);

  // The statement WatchedPage runs ($1 user id, $2 cutoff, $3 resume key,
  // $4 limit), for benchmarks that run it directly.
  static absl::string_view WatchedPageStatement();

 private:
  struct Impl;
  explicit Store(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::tavrin

#endif  // CORVANE_INTERNAL_TAVRIN_STORE_H_
