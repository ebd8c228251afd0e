// One watched item of a tracker user, aggregated over its watch records.
#ifndef CORVANE_INTERNAL_TAVRIN_REMOTE_H_
#define CORVANE_INTERNAL_TAVRIN_REMOTE_H_

#include <cstdint>
#include <optional>
#include <string>

#include "absl/time/time.h"

namespace corvane::tavrin {

struct RemoteWatch {
  std::string ProviderItemKey;  // "movie:tmdb:<id>" or "episode:tmdb:<id>:<s>:<e>"
  std::string MediaType;        // "movie" or "episode"
  std::string TMDBID;
  std::string Title;
  int64_t SeasonNumber = 0;
  int64_t EpisodeNumber = 0;
  int64_t PlayCount = 0;
  // Exact to the microsecond; absent when no row has an end date, or the
  // latest one lies outside the years 1 to 9999 (infinity, for instance).
  std::optional<absl::Time> LastWatched;

  friend bool operator==(const RemoteWatch&, const RemoteWatch&) = default;
};

}  // namespace corvane::tavrin

#endif  // CORVANE_INTERNAL_TAVRIN_REMOTE_H_
