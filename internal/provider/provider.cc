#include "internal/provider/provider.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "google/protobuf/io/coded_stream.h"
#include "internal/provider/config.h"
#include "internal/provider/faults.h"
#include "internal/provider/listing_key.h"
#include "internal/provider/page_token.h"
#include "internal/tavrin/pg_error.h"
#include "internal/tavrin/store.h"
#include "pkg/launch/environment.h"
#include "pkg/unicode/unicode.h"

namespace corvane::provider {
namespace {

namespace pb = corvane::plugin::v1;

// Items per page when the host asks for none, or for more.
constexpr int kMaxPageItems = 100;
// A listing asks for one row more than its page, at most 101, and the store's limit has to allow
// that.
static_assert(kMaxPageItems + 1 <= tavrin::kMaxPageLimit);

pb::DezerOzazFault MakeFault(pb::DezerOzazFaultCode code, absl::string_view message) {
  pb::DezerOzazFault fault;
  fault.set_code(code);
  fault.set_safe_message(std::string(message));
  return fault;
}

pb::DezerOzazFault InvalidRequest(absl::string_view message) {
  return MakeFault(pb::WATCH_SYNC_FAULT_CODE_INVALID_REQUEST, message);
}

// A response that carries the fault and nothing else.
template <typename Response>
grpc::Status AnswerWithFault(Response* response, pb::DezerOzazFault fault) {
  response->Clear();
  *response->mutable_fault() = std::move(fault);
  return grpc::Status::OK;
}

std::optional<pb::DezerOzazFault> CapabilityFault(absl::string_view capability_id) {
  if (capability_id == kCapabilityID) return std::nullopt;
  return InvalidRequest("unknown watch-sync capability");
}

// The capability test, the settings and the connection proof that every
// method connecting a profile makes; fills `config` when all pass.
std::optional<pb::DezerOzazFault> ProveProfile(const grpc::ServerContext& context,
                                               absl::string_view capability_id,
                                               const pb::DezerOzazProviderConfig& settings,
                                               absl::string_view password, tavrin::Config* config) {
  if (auto fault = CapabilityFault(capability_id)) return fault;
  absl::StatusOr<tavrin::Config> parsed = databaseConfig(settings, password);
  if (!parsed.ok()) return InvalidRequest(parsed.status().message());
  if (auto fault = validateConnection(CallContextOf(context), *parsed)) return fault;
  *config = *std::move(parsed);
  return std::nullopt;
}

grpc::Status AnswerWithCredentials(const grpc::ServerContext& context,
                                   absl::string_view capability_id,
                                   const pb::DezerOzazProviderConfig& settings,
                                   const std::string& password,
                                   pb::DezerOzazCredentialResponse* response) {
  tavrin::Config config;
  if (auto fault = ProveProfile(context, capability_id, settings, password, &config)) {
    return AnswerWithFault(response, *std::move(fault));
  }
  pb::DezerOzazCredentials* credentials = response->mutable_credentials();
  // The host stores what the user entered; only the connection trims it.
  credentials->set_access_token(password);
  credentials->set_token_type("PostgreSQL password");
  *response->mutable_account() = account(config.UserID);
  return grpc::Status::OK;
}

int PageLimit(int32_t page_size) {
  return page_size >= 1 && page_size <= kMaxPageItems ? page_size : kMaxPageItems;
}

bool AsksForWatchedState(const google::protobuf::RepeatedField<int>& state_kinds) {
  return state_kinds.empty() ||
         std::find(state_kinds.begin(), state_kinds.end(),
                   pb::WATCH_SYNC_REMOTE_STATE_KIND_WATCHED) != state_kinds.end();
}

google::protobuf::Timestamp ToTimestamp(absl::Time time) {
  const timespec ts = absl::ToTimespec(time);  // rounds down, so nanos >= 0
  google::protobuf::Timestamp timestamp;
  timestamp.set_seconds(ts.tv_sec);
  timestamp.set_nanos(static_cast<int32_t>(ts.tv_nsec));
  return timestamp;
}

// Read-ahead figures from kReadAheadVariable, "FIRST" or "FIRST,MAX".
ReadAheadCache::Options ReadAheadFromEnvironment(const launch::Getenv& getenv) {
  ReadAheadCache::Options options;
  const std::string value = getenv(kReadAheadVariable);
  if (value.empty()) return options;
  std::vector<absl::string_view> parts = absl::StrSplit(value, ',');
  int first = 0;
  if (parts.size() > 2 || !absl::SimpleAtoi(parts[0], &first) || first < 1 ||
      first > tavrin::kMaxWindowLimit) {
    return options;
  }
  int max = first;
  if (parts.size() == 2 &&
      (!absl::SimpleAtoi(parts[1], &max) || max < first || max > tavrin::kMaxWindowLimit)) {
    return options;
  }
  options.first_window = first;
  options.max_window = max;
  return options;
}

// The bytes a field of `size` bytes of payload takes in a message, with a
// tag of one byte (field numbers below 16).
size_t FieldBytes(size_t size) {
  return 1 + google::protobuf::io::CodedOutputStream::VarintSize64(size) + size;
}

// An item's bounds, from the store's: its key and tmdb id, its title twice
// (an episode's series title), a token for the rest whose key JSON may
// escape six bytes for one, and a few numbers. Every item fits a page
// alone, so that a listing moves on.
static_assert(2 * tavrin::kMaxItemKeyBytes + 2 * 4 * tavrin::kMaxTitleCharacters +
                  6 * 4 / 3 * tavrin::kMaxItemKeyBytes + 1024 <
              kMaxPageBytes);

// Adds the items of the first rows, at most `limit`, to `response` while the
// encoded response stays within kMaxPageBytes, room kept for the token that
// would follow the last item; gives how many it added. None only when there
// are no rows, or when a row holds more than the store's bounds allow.
size_t AddItemsWithin(const std::vector<tavrin::RemoteWatch>& rows, size_t limit,
                      const Instant& cutoff, pb::DezerOzazListRemoteStateResponse* response) {
  size_t used = 2;  // complete_snapshot: a tag and one byte
  const size_t n = std::min(rows.size(), limit);
  size_t added = 0;
  for (; added < n; ++added) {
    pb::DezerOzazRemoteState item = remoteState(rows[added]);
    const size_t item_bytes = FieldBytes(item.ByteSizeLong());
    // The last page's cursor is shorter than any token, which holds it.
    absl::StatusOr<std::string> token = encodePageToken(cutoff, rows[added].ProviderItemKey);
    const size_t token_bytes = FieldBytes(token.ok() ? token->size() : 0);
    if (used + item_bytes + token_bytes > kMaxPageBytes) break;
    used += item_bytes;
    *response->add_items() = std::move(item);
  }
  return added;
}

}  // namespace

Server::Server() : Server(ReadAheadFromEnvironment(launch::ProcessGetenv)) {}

Server::Server(ReadAheadCache::Options read_ahead)
    : read_ahead_(std::make_unique<ReadAheadCache>(std::move(read_ahead))) {}

tavrin::CallContext CallContextOf(const grpc::ServerContext& context) {
  tavrin::CallContext ctx;
  std::chrono::system_clock::time_point deadline = context.deadline();
  if (deadline != std::chrono::system_clock::time_point::max()) {
    ctx.deadline = absl::FromChrono(deadline);
  }
  ctx.cancelled = [&context] { return context.IsCancelled(); };
  return ctx;
}

std::optional<pb::DezerOzazFault> validateConnection(const tavrin::CallContext& ctx,
                                                     const tavrin::Config& config) {
  absl::StatusOr<std::unique_ptr<tavrin::Store>> store = tavrin::Store::Open(ctx, config);
  if (!store.ok()) return databaseFault(store.status());
  // The store closes when it goes out of scope, on every path below.
  if (absl::Status schema = (*store)->VerifySchema(ctx); !schema.ok()) {
    return databaseFault(schema);
  }
  if (!(*store)->ValidateUser(ctx, config.UserID).ok()) {
    return InvalidRequest(kNoTrackedMediaFault);
  }
  return std::nullopt;
}

// Derived from the number alone, without a query; the callers in this file prove the user before
// they use it.
pb::DezerOzazAccount account(int64_t user_id) {
  pb::DezerOzazAccount out;
  out.set_external_subject(absl::StrCat("tavrin:", user_id));
  out.set_username(absl::StrCat("Tavrin user ", user_id));
  out.set_display_name(absl::StrCat("Tavrin user ", user_id));
  return out;
}

pb::DezerOzazFault databaseFault(const absl::Status& error) {
  if (tavrin::IsPasswordNotChecked(error)) {
    return MakeFault(pb::WATCH_SYNC_FAULT_CODE_INVALID_CREDENTIAL, kPasswordNotCheckedFault);
  }
  std::optional<std::string> sqlstate = tavrin::SqlState(error);
  if (sqlstate == "28P01") {
    return MakeFault(pb::WATCH_SYNC_FAULT_CODE_INVALID_CREDENTIAL, kWrongPasswordFault);
  }
  if (sqlstate == "42501") {
    return MakeFault(pb::WATCH_SYNC_FAULT_CODE_PERMISSION_DENIED, kNoReadAccessFault);
  }
  return MakeFault(pb::WATCH_SYNC_FAULT_CODE_TEMPORARY, kTemporaryFault);
}

pb::DezerOzazRemoteState remoteState(const tavrin::RemoteWatch& watch) {
  pb::DezerOzazRemoteState state;
  state.set_provider_item_key(watch.ProviderItemKey);
  pb::DezerOzazMedia* media = state.mutable_media();
  media->set_title(watch.Title);
  if (watch.MediaType == "movie") {
    media->set_media_type(pb::WATCH_SYNC_MEDIA_TYPE_MOVIE);
    (*media->mutable_external_ids())["tmdb"] = watch.TMDBID;
  } else if (watch.MediaType == "episode") {
    media->set_media_type(pb::WATCH_SYNC_MEDIA_TYPE_EPISODE);
    media->set_series_title(watch.Title);
    (*media->mutable_series_external_ids())["tmdb"] = watch.TMDBID;
    media->set_season_number(static_cast<int32_t>(watch.SeasonNumber));
    media->set_episode_number(static_cast<int32_t>(watch.EpisodeNumber));
  }
  pb::DezerOzazRemoteWatchedState* watched = state.mutable_watched();
  watched->set_play_count(static_cast<int32_t>(
      std::min<int64_t>(watch.PlayCount, std::numeric_limits<int32_t>::max())));
  if (watch.LastWatched) {
    *watched->mutable_last_watched_at() = ToTimestamp(*watch.LastWatched);
  }
  return state;
}

grpc::Status Server::InitAuthorize(grpc::ServerContext*, const pb::DezerOzazInitAuthorizeRequest*,
                                   pb::DezerOzazInitAuthorizeResponse*) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "method InitAuthorize not implemented");
}

