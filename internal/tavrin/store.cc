#include "internal/tavrin/store.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "internal/tavrin/connector.h"
#include "internal/tavrin/pq_codec.h"
#include "internal/tavrin/pq_handles.h"
#include "internal/tavrin/pq_statement.h"
#include "internal/tavrin/schema.h"
#include "pkg/errors/errors.h"
#include "pkg/unicode/unicode.h"

namespace corvane::tavrin {
namespace {

using pq::Int8Param;
using pq::TextParam;
using pq::TimestamptzParam;

// PostgreSQL's information_schema.columns shows a role only the columns it owns or has some
// privilege on, so a revoked table looks the same as a missing one.
constexpr char kColumnExistsSql[] = R"sql(
SELECT EXISTS (
  SELECT 1 FROM information_schema.columns
  WHERE table_schema = 'public' AND table_name = $1 AND column_name = $2
))sql";

// Status and dates are ignored, so a planned movie is enough. Episodes need no branch of their
// own, because they reach their user through a season row. EXISTS lets the server stop at the
// first match.
constexpr char kUserHasMediaSql[] = R"sql(
SELECT EXISTS (
  SELECT 1 FROM public.app_movie WHERE user_id = $1
  UNION ALL
  SELECT 1 FROM public.app_season WHERE user_id = $1
))sql";

// One row per watched movie and per watched episode, keyed by the item's
// provider key; $1 user id, $2 cutoff, $3 resume key, $4 limit.
//
// Titles are cut here already, so that the rest of a long one is never sent,
// and travel as bytes, so that the server never has to send text it cannot
// convert. In a database with an encoding, `left` counts characters: 4096
// (kMaxTitleCharacters) of them, converted to UTF-8. In one without
// (SQL_ASCII) it counts bytes, any byte may be stored, and the server would
// refuse to send as UTF-8 a title that is not (SQLSTATE 22021), also one that
// its own cut split inside a character: there the title comes as it is
// stored, cut at 16384 bytes, which hold at least 4096 characters, and the
// store makes UTF-8 of it (ScanWatch). Items whose key passes
// kMaxItemKeyCharacters (256) are passed over.
constexpr char kWatchedPageSql[] = R"sql(
WITH remote_watches AS (
  SELECT
    'movie:tmdb:' || i.media_id AS provider_item_key,
    'movie'::text AS media_type,
    i.media_id AS tmdb_id,
    CASE WHEN getdatabaseencoding() = 'SQL_ASCII'
      THEN convert_to(left(MAX(i.title), 16384), 'SQL_ASCII')
      ELSE convert_to(left(MAX(i.title), 4096), 'UTF8')
    END AS title,
    0::integer AS season_number,
    0::integer AS episode_number,
    COUNT(*)::bigint AS play_count,
    MAX(m.end_date) AS last_watched
  FROM public.app_movie m
  JOIN public.app_item i ON i.id = m.item_id
  WHERE m.user_id = $1
    AND m.created_at <= $2
    AND m.status = 'Completed'
    AND i.source = 'tmdb'
    AND i.media_type = 'movie'
  GROUP BY i.media_id

  UNION ALL

  SELECT
    'episode:tmdb:' || i.media_id || ':' || i.season_number || ':' || i.episode_number
      AS provider_item_key,
    'episode'::text AS media_type,
    i.media_id AS tmdb_id,
    CASE WHEN getdatabaseencoding() = 'SQL_ASCII'
      THEN convert_to(left(MAX(i.title), 16384), 'SQL_ASCII')
      ELSE convert_to(left(MAX(i.title), 4096), 'UTF8')
    END AS title,
    i.season_number,
    i.episode_number,
    COUNT(*)::bigint AS play_count,
    MAX(e.end_date) AS last_watched
  FROM public.app_episode e
  JOIN public.app_item i ON i.id = e.item_id
  JOIN public.app_season s ON s.id = e.related_season_id
  WHERE s.user_id = $1
    AND e.created_at <= $2
    AND i.source = 'tmdb'
    AND i.media_type = 'episode'
  GROUP BY i.media_id, i.season_number, i.episode_number
)
SELECT provider_item_key, media_type, tmdb_id, title,
       season_number, episode_number, play_count, last_watched
FROM remote_watches
WHERE provider_item_key > $3
  AND length(provider_item_key) <= 256
ORDER BY provider_item_key
LIMIT $4)sql";

// The instants a protobuf Timestamp holds: 0001-01-01T00:00:00Z up to the
// end of 9999-12-31 UTC.
const absl::Time kFirstTimestamp = absl::FromUnixSeconds(-62135596800);
// Exclusive: this is the first instant of the year 10000, so 9999-12-31 23:59:59.999999 still
// passes the comparison in ScanWatch.
const absl::Time kEndOfTimestamps = absl::FromUnixSeconds(253402300800);

