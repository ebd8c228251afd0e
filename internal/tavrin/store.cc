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

constexpr char kColumnExistsSql[] = R"sql(
SELECT EXISTS (
  SELECT 1 FROM information_schema.columns
  WHERE table_schema = 'public' AND table_name = $1 AND column_name = $2
))sql";

constexpr char kUserHasMediaSql[] = R"sql(
SELECT EXISTS (
  SELECT 1 FROM public.app_movie WHERE user_id = $1
  UNION ALL
  SELECT 1 FROM public.app_season WHERE user_id = $1
))sql";

// One row per watched movie and per watched episode, keyed by the item's
// provider key; $1 user id, $2 cutoff, $3 resume key, $4 limit. Titles are
// cut to kMaxTitleCharacters (4096) here already, so that the rest of a long
// one is never sent, and items whose key passes kMaxItemKeyCharacters (256)
// are passed over.
constexpr char kWatchedPageSql[] = R"sql(
WITH remote_watches AS (
  SELECT
    'movie:tmdb:' || i.media_id AS provider_item_key,
    'movie'::text AS media_type,
    i.media_id AS tmdb_id,
    left(MAX(i.title), 4096) AS title,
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
    left(MAX(i.title), 4096) AS title,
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
const absl::Time kEndOfTimestamps = absl::FromUnixSeconds(253402300800);

// `text` up to its first `max` characters, cut between whole UTF-8
// characters.
void CutToCharacters(std::string& text, size_t max) {
  absl::string_view rest = text;
  for (size_t n = 0; n < max && !rest.empty(); ++n) {
    rest.remove_prefix(unicode::DecodeFirst(rest).size);
  }
  text.resize(text.size() - rest.size());
}

absl::StatusOr<RemoteWatch> ScanWatch(const pq::Row& row) {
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
  // The statement passes over longer keys; only a server that does not run
  // it faithfully sends one.
  for (const std::string* text : {&watch.ProviderItemKey, &watch.TMDBID}) {
    if (text->size() > kMaxItemKeyBytes) {
      return errors::New(absl::StrFormat("a key or tmdb id of %d bytes is longer than %d",
                                         text->size(), kMaxItemKeyBytes));
    }
  }
  // The statement cuts by the database's characters, which are bytes in a
  // database without an encoding.
  CutToCharacters(watch.Title, kMaxTitleCharacters);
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
        pq::QueryBool(impl_->connection.conn, impl_->connection.Limits(ctx), kColumnExistsSql,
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
  absl::StatusOr<bool> has_media =
      pq::QueryBool(impl_->connection.conn, impl_->connection.Limits(ctx), kUserHasMediaSql,
                    {Int8Param(user_id)});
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
  if (absl::Status s = statement.Send(kWatchedPageSql, {Int8Param(user_id),
                                                        TimestamptzParam(cutoff),
                                                        TextParam(after),
                                                        Int8Param(limits.limit)});
      !s.ok()) {
    return errors::Wrap(s, "read paged Tavrin watch state");
  }
  WatchedRows read;
  size_t bytes = 0;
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
    absl::StatusOr<RemoteWatch> watch = ScanWatch(pq::Row(row->get(), 0));
    if (!watch.ok()) return errors::Wrap(watch.status(), "scan paged Tavrin watch state");
    const size_t row_bytes = MemoryBytes(*watch);
    if (read.rows.size() >= static_cast<size_t>(std::max(limits.min_rows, 0)) &&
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
