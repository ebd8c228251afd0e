// Tests: a logger that keeps every line, so tests can look for what was
// reported. Thread-safe.
#ifndef CORVANE_PKG_PLUGINFRAMEWORK_MUX_TESTING_CAPTURING_LOGGER_H_
#define CORVANE_PKG_PLUGINFRAMEWORK_MUX_TESTING_CAPTURING_LOGGER_H_

#include <initializer_list>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/synchronization/mutex.h"
#include "pkg/pluginframework/logging/logger.h"

namespace corvane::pluginframework::mux::testing {

// Turns each log call into one line of text and appends it to a mutex-guarded list, which the
// query methods read under the same lock. The level is not recorded. Named returns this same
// object, so lines from named loggers land in one list; the instance must already be owned by a
// shared_ptr for that.
class CapturingLogger : public Logger, public std::enable_shared_from_this<CapturingLogger> {
 public:
  void Log(LogLevel level, absl::string_view message,
           std::initializer_list<LogValue> args) override {
    std::string line(message);
    for (const LogValue& v : args) {
      // Arguments holding other types leave no trace: message "open" with the strings "id" and "x"
      // and a number becomes "open id x".
      if (const auto* text = std::get_if<std::string>(&v.value())) {
        absl::StrAppend(&line, " ", *text);
      }
    }
    absl::MutexLock l(&mu_);
    lines_.push_back(std::move(line));
  }
  std::shared_ptr<Logger> Named(absl::string_view name) override { return shared_from_this(); }
  void LogPlainLine(absl::string_view line) override {
    absl::MutexLock l(&mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() const {
    absl::MutexLock l(&mu_);
    return lines_;
  }
  std::string Joined() const { return absl::StrJoin(lines(), "\n"); }
  // Lines that contain `text`.
  int Count(absl::string_view text) const {
    absl::MutexLock l(&mu_);
    int n = 0;
    // Adds at most 1 per line, however often the text occurs in it.
    for (const std::string& line : lines_) n += absl::StrContains(line, text);
    return n;
  }

 private:
  mutable absl::Mutex mu_;
  std::vector<std::string> lines_ ABSL_GUARDED_BY(mu_);
};

}  // namespace corvane::pluginframework::mux::testing

#endif  // CORVANE_PKG_PLUGINFRAMEWORK_MUX_TESTING_CAPTURING_LOGGER_H_
