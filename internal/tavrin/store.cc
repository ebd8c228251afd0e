#include "internal/tavrin/store.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/notification.h"
#include "internal/tavrin/connector.h"
#include "internal/tavrin/deadline.h"
#include "internal/tavrin/pg_error.h"
#include "internal/tavrin/pq_handles.h"
#include "pkg/errors/errors.h"

namespace corvane::tavrin {
namespace {

// How long an interrupted statement waits for the server to take its cancel
// request before the connection is dropped anyway.
constexpr absl::Duration kCancelWait = absl::Seconds(2);

struct RequiredColumn {
  absl::string_view table;
  absl::string_view column;
};

// Every table and column the statements need, tables in any order, each
// table's columns in the order they are checked.
constexpr RequiredColumn requiredColumns[] = {
    {"app_item", "id"},          {"app_item", "media_id"},
    {"app_item", "source"},      {"app_item", "media_type"},
    {"app_item", "title"},       {"app_item", "season_number"},
    {"app_item", "episode_number"},
    {"app_movie", "id"},         {"app_movie", "item_id"},
    {"app_movie", "user_id"},    {"app_movie", "status"},
    {"app_movie", "end_date"},   {"app_movie", "created_at"},
    {"app_season", "id"},        {"app_season", "item_id"},
    {"app_season", "user_id"},   {"app_season", "related_tv_id"},
    {"app_episode", "id"},       {"app_episode", "item_id"},
    {"app_episode", "related_season_id"},
    {"app_episode", "end_date"}, {"app_episode", "created_at"},
};

constexpr char kColumnExistsSql[] =
    "\n"
    "\t\t\t\tSELECT EXISTS (\n"
    "\t\t\t\t\tSELECT 1 FROM information_schema.columns\n"
    "\t\t\t\t\tWHERE table_schema = 'public' AND table_name = $1 AND column_name = $2\n"
    "\t\t\t\t)";

constexpr char kUserHasMediaSql[] =
    "\n"
    "\t\tSELECT EXISTS (\n"
    "\t\t\tSELECT 1 FROM public.app_movie WHERE user_id = $1\n"
    "\t\t\tUNION ALL\n"
    "\t\t\tSELECT 1 FROM public.app_season WHERE user_id = $1\n"
    "\t\t)";

constexpr char kWatchedPageSql[] =
    "\n"
    "\t\tWITH remote_watches AS (\n"
    "\t\t\tSELECT\n"
    "\t\t\t\t'movie:tmdb:' || i.media_id AS provider_item_key,\n"
    "\t\t\t\t'movie'::text AS media_type,\n"
    "\t\t\t\ti.media_id AS tmdb_id,\n"
    "\t\t\t\tMAX(i.title) AS title,\n"
    "\t\t\t\t0::integer AS season_number,\n"
    "\t\t\t\t0::integer AS episode_number,\n"
    "\t\t\t\tCOUNT(*)::bigint AS play_count,\n"
    "\t\t\t\tMAX(m.end_date) AS last_watched\n"
    "\t\t\tFROM public.app_movie m\n"
    "\t\t\tJOIN public.app_item i ON i.id = m.item_id\n"
    "\t\t\tWHERE m.user_id = $1\n"
    "\t\t\t  AND m.created_at <= $2\n"
    "\t\t\t  AND m.status = 'Completed'\n"
    "\t\t\t  AND i.source = 'tmdb'\n"
    "\t\t\t  AND i.media_type = 'movie'\n"
    "\t\t\tGROUP BY i.media_id\n"
    "\n"
    "\t\t\tUNION ALL\n"
    "\n"
    "\t\t\tSELECT\n"
    "\t\t\t\t'episode:tmdb:' || i.media_id || ':' || i.season_number || ':' || i.episode_number AS provider_item_key,\n"
    "\t\t\t\t'episode'::text AS media_type,\n"
    "\t\t\t\ti.media_id AS tmdb_id,\n"
    "\t\t\t\tMAX(i.title) AS title,\n"
    "\t\t\t\ti.season_number,\n"
    "\t\t\t\ti.episode_number,\n"
    "\t\t\t\tCOUNT(*)::bigint AS play_count,\n"
    "\t\t\t\tMAX(e.end_date) AS last_watched\n"
    "\t\t\tFROM public.app_episode e\n"
    "\t\t\tJOIN public.app_item i ON i.id = e.item_id\n"
    "\t\t\tJOIN public.app_season s ON s.id = e.related_season_id\n"
    "\t\t\tWHERE s.user_id = $1\n"
    "\t\t\t  AND e.created_at <= $2\n"
    "\t\t\t  AND i.source = 'tmdb'\n"
    "\t\t\t  AND i.media_type = 'episode'\n"
    "\t\t\tGROUP BY i.media_id, i.season_number, i.episode_number\n"
    "\t\t)\n"
    "\t\tSELECT provider_item_key, media_type, tmdb_id, title,\n"
    "\t\t       season_number, episode_number, play_count, last_watched\n"
    "\t\tFROM remote_watches\n"
    "\t\tWHERE provider_item_key > $3\n"
    "\t\tORDER BY provider_item_key\n"
    "\t\tLIMIT $4";

// Type OIDs of the columns the store decodes (pg_type.dat).
constexpr Oid kBoolOid = 16;
constexpr Oid kNameOid = 19;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;
constexpr Oid kTextOid = 25;
constexpr Oid kBpcharOid = 1042;
constexpr Oid kVarcharOid = 1043;
constexpr Oid kDateOid = 1082;
constexpr Oid kTimestampOid = 1114;
constexpr Oid kTimestamptzOid = 1184;

constexpr int kTextFormat = 0;
constexpr int kBinaryFormat = 1;

// PostgreSQL counts dates and timestamps from 2000-01-01 UTC; its infinities
// are the extreme values.
const absl::Time kPostgresEpoch = absl::FromUnixSeconds(946684800);
// The instants a protobuf Timestamp holds: 0001-01-01T00:00:00Z up to the
// end of 9999-12-31 UTC.
const absl::Time kFirstTimestamp = absl::FromUnixSeconds(-62135596800);
const absl::Time kEndOfTimestamps = absl::FromUnixSeconds(253402300800);

// Cancel requests in flight at most; beyond them the dropped connection
// has to do (the server notices it when it next writes).
constexpr int kMaxCancelsInFlight = kDefaultMaxConnections;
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
  try {
    std::thread([cancel = std::move(cancel), done] {
      char error[256];
      PQcancel(cancel.get(), error, sizeof(error));
      --cancels_in_flight;
      done->Notify();
    }).detach();
  } catch (const std::system_error&) {
    --cancels_in_flight;
    return;  // no thread to spare: the dropped connection has to do
  }
  done->WaitForNotificationWithTimeout(kCancelWait);
}

// ---------------------------------------------------------------------------
// Statement parameters. Numbers and instants travel in binary, so no session
// setting changes how the server reads them.

struct Param {
  Oid type;  // 0: the server infers it from the statement
  std::string value;
  int format;
};

Param TextParam(absl::string_view text) { return {0, std::string(text), kTextFormat}; }

Param Int8Param(int64_t v) {
  uint64_t u = static_cast<uint64_t>(v);
  std::string bytes(8, '\0');
  for (int i = 7; i >= 0; --i, u >>= 8) bytes[i] = static_cast<char>(u & 0xff);
  return {kInt8Oid, std::move(bytes), kBinaryFormat};
}

Param TimestamptzParam(absl::Time t) {
  int64_t micros;
  if (t == absl::InfiniteFuture()) {
    micros = std::numeric_limits<int64_t>::max();
  } else if (t == absl::InfinitePast()) {
    micros = std::numeric_limits<int64_t>::min();
  } else {
    // Rounded down: a row at the cutoff's microsecond is at or before it.
    micros = absl::ToInt64Microseconds(absl::Floor(t - kPostgresEpoch, absl::Microseconds(1)));
  }
  Param p = Int8Param(micros);
  p.type = kTimestamptzOid;
  return p;
}

// ---------------------------------------------------------------------------
// Reading binary result columns.

uint64_t BigEndian(const char* data, int length) {
  uint64_t v = 0;
  for (int i = 0; i < length; ++i) v = (v << 8) | static_cast<unsigned char>(data[i]);
  return v;
}

class Row {
 public:
  Row(const PGresult* result, int row) : result_(result), row_(row) {}

