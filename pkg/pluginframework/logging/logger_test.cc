/*
 * Lets loggers write into a pipe and checks what comes out, as exact bytes where the encoding
 * matters and as parsed JSON elsewhere. A fixed clock and an explicit time zone make the
 * timestamps predictable. Most tests log first and then call Drain, which closes the write end and
 * reads to the end, so the logger cannot be used after that. The threaded test writes more than a
 * pipe holds and therefore reads while its writers run.
 */
#include "pkg/pluginframework/logging/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_split.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "pkg/posix/unique_fd.h"

namespace corvane::pluginframework {
namespace {

using ::testing::ElementsAre;

// 2023-04-05T06:07:08.123456789Z
const absl::Time kNow =
    absl::FromCivil(absl::CivilSecond(2023, 4, 5, 6, 7, 8), absl::UTCTimeZone()) +
    absl::Nanoseconds(123456789);

// A pipe whose read end collects what a logger writes to the write end.
class Pipe {
 public:
  Pipe() {
    int fds[2];
    // A constructor cannot use the fatal gtest assertions, so a failed pipe ends the test program.
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    read_ = posix::UniqueFd(fds[0]);
    write_ = posix::UniqueFd(fds[1]);
  }

  // Lends the descriptor; the pipe still owns it and must stay open while a logger writes to it.
  int write_fd() const { return write_.get(); }

  // Everything written so far; the logger must be done writing.
  std::string Drain() {
    // Closing comes first, because read reports the end only once no write end is open; otherwise
    // the last read would block. Nothing is read before this point, so the output must fit into
    // the pipe's buffer or the logger itself would block.
    write_.reset();
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(read_.get(), buf, sizeof buf)) > 0) out.append(buf, n);
    return out;
  }

  // This and CloseWriteEnd split Drain into its steps for a test that reads on another thread.
  int read_fd() const { return read_.get(); }
  void CloseWriteEnd() { write_.reset(); }

 private:
  posix::UniqueFd read_;
  posix::UniqueFd write_;
};

std::shared_ptr<Logger> FixedClockLogger(const Pipe& pipe, LogLevel level = LogLevel::kTrace,
                                         absl::TimeZone zone = absl::UTCTimeZone()) {
  // The logger gets the bare descriptor number and does not keep the pipe alive.
  return Logger::New(
      pipe.write_fd(), level, [] { return kNow; }, zone);
}

struct EncodingCase {
  std::string name;
  std::function<void(Logger&)> log;
  // Without the last newline, which the test adds. A case that logs several entries writes the
  // newlines between them itself.
  std::string want;
};

class EncodingTest : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(EncodingTest, WritesOneSortedJsonLine) {
  Pipe pipe;
  GetParam().log(*FixedClockLogger(pipe));
  EXPECT_EQ(pipe.Drain(), GetParam().want + "\n");
}

// The clock's 123456789 nanoseconds are cut to six digits, .123456.
const char kStamp[] = R"("@timestamp":"2023-04-05T06:07:08.123456Z")";
const char kWarn[] = R"("@warn":"logging contained values that don't serialize to json")";

