// Structured logger of the plug-in process framework.
//
// Writes one JSON object per line to a file descriptor it does not own (in
// the plug-in: descriptor 2 as the process had it at start), members sorted
// by name: "@level", "@message", "@module" (named loggers only),
// "@timestamp" (local time, six fractional digits, numeric offset or "Z"),
// then one member per argument pair. Each line is one write(2) under the
// logger's lock, so lines from many threads never interleave.
//
// Thread-safe. Loggers made by Named() share the parent's sink and lock.
#ifndef CORVANE_PKG_PLUGINFRAMEWORK_LOGGING_LOGGER_H_
#define CORVANE_PKG_PLUGINFRAMEWORK_LOGGING_LOGGER_H_

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"

namespace corvane::pluginframework {

enum class LogLevel { kTrace, kDebug, kInfo, kWarn, kError };

// One argument of a log entry: a key or a value. Texts and numbers are
// written as such, an error as its message text (an OK status as null). A
// key that is not text is written as its printed form. A value that JSON
// cannot hold (NaN, an infinity, text that is not UTF-8) makes the logger
// write the entry without its arguments and with "@warn" instead.
class LogValue {
 public:
  LogValue(const char* text) : value_(std::string(text)) {}
  LogValue(absl::string_view text) : value_(std::string(text)) {}
  LogValue(std::string text) : value_(std::move(text)) {}
  LogValue(bool b) : value_(b) {}
  LogValue(int v) : value_(static_cast<int64_t>(v)) {}
  LogValue(long v) : value_(static_cast<int64_t>(v)) {}
  LogValue(long long v) : value_(static_cast<int64_t>(v)) {}
  LogValue(unsigned v) : value_(static_cast<uint64_t>(v)) {}
  LogValue(unsigned long v) : value_(static_cast<uint64_t>(v)) {}
  LogValue(unsigned long long v) : value_(static_cast<uint64_t>(v)) {}
  LogValue(double v) : value_(v) {}
  LogValue(const absl::Status& error) : value_(error) {}

  using Variant = std::variant<std::string, bool, int64_t, uint64_t, double, absl::Status>;
  const Variant& value() const { return value_; }

 private:
  Variant value_;
};

class Logger {
 public:
  // Clock seam for tests; the default reads the real clock.
  using Clock = std::function<absl::Time()>;

  // A logger without a name writing entries at `level` and above to `fd`.
  static std::shared_ptr<Logger> New(int fd, LogLevel level = LogLevel::kTrace,
                                     Clock clock = nullptr,
                                     absl::TimeZone zone = absl::LocalTimeZone());

  virtual ~Logger() = default;

  // Arguments come as key, value, key, value, ...; a last value without a
  // key is written under "EXTRA_VALUE_AT_END".
  virtual void Log(LogLevel level, absl::string_view message,
                   std::initializer_list<LogValue> args = {}) = 0;

  void Trace(absl::string_view m, std::initializer_list<LogValue> a = {}) {
    Log(LogLevel::kTrace, m, a);
  }
  void Debug(absl::string_view m, std::initializer_list<LogValue> a = {}) {
    Log(LogLevel::kDebug, m, a);
  }
  void Info(absl::string_view m, std::initializer_list<LogValue> a = {}) {
    Log(LogLevel::kInfo, m, a);
  }
  void Warn(absl::string_view m, std::initializer_list<LogValue> a = {}) {
    Log(LogLevel::kWarn, m, a);
  }
  void Error(absl::string_view m, std::initializer_list<LogValue> a = {}) {
    Log(LogLevel::kError, m, a);
  }

  // A sub-logger whose "@module" is this logger's name, ".", and `name`.
  virtual std::shared_ptr<Logger> Named(absl::string_view name) = 0;

  // The adapter for plain log lines: trailing blanks cut, a leading
  // "[TRACE]", "[DEBUG]", "[INFO]", "[WARN]", "[ERROR]" or "[ERR]" picks the
  // level, anything else is an info entry with the whole text.
  virtual void LogPlainLine(absl::string_view line) = 0;
};

}  // namespace corvane::pluginframework

#endif  // CORVANE_PKG_PLUGINFRAMEWORK_LOGGING_LOGGER_H_