  absl::StatusOr<bool> Bool(int col) const {
    if (absl::Status s = Expect(col, {kBoolOid}, 1); !s.ok()) return s;
    return Data(col)[0] != 0;
  }

  absl::StatusOr<int64_t> Int(int col) const {
    switch (Type(col)) {
      case kInt2Oid:
        if (absl::Status s = Expect(col, {kInt2Oid}, 2); !s.ok()) return s;
        return static_cast<int16_t>(BigEndian(Data(col), 2));
      case kInt4Oid:
        if (absl::Status s = Expect(col, {kInt4Oid}, 4); !s.ok()) return s;
        return static_cast<int32_t>(BigEndian(Data(col), 4));
      default:
        if (absl::Status s = Expect(col, {kInt8Oid}, 8); !s.ok()) return s;
        return static_cast<int64_t>(BigEndian(Data(col), 8));
    }
  }

  // Text columns as they are; integer columns (an id stored as a number) in
  // decimal.
  absl::StatusOr<std::string> Text(int col) const {
    switch (Type(col)) {
      case kInt2Oid:
      case kInt4Oid:
      case kInt8Oid: {
        absl::StatusOr<int64_t> n = Int(col);
        if (!n.ok()) return n.status();
        return absl::StrCat(*n);
      }
      default:
        if (absl::Status s = Expect(col, {kTextOid, kVarcharOid, kBpcharOid, kNameOid}, -1);
            !s.ok()) {
          return s;
        }
        return std::string(Data(col), Length(col));
    }
  }