absl::StatusOr<RemoteWatch> ScanWatch(const pq::Row& row) {
  RemoteWatch watch;
  absl::Status error;
  auto text = [&](int col, std::string* out) {
    if (!error.ok()) return;
    absl::StatusOr<std::string> v = row.Text(col);
    if (v.ok())
      *out = *std::move(v);
    else
      error = v.status();
  };
  auto integer = [&](int col, int64_t* out) {
    if (!error.ok()) return;
    absl::StatusOr<int64_t> v = row.Int(col);
    if (v.ok())
      *out = *v;
    else
      error = v.status();
  };
  text(0, &watch.ProviderItemKey);
  text(1, &watch.MediaType);
  text(2, &watch.TMDBID);
  integer(4, &watch.SeasonNumber);
  integer(5, &watch.EpisodeNumber);
  integer(6, &watch.PlayCount);
  if (!error.ok()) return error;
  // The statement passes over longer keys; only a server that does not run
  // it faithfully sends one.
  for (const std::string* text : {&watch.ProviderItemKey, &watch.TMDBID}) {
    if (text->size() > kMaxItemKeyBytes) {
      return errors::New(absl::StrFormat("a key or tmdb id of %d bytes is longer than %d",
                                         text->size(), kMaxItemKeyBytes),
                         absl::StatusCode::kOutOfRange);
    }
  }
  // What a database without an encoding stores need not be UTF-8, and the
  // statement's cut there may split a character; a title is never a reason
  // to fail the page.
  absl::StatusOr<std::string> title = row.Bytes(3);
  if (!title.ok()) return title.status();
  watch.Title = unicode::ToValidUtf8(*title, kMaxTitleCharacters);
  absl::StatusOr<std::optional<absl::Time>> last = row.Time(7);
  if (!last.ok()) return last.status();
  // An end date that no Timestamp can hold (infinity, a year outside 1 to
  // 9999) says nothing about when the item was watched: the row still
  // counts as a watch, with no time.
  if (*last && **last >= kFirstTimestamp && **last < kEndOfTimestamps) watch.LastWatched = *last;
  return watch;
}

}  // namespace

struct Store::Impl {
  // The connection is null once closed, broken, or dropped after an
  // interruption; the slot is held until the store closes.
  Connector::Connection connection;
};

// Open calls this only with a connected Impl, so the other methods use impl_ without a null check.
Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined here because deleting an Impl needs its complete type, which the header only declares.
Store::~Store() = default;

absl::StatusOr<std::unique_ptr<Store>> Store::Open(const CallContext& ctx, const Config& config) {
  return Open(ctx, config, Connector::Default());
}

absl::StatusOr<std::unique_ptr<Store>> Store::Open(const CallContext& ctx, const Config& config,
                                                   Connector& connector) {
  std::string dsn = config.DSN();
  // Runs before the connector is involved, so a rejected string costs no connection attempt.
  if (absl::Status s = CheckConnectionString(dsn, config); !s.ok()) {
    return errors::Wrap(s, "open PostgreSQL");
  }
  absl::StatusOr<Connector::Connection> connection = connector.Connect(ctx, config, dsn);
  if (!connection.ok()) return errors::Wrap(connection.status(), "connect to PostgreSQL");
  auto impl = std::make_unique<Impl>();
  impl->connection = *std::move(connection);
  // Uses new because std::make_unique cannot reach the private constructor.
  return std::unique_ptr<Store>(new Store(std::move(impl)));
}

absl::Status Store::Close() {
  // PQfinish reports nothing: closing cannot fail on the client's side.
  impl_->connection.conn.reset();
  // Released after the connection is closed. The other order would let a waiting caller connect
  // while this connection is still open, exceeding the cap. A second Close gets here again, so
  // releasing twice must be harmless.
  impl_->connection.slot.Release();
  return absl::OkStatus();
}

absl::Status Store::VerifySchema(const CallContext& ctx) {
  for (const RequiredColumn& required : requiredColumns) {
    absl::StatusOr<bool> exists =
        pq::QueryBool(impl_->connection.conn, impl_->connection.Limits(ctx), kColumnExistsSql,
                      {TextParam(required.table), TextParam(required.column)});
    if (!exists.ok()) {
      return errors::Wrap(exists.status(), absl::StrFormat("check column public.%s.%s",
                                                           required.table, required.column));
    }
    if (!*exists) {
      return errors::New(absl::StrFormat("required Tavrin column public.%s.%s was not found",
                                         required.table, required.column),
                         absl::StatusCode::kFailedPrecondition);
    }
  }
  return absl::OkStatus();
}

