// One watched item of a tracker user, aggregated over its watch records.
#ifndef CORVANE_INTERNAL_TAVRIN_REMOTE_H_
#define CORVANE_INTERNAL_TAVRIN_REMOTE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// The memory a row takes: the struct itself and the text it keeps outside
// it. Reads ahead count and bound rows by it.
inline size_t MemoryBytes(const RemoteWatch& watch) {
  auto heap = [](const std::string& s) {
    static const size_t kInline = std::string().capacity();
    return s.capacity() > kInline ? s.capacity() + 1 : 0;
  };
  return sizeof(RemoteWatch) + heap(watch.ProviderItemKey) + heap(watch.MediaType) +
         heap(watch.TMDBID) + heap(watch.Title);
}

// The rows of one read ahead, and whether it stopped at its byte budget
// before the statement's end (more rows may follow the last one).
struct WatchedRows {
  std::vector<RemoteWatch> rows;
  bool cut_short = false;
};

}  // namespace corvane::tavrin

#endif  // CORVANE_INTERNAL_TAVRIN_REMOTE_H_