INSTANTIATE_TEST_SUITE_P(
    Logger, EncodingTest,
    ::testing::ValuesIn(std::vector<EncodingCase>{
        {"MessageOnly", [](Logger& l) { l.Info("hello"); },
         std::string(R"({"@level":"info","@message":"hello",)") + kStamp + "}"},
        {"EveryLevelName",
         [](Logger& l) {
           // Info is left out here, as the case above covers it.
           l.Trace("t");
           l.Debug("d");
           l.Warn("w");
           l.Error("e");
         },
         std::string(R"({"@level":"trace","@message":"t",)") + kStamp + "}\n" +
             R"({"@level":"debug","@message":"d",)" + kStamp + "}\n" +
             R"({"@level":"warn","@message":"w",)" + kStamp + "}\n" +
             R"({"@level":"error","@message":"e",)" + kStamp + "}"},
        {"ValuesOfEveryKind",
         [](Logger& l) {
           // The largest uint64_t does not fit into int64_t, so it shows that unsigned values keep
           // their own type on the way to JSON.
           l.Info("m", {"text", "a b", "int", -7, "uint", std::numeric_limits<uint64_t>::max(),
                        "double", 1.5, "bool", true, "error", absl::NotFoundError("no such file"),
                        "ok", absl::OkStatus()});
         },
         std::string(R"({"@level":"info","@message":"m",)") + kStamp +
             R"(,"bool":true,"double":1.5,"error":"no such file","int":-7,)"
             R"("ok":null,"text":"a b","uint":18446744073709551615})"},
        {"MembersSortedByteWise",
         [](Logger& l) {
           // In byte order "@" comes before "A", then "_", then the small letters, so "Alpha"
           // precedes "_x" and both follow the framework's members.
           l.Info("m", {"zeta", 1, "beta", 2, "_x", 3, "Alpha", 4});
         },
         std::string(R"({"@level":"info","@message":"m",)") + kStamp +
             R"(,"Alpha":4,"_x":3,"beta":2,"zeta":1})"},
        {"KeysThatAreNotText",
         [](Logger& l) {
           // The keys become "42", "true" and the status message "k".
           l.Info("m", {42, "a", true, "b", absl::InternalError("k"), "c"});
         },
         // Byte order puts a digit before "@".
         std::string(R"({"42":"a","@level":"info","@message":"m",)") + kStamp +
             R"(,"k":"c","true":"b"})"},
        {"ValueWithoutKey",
         [](Logger& l) {
           // Three values make one pair and a rest, which goes under the fixed key; its capital
           // "E" sorts before "key".
           l.Info("m", {"key", "v", "lonely"});
         },
         std::string(R"({"@level":"info","@message":"m",)") + kStamp +
             R"(,"EXTRA_VALUE_AT_END":"lonely","key":"v"})"},
        {"FrameworkMembersWinOverArguments",
         [](Logger& l) {
           // The framework's members are merged over the arguments, so both pairs vanish without a
           // warning.
           l.Info("m", {"@level", "fake", "@message", "x"});
         },
         std::string(R"({"@level":"info","@message":"m",)") + kStamp + "}"},
        {"HtmlCharactersEscapedBesideOtherEscapes",
         [](Logger& l) {
           l.Info("<a href=\"x\">&\\", {"k&", "\n>"});
         },
         std::string(R"({"@level":"info","@message":"\u003ca href=\"x\"\u003e\u0026\\",)") +
             kStamp + R"(,"k\u0026":"\n\u003e"})"},
        {"NanFallsBackToWarning",
         [](Logger& l) {
           // One bad value costs the entry all its arguments, so the valid "ok" is missing from
           // the expected line too.
           l.Warn("m", {"ok", 1, "bad", std::nan("")});
         },
         std::string(R"({"@level":"warn","@message":"m",)") + kStamp + "," + kWarn + "}"},
        {"InfinityFallsBackToWarning",
         [](Logger& l) { l.Info("m", {std::numeric_limits<double>::infinity()}); },
         std::string(R"({"@level":"info","@message":"m",)") + kStamp + "," + kWarn + "}"},
        {"InvalidUtf8ValueFallsBackToWarning",
         [](Logger& l) {
           // Unlike NaN, this text is accepted as a value and fails only when the object is
           // encoded, so the case covers the logger's exception path.
           l.Info("m", {"k", "\xff\xfe"});
         },
         std::string(R"({"@level":"info","@message":"m",)") + kStamp + "," + kWarn + "}"},
        {"InvalidUtf8MessageIsReplaced",
         [](Logger& l) {
           // Here the message itself is bad. The second encoding replaces the byte with U+FFFD,
           // and the valid pair is dropped along with the other arguments.
           l.Info("a\xff", {"k", "v"});
         },
         std::string("{\"@level\":\"info\",\"@message\":\"a\uFFFD\",") + kStamp + "," + kWarn +
             "}"},
    }),
    [](const auto& info) { return info.param.name; });

struct TimestampCase {
  std::string name;
  absl::TimeZone zone;
  absl::Time time;
  std::string want;
};

class TimestampTest : public ::testing::TestWithParam<TimestampCase> {};

TEST_P(TimestampTest, SixFractionDigitsAndOffset) {
  Pipe pipe;
  absl::Time t = GetParam().time;
  Logger::New(
      pipe.write_fd(), LogLevel::kTrace, [t] { return t; }, GetParam().zone)
      ->Info("m");
  // The newline that ends the entry is whitespace to the parser.
  nlohmann::json line = nlohmann::json::parse(pipe.Drain());
  EXPECT_EQ(line["@timestamp"], GetParam().want);
}

// At +05:30 the time 06:07 becomes 11:37, and at -03:00 it becomes 03:07. The last case has
// 999999999 nanoseconds: rounding would carry into the next second, cutting gives .999999.
INSTANTIATE_TEST_SUITE_P(Logger, TimestampTest,
                         ::testing::ValuesIn(std::vector<TimestampCase>{
                             {"Utc", absl::UTCTimeZone(), kNow, "2023-04-05T06:07:08.123456Z"},
                             {"PositiveOffset", absl::FixedTimeZone(5 * 3600 + 30 * 60), kNow,
                              "2023-04-05T11:37:08.123456+05:30"},
                             {"NegativeOffset", absl::FixedTimeZone(-3 * 3600), kNow,
                              "2023-04-05T03:07:08.123456-03:00"},
                             {"WholeSecondPadded", absl::UTCTimeZone(), absl::FromUnixSeconds(0),
                              "1970-01-01T00:00:00.000000Z"},
                             {"FractionTruncated", absl::UTCTimeZone(),
                              absl::FromUnixNanos(999999999), "1970-01-01T00:00:00.999999Z"},
                         }),
                         [](const auto& info) { return info.param.name; });

