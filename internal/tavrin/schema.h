// The part of Tavrin's database schema the store reads: every table and
// column its statements name. The store checks them before listing; the
// administrator's tool probes them to explain a refused profile.
#ifndef CORVANE_INTERNAL_TAVRIN_SCHEMA_H_
#define CORVANE_INTERNAL_TAVRIN_SCHEMA_H_

#include "absl/strings/string_view.h"

namespace corvane::tavrin {

struct RequiredColumn {
  absl::string_view table;  // in schema public
  absl::string_view column;
};

// Each table's columns together, in the order they are checked.
inline constexpr RequiredColumn requiredColumns[] = {
    {"app_item", "id"},
    {"app_item", "media_id"},
    {"app_item", "source"},
    {"app_item", "media_type"},
    {"app_item", "title"},
    {"app_item", "season_number"},
    {"app_item", "episode_number"},
    {"app_movie", "id"},
    {"app_movie", "item_id"},
    {"app_movie", "user_id"},
    {"app_movie", "status"},
    {"app_movie", "end_date"},
    {"app_movie", "created_at"},
    {"app_season", "id"},
    {"app_season", "item_id"},
    {"app_season", "user_id"},
    {"app_season", "related_tv_id"},
    {"app_episode", "id"},
    {"app_episode", "item_id"},
    {"app_episode", "related_season_id"},
    {"app_episode", "end_date"},
    {"app_episode", "created_at"},
};

}  // namespace corvane::tavrin

#endif  // CORVANE_INTERNAL_TAVRIN_SCHEMA_H_
