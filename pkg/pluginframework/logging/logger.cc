#include "pkg/pluginframework/logging/logger.h"

#include "pkg/posix/fd_io.h"

#include <errno.h>
#include <unistd.h>

#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/strip.h"
#include "absl/synchronization/mutex.h"
#include "nlohmann/json.hpp"

namespace corvane::pluginframework {
namespace {

using Json = nlohmann::json;

constexpr absl::string_view kExtraValueKey = "EXTRA_VALUE_AT_END";
constexpr absl::string_view kUnserializableWarning =
    "logging contained values that don't serialize to json";

absl::string_view LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kTrace:
      return "trace";
    case LogLevel::kDebug:
      return "debug";
    case LogLevel::kInfo:
      return "info";
    case LogLevel::kWarn:
      return "warn";
    case LogLevel::kError:
      return "error";
  }
  return "info";
}

// RFC 3339 with exactly six fraction digits; a zero offset is written "Z".
std::string FormatTimestamp(absl::Time t, const absl::TimeZone& zone) {
  std::string out = absl::FormatTime("%Y-%m-%dT%H:%M:%E6S", t, zone);
  if (zone.At(t).offset == 0) {
    out += 'Z';
  } else {
    out += absl::FormatTime("%Ez", t, zone);
  }
  return out;
}

// The text under which a key that is not text is written.
std::string PrintedForm(const LogValue::Variant& v) {
  struct Visitor {
    std::string operator()(const std::string& s) { return s; }
    std::string operator()(bool b) { return b ? "true" : "false"; }
    std::string operator()(int64_t i) { return absl::StrCat(i); }
    std::string operator()(uint64_t u) { return absl::StrCat(u); }
    std::string operator()(double d) { return absl::StrCat(d); }
    std::string operator()(const absl::Status& s) { return std::string(s.message()); }
  };
  return std::visit(Visitor{}, v);
}

// The JSON form of a value, or nullopt for one that JSON cannot hold (NaN
// and the infinities). An OK status is null: there is no error to show.
std::optional<Json> ToJson(const LogValue::Variant& v) {
  struct Visitor {
    std::optional<Json> operator()(const std::string& s) { return Json(s); }
    std::optional<Json> operator()(bool b) { return Json(b); }
    std::optional<Json> operator()(int64_t i) { return Json(i); }
    std::optional<Json> operator()(uint64_t u) { return Json(u); }
    std::optional<Json> operator()(double d) {
      if (!std::isfinite(d)) return std::nullopt;
      return Json(d);
    }
    std::optional<Json> operator()(const absl::Status& s) {
      if (s.ok()) return Json(nullptr);
      return Json(std::string(s.message()));
    }
  };
  return std::visit(Visitor{}, v);
}

// Adds the argument pairs to `object`; false when a value has no JSON form.
bool AddArguments(std::initializer_list<LogValue> args, Json& object) {
  const LogValue* it = args.begin();
  for (; it != args.end() && it + 1 != args.end(); it += 2) {
    std::optional<Json> value = ToJson(it[1].value());
    if (!value) return false;
    object[PrintedForm(it[0].value())] = *std::move(value);
  }
  if (it != args.end()) {
    std::optional<Json> value = ToJson(it->value());
    if (!value) return false;
    object[std::string(kExtraValueKey)] = *std::move(value);
  }
  return true;
}

// Keeps "<", ">" and "&" out of the line so that it can be embedded in HTML
// or XML unchanged. These characters never occur in JSON syntax outside
// strings, and no JSON escape sequence contains them, so replacing every one
// of them yields the same document.
std::string EscapeHtmlCharacters(std::string encoded) {
  if (encoded.find_first_of("<>&") == std::string::npos) return encoded;
  return absl::StrReplaceAll(encoded, {{"<", "\\u003c"}, {">", "\\u003e"}, {"&", "\\u0026"}});
}

// What every logger of one family shares: the destination and its lock.
class Sink {
 public:
  Sink(int fd, LogLevel level, Logger::Clock clock, absl::TimeZone zone)
      : fd_(fd), level_(level), clock_(std::move(clock)), zone_(zone) {
    if (!clock_) clock_ = absl::Now;
  }

  bool Enabled(LogLevel level) const { return level >= level_; }
  absl::Time Now() const { return clock_(); }
  const absl::TimeZone& zone() const { return zone_; }

  void Write(absl::string_view line) {
    absl::MutexLock lock(&mu_);
    (void)posix::WriteAll(fd_, line);  // nowhere to report a failed log write
  }

 private:
  const int fd_;
  const LogLevel level_;
  Logger::Clock clock_;
  const absl::TimeZone zone_;
  // Held for the whole write of a line, so lines never interleave.
  absl::Mutex mu_;
};

class JsonLogger final : public Logger {
 public:
  JsonLogger(std::shared_ptr<Sink> sink, std::string name)
      : sink_(std::move(sink)), name_(std::move(name)) {}

  void Log(LogLevel level, absl::string_view message,
           std::initializer_list<LogValue> args) override {
    if (!sink_->Enabled(level)) return;
    sink_->Write(EncodeLine(level, message, args));
  }

  std::shared_ptr<Logger> Named(absl::string_view name) override {
    std::string full = name_.empty() ? std::string(name) : absl::StrCat(name_, ".", name);
    return std::make_shared<JsonLogger>(sink_, std::move(full));
  }

  void LogPlainLine(absl::string_view line) override {
    line = absl::StripTrailingAsciiWhitespace(line);
    static constexpr std::pair<absl::string_view, LogLevel> kPrefixes[] = {
        {"[TRACE]", LogLevel::kTrace}, {"[DEBUG]", LogLevel::kDebug}, {"[INFO]", LogLevel::kInfo},
        {"[WARN]", LogLevel::kWarn},   {"[ERROR]", LogLevel::kError}, {"[ERR]", LogLevel::kError},
    };
    for (const auto& [prefix, level] : kPrefixes) {
      if (absl::ConsumePrefix(&line, prefix)) {
        Log(level, absl::StripAsciiWhitespace(line), {});
        return;
      }
    }
    Log(LogLevel::kInfo, line, {});
  }

 private:
  std::string EncodeLine(LogLevel level, absl::string_view message,
                         std::initializer_list<LogValue> args) const {
    Json object = Json::object();
    bool arguments_ok = AddArguments(args, object);
    // The framework's own members win over arguments of the same name.
    Json base = Json::object();
    base["@level"] = LevelName(level);
    base["@message"] = message;
    base["@timestamp"] = FormatTimestamp(sink_->Now(), sink_->zone());
    if (!name_.empty()) base["@module"] = name_;

    if (arguments_ok) {
      object.update(base);
      try {
        return EscapeHtmlCharacters(object.dump()) + "\n";
      } catch (const Json::exception&) {
        // Text that is not UTF-8; written again below without arguments.
      }
    }
    base["@warn"] = kUnserializableWarning;
    // The message or name may itself be the text that is not UTF-8, so this
    // line replaces such bytes instead of failing again.
    return EscapeHtmlCharacters(base.dump(-1, ' ', false, Json::error_handler_t::replace)) + "\n";
  }

  const std::shared_ptr<Sink> sink_;
  const std::string name_;
};

}  // namespace

std::shared_ptr<Logger> Logger::New(int fd, LogLevel level, Clock clock, absl::TimeZone zone) {
  return std::make_shared<JsonLogger>(std::make_shared<Sink>(fd, level, std::move(clock), zone),
                                      "");
}

}  // namespace corvane::pluginframework