  // A date (midnight UTC), a timestamp without time zone (read as UTC) or a
  // timestamp with time zone; NULL is nullopt.
  absl::StatusOr<std::optional<absl::Time>> Time(int col) const {
    if (PQgetisnull(result_, row_, col)) return std::nullopt;
    if (Type(col) == kDateOid) {
      if (absl::Status s = Expect(col, {kDateOid}, 4); !s.ok()) return s;
      int32_t days = static_cast<int32_t>(BigEndian(Data(col), 4));
      if (days == std::numeric_limits<int32_t>::max()) return absl::InfiniteFuture();
      if (days == std::numeric_limits<int32_t>::min()) return absl::InfinitePast();
      return kPostgresEpoch + absl::Hours(24) * days;
    }
    if (absl::Status s = Expect(col, {kTimestamptzOid, kTimestampOid}, 8); !s.ok()) return s;
    int64_t micros = static_cast<int64_t>(BigEndian(Data(col), 8));
    if (micros == std::numeric_limits<int64_t>::max()) return absl::InfiniteFuture();
    if (micros == std::numeric_limits<int64_t>::min()) return absl::InfinitePast();
    return kPostgresEpoch + absl::Microseconds(micros);
  }

 private:
  Oid Type(int col) const { return PQftype(result_, col); }
  const char* Data(int col) const { return PQgetvalue(result_, row_, col); }
  int Length(int col) const { return PQgetlength(result_, row_, col); }

  // A non-NULL binary value of one of `types`, `length` bytes long (-1: any).
  absl::Status Expect(int col, std::initializer_list<Oid> types, int length) const {
    const char* name = PQfname(result_, col);
    if (PQgetisnull(result_, row_, col)) {
      return errors::New(absl::StrFormat("column %s is NULL", name));
    }
    if (std::find(types.begin(), types.end(), Type(col)) == types.end()) {
      return errors::New(
          absl::StrFormat("column %s has unsupported type (oid %d)", name, Type(col)));
    }
    if (PQfformat(result_, col) != kBinaryFormat || (length >= 0 && Length(col) != length)) {
      return errors::New(absl::StrFormat("column %s has an unexpected encoding", name));
    }
    return absl::OkStatus();
  }

  const PGresult* result_;
  int row_;
};

absl::StatusOr<RemoteWatch> ScanWatch(const Row& row) {
  RemoteWatch watch;
  absl::Status error;
  auto text = [&](int col, std::string* out) {
    if (!error.ok()) return;
    absl::StatusOr<std::string> v = row.Text(col);
    if (v.ok()) *out = *std::move(v); else error = v.status();
  };
  auto integer = [&](int col, int64_t* out) {
    if (!error.ok()) return;
    absl::StatusOr<int64_t> v = row.Int(col);
    if (v.ok()) *out = *v; else error = v.status();
  };
  text(0, &watch.ProviderItemKey);
  text(1, &watch.MediaType);
  text(2, &watch.TMDBID);
  text(3, &watch.Title);
  integer(4, &watch.SeasonNumber);
  integer(5, &watch.EpisodeNumber);
  integer(6, &watch.PlayCount);
  if (!error.ok()) return error;
  absl::StatusOr<std::optional<absl::Time>> last = row.Time(7);
  if (!last.ok()) return last.status();
  // An end date that no Timestamp can hold (infinity, a year outside 1 to
  // 9999) says nothing about when the item was watched: the row still
  // counts as a watch, with no time.
  if (*last && **last >= kFirstTimestamp && **last < kEndOfTimestamps) watch.LastWatched = *last;
  return watch;
}

// Rejects what libpq would refuse before contacting anyone, so that such a
// connection string is told apart from a server that cannot be reached.
absl::Status CheckConnectionString(const std::string& dsn, const Config& config) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(dsn.c_str(), &error);
  if (options == nullptr) {
    std::string message = error != nullptr ? error : "out of memory";
    PQfreemem(error);
    return errors::New(absl::StripTrailingAsciiWhitespace(message));
  }
  PQconninfoFree(options);
  constexpr absl::string_view kSSLModes[] = {"disable", "allow", "prefer",
                                             "require", "verify-ca", "verify-full"};
  if (std::find(std::begin(kSSLModes), std::end(kSSLModes), config.SSLMode) ==
      std::end(kSSLModes)) {
    return errors::New(absl::StrCat("invalid sslmode value: ", errors::Quote(config.SSLMode)));
  }
  if (config.Port < 1 || config.Port > 65535) {
    return errors::New(absl::StrCat("invalid port number: ", config.Port));
  }
  return absl::OkStatus();
}

}  // namespace

