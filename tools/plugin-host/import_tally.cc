/*
 * Keeps the running totals of an import and words them for people. AddPage is called once for each
 * page and updates the counts, the newest watch and, if wanted, the progress line; Summary later
 * reads the same fields. The rate is worked out anew at each use from the items so far and the
 * time since the Tally was made, so the object should be created when the import starts.
 */
#include "tools/plugin-host/import_tally.h"

#include <iostream>

#include "absl/strings/str_cat.h"
#include "tools/plugin-host/utc_text.h"

namespace corvane::tools::plugin_host {

std::string CountText(int64_t n) {
  std::string digits = absl::StrCat(n < 0 ? -n : n);
  std::string grouped;
  for (size_t i = 0; i < digits.size(); ++i) {
    // The sign is set aside first so that only digits are counted: 1234567 gets commas before
    // index 1 and 4, giving "1,234,567".
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  return n < 0 ? "-" + grouped : grouped;
}

namespace {

namespace v1 = corvane::plugin::v1;

// "1 page", "2 pages".
std::string Counted(int64_t n, absl::string_view noun) {
  return absl::StrCat(CountText(n), " ", noun, n == 1 ? "" : "s");
}

}  // namespace

void Tally::AddPage(const RemoteStates& items) {
  ++pages_;
  for (const v1::DezerOzazRemoteState& item : items) {
    ++items_;
    const auto type = item.media().media_type();
    if (type == v1::WATCH_SYNC_MEDIA_TYPE_MOVIE) ++movies_;
    if (type == v1::WATCH_SYNC_MEDIA_TYPE_EPISODE) ++episodes_;
    plays_ += item.watched().play_count();
    if (item.watched().has_last_watched_at()) {
      const absl::Time at = FromTimestamp(item.watched().last_watched_at());
      if (!newest_ || at > *newest_) newest_ = at;
    }
  }
  const absl::Time now = absl::Now();
  // Redrawn at most ten times a second. last_shown_ starts in the infinite past, so the first page
  // shows at once.
  if (show_progress_ && now - last_shown_ >= absl::Milliseconds(100)) {
    last_shown_ = now;
    std::cerr << "\r\033[Kimporting: " << CountText(items_) << " items, " << CountText(pages_)
              << " pages, " << CountText(Rate()) << " items/s" << std::flush;
  }
}

void Tally::ClearProgress() {
  if (show_progress_ && last_shown_ != absl::InfinitePast()) std::cerr << "\r\033[K";
}

std::string Tally::Summary() const {
  return absl::StrCat(
      Counted(items_, "item"), " in ", Counted(pages_, "page"), ": ", Counted(movies_, "movie"),
      ", ", Counted(episodes_, "episode"), ", ", Counted(plays_, "play"),
      " in total\nnewest watch: ", newest_ ? UtcText(*newest_) : "none", "\nelapsed: ",
      absl::FormatDuration(absl::Trunc(absl::Now() - started_, absl::Milliseconds(1))), " (",
      CountText(Rate()), " items/s)");
}

int64_t Tally::Rate() const {
  const double seconds = absl::ToDoubleSeconds(absl::Now() - started_);
  // No elapsed time, or a clock set back, gives 0 instead of a meaningless rate.
  return seconds > 0 ? static_cast<int64_t>(static_cast<double>(items_) / seconds) : 0;
}

}  // namespace corvane::tools::plugin_host