TEST(LoggerTest, NamedLoggersJoinNamesAndLeaveTheParentUnnamed) {
  Pipe pipe;
  auto root = FixedClockLogger(pipe);
  // The first name is taken without a dot because the root has none; the second call joins "mux"
  // and "session". The logger in between is gone after this line, but the result shares ownership
  // of the sink.
  auto session = root->Named("mux")->Named("session");
  session->Info("s");
  // Logged after the sub-loggers were made, to show that Named leaves its parent unchanged.
  root->Info("r");
  std::vector<std::string> lines = absl::StrSplit(pipe.Drain(), '\n', absl::SkipEmpty());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["@module"], "mux.session");
  EXPECT_FALSE(nlohmann::json::parse(lines[1]).contains("@module"));
}

TEST(LoggerTest, LevelFilterDropsLowerLevels) {
  Pipe pipe;
  auto logger = FixedClockLogger(pipe, LogLevel::kWarn);
  logger->Trace("t");
  logger->Debug("d");
  logger->Info("i");
  logger->Warn("w");
  logger->Error("e");
  // Plain lines pass through the same filter: the prefix makes this an info entry, below the warn
  // threshold.
  logger->LogPlainLine("[INFO] plain");
  std::vector<std::string> messages;
  // The splitter keeps the temporary string it is given, so the views stay valid throughout the
  // loop.
  for (absl::string_view line : absl::StrSplit(pipe.Drain(), '\n', absl::SkipEmpty())) {
    messages.push_back(nlohmann::json::parse(line)["@message"]);
  }
  EXPECT_THAT(messages, ElementsAre("w", "e"));
}

struct PlainLineCase {
  std::string line;
  std::string level;
  std::string message;
};

class PlainLineTest : public ::testing::TestWithParam<PlainLineCase> {};

TEST_P(PlainLineTest, PrefixPicksLevel) {
  Pipe pipe;
  FixedClockLogger(pipe)->LogPlainLine(GetParam().line);
  nlohmann::json line = nlohmann::json::parse(pipe.Drain());
  EXPECT_EQ(line["@level"], GetParam().level);
  EXPECT_EQ(line["@message"], GetParam().message);
}

// The closing bracket belongs to the prefix, so "[WARNING]" does not match "[WARN]". Blanks are
// cut only at the end before the prefix is looked for, so an indented "[WARN]" is plain text and
// keeps its indentation. After a match the rest is trimmed on both sides, and no blank is needed,
// as "[INFO]x" shows.
INSTANTIATE_TEST_SUITE_P(Logger, PlainLineTest,
                         ::testing::ValuesIn(std::vector<PlainLineCase>{
                             {"[TRACE] a", "trace", "a"},
                             {"[DEBUG]  spaced out \t\n", "debug", "spaced out"},
                             {"[INFO]x", "info", "x"},
                             {"[WARN] w", "warn", "w"},
                             {"[ERROR] e\n", "error", "e"},
                             {"[ERR] e", "error", "e"},
                             {"[WARNING] not a prefix", "info", "[WARNING] not a prefix"},
                             {"  [WARN] indented", "info", "  [WARN] indented"},
                             {"no prefix [ERR] here \n\n", "info", "no prefix [ERR] here"},
                         }));

TEST(LoggerTest, LinesFromManyThreadsNeverInterleave) {
  Pipe pipe;
  auto logger = FixedClockLogger(pipe);
  // Lines far longer than the pipe's atomic write size.
  const std::string payload(20000, 'x');
  constexpr int kThreads = 4, kLinesEach = 25;

  std::string written;
  // A hundred lines of over 20000 bytes come to about two megabytes, far more than a pipe buffers,
  // so without a concurrent reader the writers would block forever.
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(pipe.read_fd(), buf, sizeof buf)) > 0) {
      written.append(buf, n);
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value, since the loop changes it while the threads run.
    writers.emplace_back([&, t] {
      // Each thread has its own logger, yet all of them share one sink and its lock, which is what
      // the test puts under load.
      auto named = logger->Named("w" + std::to_string(t));
      for (int i = 0; i < kLinesEach; ++i) named->Info(payload, {"i", i});
    });
  }
  // The order matters: the write end may close only after the last writer is done, and the reader
  // ends only once it is closed. Joining the reader also makes its string ready to be read here.
  for (auto& w : writers) w.join();
  pipe.CloseWriteEnd();
  reader.join();

  std::vector<std::string> lines = absl::StrSplit(written, '\n', absl::SkipEmpty());
  ASSERT_EQ(lines.size(), size_t{kThreads * kLinesEach});
  for (const std::string& line : lines) {
    // With exceptions off, a torn line yields a discarded value, so the failure can show the start
    // of the line instead of throwing.
    nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(entry.is_discarded()) << line.substr(0, 100);
    EXPECT_EQ(entry["@message"], payload);
  }
}

}  // namespace
}  // namespace corvane::pluginframework
