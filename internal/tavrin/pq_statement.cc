#include "internal/tavrin/pq_statement.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <utility>

#include "absl/synchronization/notification.h"
#include "internal/tavrin/connector.h"
#include "internal/tavrin/pg_error.h"
#include "pkg/errors/errors.h"
#include "pkg/posix/thread.h"

namespace corvane::tavrin::pq {
namespace {

// Cancel requests in flight at most; beyond them the dropped connection
// has to do (the server notices it when it next writes).
constexpr int kMaxCancelsInFlight = kMaxConnectionsPerServer;
std::atomic<int> cancels_in_flight{0};

// Asks the server to stop the statement running on `conn`. PQcancel blocks
// on its own connection to the server, with no timeout of its own, so it
// runs on a thread of its own; a server that does not answer even that is
// given up on after kCancelWait (the thread then finishes on its own, and
// such threads are bounded in number).
void CancelOnServer(PGconn* conn) {
  PGcancelPtr cancel(PQgetCancel(conn));
  if (cancel == nullptr) return;
  if (cancels_in_flight.fetch_add(1) >= kMaxCancelsInFlight) {
    --cancels_in_flight;
    return;
  }
  auto done = std::make_shared<absl::Notification>();
  absl::Status started = posix::StartDetached("cancel request", [cancel = std::move(cancel), done] {
    char error[256];
    PQcancel(cancel.get(), error, sizeof(error));
    --cancels_in_flight;
    done->Notify();
  });
  if (!started.ok()) {
    --cancels_in_flight;
    return;  // no thread to spare: the dropped connection has to do
  }
  done->WaitForNotificationWithTimeout(kCancelWait);
}

}  // namespace

absl::Status Statement::Send(const char* sql, const std::vector<Param>& params) {
  PGconn* conn = conn_.get();
  if (conn == nullptr) {
    return errors::New("the store's connection is closed", absl::StatusCode::kFailedPrecondition);
  }
  if (absl::Status s = deadline_.Interrupted(); !s.ok()) return s;

  std::vector<Oid> types;
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  for (const Param& p : params) {
    types.push_back(p.type);
    values.push_back(p.value.data());
    lengths.push_back(static_cast<int>(p.value.size()));
    formats.push_back(p.format);
  }
  if (!PQsendQueryParams(conn, sql, static_cast<int>(params.size()), types.data(), values.data(),
                         lengths.data(), formats.data(), kBinaryFormat)) {
    return ConnectionError(conn);
  }
  active_ = true;
  PQsetSingleRowMode(conn);
  // On a non-blocking connection the statement may not have left in one piece.
  for (int pending; (pending = PQflush(conn)) != 0;) {
    absl::Status s = pending < 0 ? ConnectionError(conn) : BudgetSpent();
    if (s.ok()) s = deadline_.Wait(PQsocket(conn), POLLIN | POLLOUT);
    if (s.ok() && !PQconsumeInput(conn)) s = ConnectionError(conn);
    if (!s.ok()) {
      Abandon(s);
      return s;
    }
  }
  return absl::OkStatus();
}

absl::Status Statement::AwaitResult(const Deadline& deadline, bool* broke) {
  PGconn* conn = conn_.get();
  budget_.Grant(kMaxResultBytes);
  while (PQisBusy(conn)) {
    // Still busy with nothing left to read: libpq would wait for bytes it
    // may not take.
    if (absl::Status s = BudgetSpent(); !s.ok()) return s;
    if (absl::Status s = deadline.Wait(PQsocket(conn), POLLIN); !s.ok()) return s;
    if (!PQconsumeInput(conn)) {
      *broke = true;
      return ConnectionError(conn);
    }
  }
  return absl::OkStatus();
}

absl::StatusOr<PGresultPtr> Statement::NextResult() {
  bool broke = false;
  if (absl::Status s = AwaitResult(deadline_, &broke); !s.ok()) {
    Abandon(s);
    return s;
  }
  return PGresultPtr(PQgetResult(conn_.get()));
}

bool Statement::ResultBy(const CallContext& ctx, absl::Time by) {
  const Deadline until(
      CallContext{.deadline = std::min(by, ctx.deadline), .cancelled = ctx.cancelled});
  // A connection that broke is reported by Next.
  bool broke = false;
  return AwaitResult(until, &broke).ok() || broke;
}

absl::StatusOr<PGresultPtr> Statement::Next() {
  if (!active_) return nullptr;
  absl::StatusOr<PGresultPtr> result = NextResult();
  if (!result.ok() || *result == nullptr) {
    active_ = false;
    return result;
  }
  switch (PQresultStatus(result->get())) {
    case PGRES_SINGLE_TUPLE:
      ++rows_read_;
      return result;
    case PGRES_TUPLES_OK:  // the end of the rows
      Finish();
      return nullptr;
    default: {
      absl::Status error = ResultError(result->get());
      Finish();
      return error;
    }
  }
}

void Statement::Abandon(const absl::Status& why) {
  if (absl::IsCancelled(why) || absl::IsDeadlineExceeded(why)) CancelOnServer(conn_.get());
  conn_.reset();
  active_ = false;
}

absl::Status Statement::BudgetSpent() {
  if (!budget_.exhausted()) return absl::OkStatus();
  return ReadBudgetExceeded("one result of a statement", kMaxResultBytes);
}

void Statement::Finish() {
  while (active_) {
    absl::StatusOr<PGresultPtr> rest = NextResult();
    if (!rest.ok() || *rest == nullptr) active_ = false;
  }
}

absl::StatusOr<bool> QueryBool(PGconnPtr& conn, const CallContext& ctx, const char* sql,
                               const std::vector<Param>& params) {
  Statement statement(conn, ctx);
  if (absl::Status s = statement.Send(sql, params); !s.ok()) return s;
  absl::StatusOr<PGresultPtr> row = statement.Next();
  if (!row.ok()) return row.status();
  if (*row == nullptr || PQnfields(row->get()) != 1) {
    return errors::New("expected one row of one boolean", absl::StatusCode::kInternal);
  }
  absl::StatusOr<bool> value = Row(row->get(), 0).Bool(0);
  absl::StatusOr<PGresultPtr> end = statement.Next();
  if (!end.ok()) return end.status();
  if (*end != nullptr) {
    return errors::New("expected one row of one boolean", absl::StatusCode::kInternal);
  }
  return value;
}

}  // namespace corvane::tavrin::pq