grpc::Status Server::ExchangeCode(grpc::ServerContext*, const pb::DezerOzazExchangeCodeRequest*,
                                  pb::DezerOzazCredentialResponse*) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "method ExchangeCode not implemented");
}

grpc::Status Server::ExchangeAPIKey(grpc::ServerContext* context,
                                    const pb::DezerOzazExchangeAPIKeyRequest* request,
                                    pb::DezerOzazCredentialResponse* response) {
  return AnswerWithCredentials(*context, request->capability_id(), request->provider_config(),
                               request->api_key(), response);
}

grpc::Status Server::RefreshCredentials(grpc::ServerContext* context,
                                        const pb::DezerOzazRefreshCredentialsRequest* request,
                                        pb::DezerOzazCredentialResponse* response) {
  const pb::DezerOzazAuthenticatedContext& profile = request->context();
  return AnswerWithCredentials(*context, profile.capability_id(), profile.provider_config(),
                               profile.credentials().access_token(), response);
}

grpc::Status Server::GetAccount(grpc::ServerContext* context,
                                const pb::DezerOzazGetAccountRequest* request,
                                pb::DezerOzazGetAccountResponse* response) {
  const pb::DezerOzazAuthenticatedContext& profile = request->context();
  tavrin::Config config;
  if (auto fault = ProveProfile(*context, profile.capability_id(), profile.provider_config(),
                                profile.credentials().access_token(), &config)) {
    return AnswerWithFault(response, *std::move(fault));
  }
  *response->mutable_account() = account(config.UserID);
  return grpc::Status::OK;
}

