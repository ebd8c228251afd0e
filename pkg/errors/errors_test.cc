/*
 * Pins down the exact messages, codes and payloads that the error helpers produce, and the escapes
 * that Quote writes. No fixture or shared state is involved.
 */
#include "pkg/errors/errors.h"

#include <cerrno>

#include "gtest/gtest.h"

namespace corvane::errors {
namespace {

TEST(WrapTest, ChainsMessagesAndKeepsCodeAndTypedCause) {
  absl::Status inner =
      WithCause(New("password authentication failed"), "type.test/sqlstate", "28P01");
  // Two layers show that the typed cause is copied at each Wrap and that the latest context ends
  // up first in the message.
  absl::Status outer = Wrap(Wrap(inner, "connect to PostgreSQL"), "validate");
  EXPECT_EQ(outer.message(), "validate: connect to PostgreSQL: password authentication failed");
  EXPECT_EQ(outer.code(), absl::StatusCode::kUnknown);
  EXPECT_EQ(FindCause(outer, "type.test/sqlstate"), "28P01");
  EXPECT_EQ(FindCause(outer, "type.test/other"), std::nullopt);
}

TEST(WrapTest, OkStaysOk) { EXPECT_TRUE(Wrap(absl::OkStatus(), "x").ok()); }

TEST(FromErrnoTest, NamesContextAndKeepsErrno) {
  absl::Status s = FromErrno(ENOENT, "open /nope");
  EXPECT_EQ(s.message(), "open /nope: No such file or directory");
  // The payload holds the errno as decimal text; ENOENT is 2.
  EXPECT_EQ(FindCause(s, kErrnoCause), "2");
  EXPECT_EQ(s.code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(FromErrno(EAGAIN).code(), absl::StatusCode::kUnavailable);
}

TEST(QuoteTest, EscapesLikeAFormatVerb) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"tavrin", "\"tavrin\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\n\t", "\"line\\n\\t\""},
      {std::string("\x01", 1), "\"\\x01\""},
      {"\xc3\xa9", "\"\xc3\xa9\""},      // printable UTF-8 stays
      {"\xff", "\"\\xff\""},             // invalid byte
      {"\xe2\x82!", "\"\\xe2\\x82!\""},  // sequence cut short
      {"\xc2\x85", "\"\\u0085\""},       // C1 control
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace corvane::errors