// ---------------------------------------------------------------------------

namespace {

// One statement in flight on a store's connection, read one row at a time.
// Waits honour the caller's deadline and cancellation; a statement that
// outlives them is cancelled on the server and the connection dropped, as
// it would still be busy. Destroying a Statement reads what is left of its
// results so that the connection is ready for the next one.
class Statement {
 public:
  Statement(PGconnPtr& conn, const CallContext& ctx) : conn_(conn), deadline_(ctx) {}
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

 private:
  // The connection's next result, or nullptr when the statement is done.
  absl::StatusOr<PGresultPtr> NextResult();
  // Gives the statement up after `why`: an interrupted statement is
  // cancelled on the server; either way the connection is dropped.
  void Abandon(const absl::Status& why);
  // Reads the remaining results so that the connection is ready again.
  void Finish();

  PGconnPtr& conn_;  // the store's; reset when the connection is dropped
  Deadline deadline_;
  bool active_ = false;
  int rows_read_ = 0;
};

absl::Status Statement::Send(const char* sql, const std::vector<Param>& params) {
  PGconn* conn = conn_.get();
  if (conn == nullptr) return errors::New("the store's connection is closed");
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
  if (!PQsendQueryParams(conn, sql, static_cast<int>(params.size()), types.data(),
                         values.data(), lengths.data(), formats.data(), kBinaryFormat)) {
    return ConnectionError(conn);
  }
  active_ = true;
  PQsetSingleRowMode(conn);
  // On a non-blocking connection the statement may not have left in one piece.
  for (int pending; (pending = PQflush(conn)) != 0;) {
    absl::Status s = pending < 0 ? ConnectionError(conn)
                                 : deadline_.Wait(PQsocket(conn), POLLIN | POLLOUT);
    if (s.ok() && !PQconsumeInput(conn)) s = ConnectionError(conn);
    if (!s.ok()) {
      Abandon(s);
      return s;
    }
  }
  return absl::OkStatus();
}

absl::StatusOr<PGresultPtr> Statement::NextResult() {
  PGconn* conn = conn_.get();
  while (PQisBusy(conn)) {
    absl::Status s = deadline_.Wait(PQsocket(conn), POLLIN);
    if (s.ok() && !PQconsumeInput(conn)) s = ConnectionError(conn);
    if (!s.ok()) {
      Abandon(s);
      return s;
    }
  }
  return PGresultPtr(PQgetResult(conn));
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

void Statement::Finish() {
  while (active_) {
    absl::StatusOr<PGresultPtr> rest = NextResult();
    if (!rest.ok() || *rest == nullptr) active_ = false;
  }
}

// The one boolean that a statement returns as its only row.
absl::StatusOr<bool> QueryBool(PGconnPtr& conn, const CallContext& ctx, const char* sql,
                               const std::vector<Param>& params) {
  Statement statement(conn, ctx);
  if (absl::Status s = statement.Send(sql, params); !s.ok()) return s;
  absl::StatusOr<PGresultPtr> row = statement.Next();
  if (!row.ok()) return row.status();
  if (*row == nullptr || PQnfields(row->get()) != 1) {
    return errors::New("expected one row of one boolean");
  }
  absl::StatusOr<bool> value = Row(row->get(), 0).Bool(0);
  absl::StatusOr<PGresultPtr> end = statement.Next();
  if (!end.ok()) return end.status();
  if (*end != nullptr) return errors::New("expected one row of one boolean");
  return value;
}

}  // namespace

struct Store::Impl {
  // The connection is null once closed, broken, or dropped after an
  // interruption; the slot is held until the store closes.
  Connector::Connection connection;
};

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Store::~Store() = default;

absl::StatusOr<std::unique_ptr<Store>> Store::Open(const CallContext& ctx, const Config& config) {
  return Open(ctx, config, Connector::Default());
}

absl::StatusOr<std::unique_ptr<Store>> Store::Open(const CallContext& ctx, const Config& config,
                                                   Connector& connector) {
  std::string dsn = config.DSN();
  if (absl::Status s = CheckConnectionString(dsn, config); !s.ok()) {
    return errors::Wrap(s, "open PostgreSQL");
  }
  absl::StatusOr<Connector::Connection> connection = connector.Connect(ctx, config, dsn);
  if (!connection.ok()) return errors::Wrap(connection.status(), "connect to PostgreSQL");
  auto impl = std::make_unique<Impl>();
  impl->connection = *std::move(connection);
  return std::unique_ptr<Store>(new Store(std::move(impl)));
}

absl::Status Store::Close() {
  // PQfinish reports nothing: closing cannot fail on the client's side.
  impl_->connection.conn.reset();
  impl_->connection.slot.Release();
  return absl::OkStatus();
}

absl::Status Store::VerifySchema(const CallContext& ctx) {
  for (const RequiredColumn& required : requiredColumns) {
    absl::StatusOr<bool> exists =
        QueryBool(impl_->connection.conn, ctx, kColumnExistsSql,
                  {TextParam(required.table), TextParam(required.column)});
    if (!exists.ok()) {
      return errors::Wrap(exists.status(), absl::StrFormat("check column public.%s.%s",
                                                           required.table, required.column));
    }
    if (!*exists) {
      return errors::New(absl::StrFormat("required Tavrin column public.%s.%s was not found",
                                         required.table, required.column));
    }
  }
  return absl::OkStatus();
}

absl::Status Store::ValidateUser(const CallContext& ctx, int64_t user_id) {
  absl::StatusOr<bool> has_media = QueryBool(impl_->connection.conn, ctx, kUserHasMediaSql, {Int8Param(user_id)});
  if (!has_media.ok()) return errors::Wrap(has_media.status(), "check Tavrin user");
  if (!*has_media) {
    return errors::New(absl::StrFormat("Tavrin user ID %d has no tracked media", user_id));
  }
  return absl::OkStatus();
}

absl::string_view Store::WatchedPageStatement() { return kWatchedPageSql; }

namespace {

// "remote <what> size must be between 1 and <max>" when `limit` is not.
absl::Status CheckLimit(int limit, int max, absl::string_view what) {
  if (limit >= 1 && limit <= max) return absl::OkStatus();
  return errors::New(absl::StrFormat("remote %s size must be between 1 and %d", what, max),
                     absl::StatusCode::kInvalidArgument);
}

}  // namespace

absl::StatusOr<std::vector<RemoteWatch>> Store::WatchedPage(const CallContext& ctx,
                                                            int64_t user_id, absl::Time cutoff,
                                                            absl::string_view after, int limit) {
  if (absl::Status s = CheckLimit(limit, kMaxPageLimit, "page"); !s.ok()) return s;
  return WatchedWindow(ctx, user_id, cutoff, after, limit);
}

absl::StatusOr<std::vector<RemoteWatch>> Store::WatchedWindow(const CallContext& ctx,
                                                              int64_t user_id, absl::Time cutoff,
                                                              absl::string_view after, int limit) {
  if (absl::Status s = CheckLimit(limit, kMaxWindowLimit, "window"); !s.ok()) return s;
  Statement statement(impl_->connection.conn, ctx);
  if (absl::Status s = statement.Send(kWatchedPageSql, {Int8Param(user_id),
                                                        TimestamptzParam(cutoff),
                                                        TextParam(after), Int8Param(limit)});
      !s.ok()) {
    return errors::Wrap(s, "read paged Tavrin watch state");
  }
  std::vector<RemoteWatch> watches;
  for (;;) {
    absl::StatusOr<PGresultPtr> row = statement.Next();
    if (!row.ok()) {
      // Before the first row the statement itself failed; after it, the
      // result set broke off.
      return errors::Wrap(row.status(), statement.rows_read() == 0
                                            ? "read paged Tavrin watch state"
                                            : "iterate paged Tavrin watch state");
    }
    if (*row == nullptr) break;
    absl::StatusOr<RemoteWatch> watch = ScanWatch(Row(row->get(), 0));
    if (!watch.ok()) return errors::Wrap(watch.status(), "scan paged Tavrin watch state");
    watches.push_back(*std::move(watch));
  }
  return watches;
}

}  // namespace corvane::tavrin