absl::Status Store::ValidateUser(const CallContext& ctx, int64_t user_id) {
  absl::StatusOr<bool> has_media =
      pq::QueryBool(impl_->connection.conn, impl_->connection.Limits(ctx), kUserHasMediaSql,
                    {Int8Param(user_id)});
  if (!has_media.ok()) return errors::Wrap(has_media.status(), "check Tavrin user");
  if (!*has_media) {
    return errors::New(absl::StrFormat("Tavrin user ID %d has no tracked media", user_id),
                       absl::StatusCode::kNotFound);
  }
  return absl::OkStatus();
}

// The view points at a constant with static storage, so it stays valid for the life of the
// process.
absl::string_view Store::WatchedPageStatement() { return kWatchedPageSql; }

namespace {

// "remote <what> size must be between 1 and <max>" when `limit` is not.
absl::Status CheckLimit(int limit, int max, absl::string_view what) {
  if (limit >= 1 && limit <= max) return absl::OkStatus();
  return errors::New(absl::StrFormat("remote %s size must be between 1 and %d", what, max),
                     absl::StatusCode::kInvalidArgument);
}

// Until when a read ahead that holds the rows it must have waits for more:
// `rest_within` from now, and no more than half the time the call has left.
absl::Time RestBy(const CallContext& ctx, absl::Duration rest_within) {
  const absl::Time now = absl::Now();
  return std::min(now + rest_within, now + (ctx.deadline - now) / 2);
}

}  // namespace

absl::StatusOr<std::vector<RemoteWatch>> Store::WatchedPage(const CallContext& ctx, int64_t user_id,
                                                            absl::Time cutoff,
                                                            absl::string_view after, int limit) {
  if (absl::Status s = CheckLimit(limit, kMaxPageLimit, "page"); !s.ok()) return s;
  absl::StatusOr<WatchedRows> page =
      WatchedWindow(ctx, user_id, cutoff, after, WindowLimits{.limit = limit});
  if (!page.ok()) return page.status();
  return std::move(page->rows);
}

absl::StatusOr<WatchedRows> Store::WatchedWindow(const CallContext& ctx, int64_t user_id,
                                                 absl::Time cutoff, absl::string_view after,
                                                 const WindowLimits& limits) {
  if (absl::Status s = CheckLimit(limits.limit, kMaxWindowLimit, "window"); !s.ok()) return s;
  pq::Statement statement(impl_->connection.conn, impl_->connection.Limits(ctx));
  if (absl::Status s =
          statement.Send(kWatchedPageSql, {Int8Param(user_id), TimestamptzParam(cutoff),
                                           TextParam(after), Int8Param(limits.limit)});
      !s.ok()) {
    return errors::Wrap(s, "read paged Tavrin watch state");
  }
  WatchedRows read;
  size_t bytes = 0;
  const size_t must_have = static_cast<size_t>(std::max(limits.min_rows, 0));
  absl::Time rest_by = absl::InfiniteFuture();  // set once the must-haves are in
  for (;;) {
    if (limits.rest_within != absl::InfiniteDuration() && read.rows.size() >= must_have) {
      if (read.rows.size() == must_have) rest_by = RestBy(ctx, limits.rest_within);
      if (!statement.ResultBy(ctx, rest_by)) {
        // What was read is answered with; as for the byte budget, closing
        // the connection ends the statement on the server.
        read.cut_short = true;
        impl_->connection.conn.reset();
        break;
      }
    }
    absl::StatusOr<PGresultPtr> row = statement.Next();
    if (!row.ok()) {
      // Before the first row the statement itself failed; after it, the
      // result set broke off.
      return errors::Wrap(row.status(), statement.rows_read() == 0
                                            ? "read paged Tavrin watch state"
                                            : "iterate paged Tavrin watch state");
    }
    if (*row == nullptr) break;
    absl::StatusOr<RemoteWatch> watch = ScanWatch(pq::Row(row->get(), 0));
    if (!watch.ok()) return errors::Wrap(watch.status(), "scan paged Tavrin watch state");
    const size_t row_bytes = MemoryBytes(*watch);
    if (read.rows.size() >= must_have &&
        row_bytes > limits.max_bytes - std::min(bytes, limits.max_bytes)) {
      read.cut_short = true;
      // Reading the rest only to drop it could take long; closing the
      // connection ends the statement on the server instead, and the
      // statement has nothing left to read.
      impl_->connection.conn.reset();
      break;
    }
    bytes += row_bytes;
    read.rows.push_back(*std::move(watch));
  }
  // What the rows cost is what their count says (MemoryBytes).
  read.rows.shrink_to_fit();
  return read;
}

}  // namespace corvane::tavrin
