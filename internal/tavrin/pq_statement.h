// One statement in flight on a libpq connection, read one row at a time,
// within the caller's limits.
//
// Waits honour the caller's deadline and cancellation; a statement that
// outlives them is cancelled on the server and the connection dropped (reset
// to null), as it would still be busy. While it waits for one result (a row,
// or the statement's end) at most kMaxResultBytes may arrive (ReadBudget): a
// server that sends more, a row too large for instance, has the connection
// dropped before libpq holds the rest, and the statement fails with
// kResourceExhausted. Cancel requests wait kCancelWait at
// most and are bounded in number. Destroying a Statement reads what is left
// of its results so that the connection is ready for the next one.
//
// A Statement borrows the connection owner, which must outlive it; one
// statement at a time per connection. Not thread-safe: it is used on the
// thread that made it, whose socket reads its budget counts.
#ifndef CORVANE_INTERNAL_TAVRIN_PQ_STATEMENT_H_
#define CORVANE_INTERNAL_TAVRIN_PQ_STATEMENT_H_

#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "internal/tavrin/call_context.h"
#include "internal/tavrin/deadline.h"
#include "internal/tavrin/pq_codec.h"
#include "internal/tavrin/pq_handles.h"
#include "internal/tavrin/read_budget.h"

namespace corvane::tavrin::pq {

// How long an interrupted statement waits for the server to take its cancel
// request before the connection is dropped anyway.
inline constexpr absl::Duration kCancelWait = absl::Seconds(2);

class Statement {
 public:
  Statement(PGconnPtr& conn, const CallContext& ctx)
      : conn_(conn), deadline_(ctx), budget_(kMaxResultBytes) {}
  ~Statement() { Finish(); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Sends the statement; rows come back in binary format.
  absl::Status Send(const char* sql, const std::vector<Param>& params);

  // The next row as a one-row result, or nullptr after the last one. An
  // error ends the statement.
  absl::StatusOr<PGresultPtr> Next();

  // Rows returned by Next so far.
  int rows_read() const { return rows_read_; }

  // Whether the next result is in (or the connection has broken, which Next
  // then reports) by `by`; false when `by`, the deadline or cancellation of
  // `ctx` comes first, or the result would pass the budget. The statement
  // is left as it was: after false, its owner gives the connection up.
  bool ResultBy(const CallContext& ctx, absl::Time by);

 private:
  // Waits under a fresh budget until the connection has a whole result.
  // Sets `*broke` when the failure is the connection's (not the wait's or
  // the budget's).
  absl::Status AwaitResult(const Deadline& deadline, bool* broke);
  // The connection's next result, or nullptr when the statement is done.
  absl::StatusOr<PGresultPtr> NextResult();
  // Gives the statement up after `why`: an interrupted statement is
  // cancelled on the server; either way the connection is dropped.
  void Abandon(const absl::Status& why);
  // Reads the remaining results so that the connection is ready again.
  void Finish();
  // The error of a read that ran out of budget, after which the connection
  // is dropped; OK while the budget lasts.
  absl::Status BudgetSpent();

  PGconnPtr& conn_;  // the owner's; reset when the connection is dropped
  Deadline deadline_;
  // This thread's reads, from construction until the last result is read.
  ReadBudget budget_;
  bool active_ = false;
  int rows_read_ = 0;
};

// The one boolean that a statement returns as its only row.
absl::StatusOr<bool> QueryBool(PGconnPtr& conn, const CallContext& ctx, const char* sql,
                               const std::vector<Param>& params);

}  // namespace corvane::tavrin::pq

#endif  // CORVANE_INTERNAL_TAVRIN_PQ_STATEMENT_H_