grpc::Status Server::ApplyEvents(grpc::ServerContext*, const pb::DezerOzazApplyEventsRequest*,
                                 pb::DezerOzazApplyEventsResponse* response) {
  return AnswerWithFault(response,
                         InvalidRequest("Tavrin export is disabled; this provider is import-only"));
}

grpc::Status Server::ListRemoteState(grpc::ServerContext* context,
                                     const pb::DezerOzazListRemoteStateRequest* request,
                                     pb::DezerOzazListRemoteStateResponse* response) {
  const pb::DezerOzazAuthenticatedContext& profile = request->context();
  if (auto fault = CapabilityFault(profile.capability_id())) {
    return AnswerWithFault(response, *std::move(fault));
  }
  // Only watched state is offered: a listing of other kinds is empty and
  // needs neither settings nor database.
  if (!AsksForWatchedState(request->state_kinds())) {
    response->set_complete_snapshot(true);
    response->set_next_cursor(FormatInstant(Instant{absl::Now(), 0}));
    return grpc::Status::OK;
  }
  absl::StatusOr<tavrin::Config> config =
      databaseConfig(profile.provider_config(), profile.credentials().access_token());
  if (!config.ok()) return AnswerWithFault(response, InvalidRequest(config.status().message()));
  const int limit = PageLimit(request->page_size());

  // Every page of one listing reads as of the cutoff of its first page.
  absl::Time now = absl::Now();
  pageToken position{Instant{now, 0}, ""};
  if (!unicode::TrimWhiteSpace(request->page_token()).empty()) {
    absl::StatusOr<pageToken> token = decodePageToken(request->page_token(), now);
    if (!token.ok()) return AnswerWithFault(response, InvalidRequest(token.status().message()));
    position = *std::move(token);
  }

  tavrin::CallContext ctx = CallContextOf(*context);
  // Reads the listing after the resume key, the page and what follows it.
  auto read = [&](const tavrin::WindowLimits& limits) -> absl::StatusOr<tavrin::WatchedRows> {
    absl::StatusOr<std::unique_ptr<tavrin::Store>> store = tavrin::Store::Open(ctx, *config);
    if (!store.ok()) return store.status();
    return (*store)->WatchedWindow(ctx, config->UserID, position.Cutoff.time, position.After,
                                   limits);
  };
  // One row beyond the page tells that another page follows.
  std::optional<ListingKey> key = MakeListingKey(*config, position.Cutoff.time);
  absl::StatusOr<std::vector<tavrin::RemoteWatch>> rows;
  if (key) {
    rows = read_ahead_->Page(*key, position.After, limit + 1, ctx, read);
  } else {
    absl::StatusOr<tavrin::WatchedRows> page = read({.limit = limit + 1});
    if (page.ok()) {
      rows = std::move(page->rows);
    } else {
      rows = page.status();
    }
  }
  if (!rows.ok()) return AnswerWithFault(response, databaseFault(rows.status()));

  const size_t items = AddItemsWithin(*rows, static_cast<size_t>(limit), position.Cutoff, response);
  // Never a page too large for the host, and never one that stands still.
  if (items == 0 && !rows->empty()) {
    return AnswerWithFault(response,
                           MakeFault(pb::WATCH_SYNC_FAULT_CODE_TEMPORARY, kTemporaryFault));
  }
  response->set_complete_snapshot(true);
  if (rows->size() > items) {
    absl::StatusOr<std::string> next =
        encodePageToken(position.Cutoff, (*rows)[items - 1].ProviderItemKey);
    if (!next.ok()) {
      return AnswerWithFault(response, MakeFault(pb::WATCH_SYNC_FAULT_CODE_TEMPORARY,
                                                 "could not continue Tavrin pagination"));
    }
    response->set_next_page_token(*std::move(next));
  } else {
    response->set_next_cursor(FormatInstant(position.Cutoff));
  }
  return grpc::Status::OK;
}

}  // namespace corvane::provider
