// The tally of an import: items, pages, movies, episodes and plays counted
// page by page, the newest watch, a progress line on standard error while it
// runs (when asked to), and the summary at the end. Not thread-safe: one
// import owns it.
#ifndef CORVANE_TOOLS_PLUGIN_HOST_IMPORT_TALLY_H_
#define CORVANE_TOOLS_PLUGIN_HOST_IMPORT_TALLY_H_

#include <cstdint>
#include <optional>
#include <string>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "tools/plugin-host/import_writer.h"

namespace corvane::tools::plugin_host {

// A count with its thousands grouped: "12,345".
std::string CountText(int64_t n);

class Tally {
 public:
  // `show_progress`: keep a progress line on standard error (a terminal).
  explicit Tally(bool show_progress) : show_progress_(show_progress) {}

  void AddPage(const RemoteStates& items);
  // Removes the progress line before other output.
  void ClearProgress();

  int64_t items() const { return items_; }
  int64_t pages() const { return pages_; }
  int64_t plays() const { return plays_; }

  // Counts, the newest watch and the rate, on three lines.
  std::string Summary() const;

 private:
  int64_t Rate() const;

  const bool show_progress_;
  const absl::Time started_ = absl::Now();
  absl::Time last_shown_ = absl::InfinitePast();
  int64_t items_ = 0, pages_ = 0, movies_ = 0, episodes_ = 0, plays_ = 0;
  std::optional<absl::Time> newest_;
};

}  // namespace corvane::tools::plugin_host

#endif  // CORVANE_TOOLS_PLUGIN_HOST_IMPORT_TALLY_H_
