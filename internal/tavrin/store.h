// Read-only access to Tavrin's PostgreSQL database.
//
// A Store holds one libpq connection for one request: Open it, run the
// operations one after another, Close it (the destructor closes it too).
// A Store is not thread-safe; different Stores are independent.
//
// Connections are made through a Connector (connector.h): at most a few at
// once per process, the caller waiting for a free one within its deadline
// (30 seconds at most), each with TCP keep-alives. The store holds its
// place under that cap from Open to Close or destruction.
//
// Every operation honours the CallContext: connecting is bounded by 10
// seconds or the deadline, whichever comes first, even while names are
// looked up or the login is hashed; a statement that outlives
// the deadline or the caller's cancellation is cancelled on the server and
// fails, and the connection is dropped (later operations fail). Such
// failures carry absl::StatusCode::kDeadlineExceeded or kCancelled. Errors
// wrap their causes; a PostgreSQL error response, also one that refuses the
// login, carries its SQLSTATE as a typed cause (see pg_error.h). Only
// parameterised SELECT statements are run, and rows are read in binary, so
// the server's DateStyle, TimeZone and IntervalStyle change nothing. The
// password appears in no error text. A last-watched time that no protobuf
// Timestamp can hold (an infinite end date, a year outside 1 to 9999) is
// absent.
#ifndef CORVANE_INTERNAL_TAVRIN_STORE_H_
#define CORVANE_INTERNAL_TAVRIN_STORE_H_

#include <cstdint>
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

class Store {
 public:
  // Connects through Connector::Default().
  static absl::StatusOr<std::unique_ptr<Store>> Open(const CallContext& ctx,
                                                     const Config& config);
  // Connects through `connector`, which must outlive the store.
  static absl::StatusOr<std::unique_ptr<Store>> Open(const CallContext& ctx,
                                                     const Config& config,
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
  absl::StatusOr<std::vector<RemoteWatch>> WatchedPage(const CallContext& ctx,
                                                       int64_t user_id,
                                                       absl::Time cutoff,
                                                       absl::string_view after,
                                                       int limit);
  // The same statement with a larger limit (1 to kMaxWindowLimit), for
  // reading ahead of the page that is asked for.
  absl::StatusOr<std::vector<RemoteWatch>> WatchedWindow(const CallContext& ctx,
                                                         int64_t user_id,
                                                         absl::Time cutoff,
                                                         absl::string_view after,
                                                         int limit);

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
