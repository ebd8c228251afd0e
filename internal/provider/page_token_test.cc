/*
 * Checks the text form of page tokens from both ends: what the writer produces or refuses, and
 * what the reader accepts or turns down. Tokens come either from encodePageToken, for round trips
 * and limits, or from hand-built JSON in base64url, for spellings the writer never produces. Each
 * decode gets its clock as an argument, so no result depends on the time of the run. The tables
 * run in one loop each and print the failing text or cutoff, since a failed EXPECT lets the loop
 * go on.
 */
#include "internal/provider/page_token.h"

#include <string>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"

namespace corvane::provider {
namespace {

absl::Time Utc(int y, int mo, int d, int h, int mi, int s) {
  return absl::FromCivil(absl::CivilSecond(y, mo, d, h, mi, s), absl::UTCTimeZone());
}

// The fixed `now` of most decodes. With kMaxCutoffAhead at 300 seconds, the latest cutoff it lets
// through is 12:05:00 that day.
const absl::Time kNow = Utc(2025, 6, 1, 12, 0, 0);

std::string Base64Url(absl::string_view bytes) { return absl::WebSafeBase64Escape(bytes); }

std::string TokenJSON(absl::string_view cutoff, absl::string_view after) {
  return Base64Url(absl::StrCat(R"({"cutoff":")", cutoff, R"(","after":")", after, R"("})"));
}

TEST(FormatInstantTest, WritesRfc3339WithShortestFraction) {
  const absl::Time second = Utc(2025, 1, 2, 3, 4, 5);
  // The offset moves the written clock, not the instant: 03:04:05 UTC at +05:30 is written
  // 08:34:05. Three quarters of a nanosecond floors to zero, so the fraction disappears
  // altogether.
  struct Case {
    Instant instant;
    std::string want;
  } cases[] = {
      {{second, 0}, "2025-01-02T03:04:05Z"},
      {{second + absl::Milliseconds(500), 0}, "2025-01-02T03:04:05.5Z"},
      {{second + absl::Nanoseconds(123456789), 0}, "2025-01-02T03:04:05.123456789Z"},
      {{second + absl::Nanoseconds(100), 0}, "2025-01-02T03:04:05.0000001Z"},
      // Below a nanosecond is cut off, not rounded.
      {{second + absl::Nanoseconds(1) - absl::Nanoseconds(1) / 4, 0}, "2025-01-02T03:04:05Z"},
      {{second, 5 * 3600 + 30 * 60}, "2025-01-02T08:34:05+05:30"},
      {{second, -30 * 60}, "2025-01-02T02:34:05-00:30"},
      {{Utc(5, 1, 2, 3, 4, 5), 0}, "0005-01-02T03:04:05Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatInstant(c.instant), c.want);
  }
}

TEST(PageTokenTest, EncodesFixedVectors) {
  // Fixed text pins the member order, the spacing and the time format, because a token handed out
  // earlier has to stay readable. A round trip alone would still pass if writer and reader changed
  // together.
  EXPECT_EQ(
      encodePageToken({Utc(2025, 1, 2, 3, 4, 5) + absl::Milliseconds(500), 0}, "movie:tmdb:603")
          .value_or(""),
      "eyJjdXRvZmYiOiIyMDI1LTAxLTAyVDAzOjA0OjA1LjVaIiwiYWZ0ZXIiOiJtb3ZpZTp0bWRiOjYwMyJ9");
  // 21:34:05 UTC on 1 January plus 5:30 is 03:04:05 on 2 January, so the date as well as the hour
  // follows the offset.
  EXPECT_EQ(
      encodePageToken({Utc(2025, 1, 1, 21, 34, 5), 5 * 3600 + 30 * 60}, "episode:tmdb:1399:1:2")
          .value_or(""),
      "eyJjdXRvZmYiOiIyMDI1LTAxLTAyVDAzOjA0OjA1KzA1OjMwIiwiYWZ0ZXIiOiJlcGlzb2RlOnRtZGI6MTM5OToxOjIi"
      "fQ");
}

TEST(PageTokenTest, RoundTripKeepsCutoffOffsetAndKey) {
  const absl::Time base = Utc(2025, 5, 31, 23, 59, 59);
  // Edges of what can be carried: the smallest and largest fraction, offsets either side of UTC
  // (+02:00 moves the date to 1 June), one second after the zero instant that decoding refuses,
  // and the last whole second of year 9999.
  const Instant cutoffs[] = {
      {base + absl::Nanoseconds(1), 0},
      {base + absl::Nanoseconds(999999999), 0},
      {base, 2 * 3600},
      {base, -(9 * 3600 + 45 * 60)},
      {Utc(1, 1, 1, 0, 0, 1), 0},
      {Utc(9999, 12, 31, 23, 59, 59), 0},
  };
  // The blanks around " padded " must survive, as decoding trims the key only to test whether it
  // is blank. "=+/" is fine inside a key although none of the three may appear in the token text.
  const std::string keys[] = {
      "movie:tmdb:603",
      " padded ",
      "quote\" back\\slash",
      "tab\tnew\nline\x01",
      "\u00e9pisode:\u6f22\u5b57:\U0001F600",
      "=+/",
  };
  for (const Instant& cutoff : cutoffs) {
    for (const std::string& key : keys) {
      absl::StatusOr<std::string> text = encodePageToken(cutoff, key);
      ASSERT_TRUE(text.ok()) << text.status();
      EXPECT_EQ(text->find_first_not_of(
                    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                std::string::npos);
      // A clock at the end of time lets the far-future cutoff through.
      absl::StatusOr<pageToken> token = decodePageToken(*text, absl::InfiniteFuture());
      ASSERT_TRUE(token.ok()) << token.status() << " " << FormatInstant(cutoff);
      // Instant's equality covers the offset too, so a token that came back as the same moment in
      // UTC would fail here.
      EXPECT_EQ(token->Cutoff, cutoff) << FormatInstant(cutoff);
      EXPECT_EQ(token->After, key);
    }
  }
}

// Every key of up to 2,000 bytes makes a token, even one that JSON escapes
// character by character; one that would make a token too long to read
// back makes none.
TEST(PageTokenTest, EncodesEveryKeyItCanReadBack) {
  // Both keys take 12,000 bytes in JSON, as \x01 is escaped in six. The other members and
  // punctuation add 44, and 12,044 bytes become 16,059 base64url characters, just under the limit
  // of 16,384.
  for (const std::string& key : {std::string(2000, '\x01'), std::string(12000, 'k')}) {
    absl::StatusOr<std::string> text = encodePageToken({kNow, 0}, key);
    ASSERT_TRUE(text.ok()) << text.status();
    EXPECT_EQ(decodePageToken(*text, kNow).value().After, key);
  }
  EXPECT_FALSE(encodePageToken({kNow, 0}, std::string(kMaxPageTokenBytes, 'k')).ok());
}

TEST(PageTokenTest, EncodeRefusesWhatCannotBeWritten) {
  EXPECT_FALSE(encodePageToken({Utc(10000, 1, 1, 0, 0, 0), 0}, "k").ok());
  EXPECT_FALSE(encodePageToken({Utc(-1, 12, 31, 23, 0, 0), 0}, "k").ok());
  // The year counts on the calendar of the cutoff's own offset.
  EXPECT_FALSE(encodePageToken({Utc(9999, 12, 31, 23, 30, 0), 3600}, "k").ok());
  // 00:30 on 1 January 10000 at -01:00 is still 23:30 on 31 December 9999, so it can be written.
  EXPECT_TRUE(encodePageToken({Utc(10000, 1, 1, 0, 30, 0), -3600}, "k").ok());
  EXPECT_FALSE(encodePageToken({absl::InfiniteFuture(), 0}, "k").ok());
  // The JSON library throws on the stray byte when dumping; encodePageToken catches that and
  // returns an error.
  EXPECT_FALSE(encodePageToken({kNow, 0}, "broken \xff utf-8").ok());
}

TEST(PageTokenTest, DecodeAcceptsTolerableVariants) {
  // Covers Unicode blanks around the token, reordered and unknown members, lower-case "t" and "z",
  // a tenth fraction digit that is cut off, and "-00:00", which reads as offset 0. The last case
  // lies one nanosecond after the refused zero instant.
  struct Case {
    std::string text;
    Instant cutoff;
    std::string after;
  } cases[] = {
      {absl::StrCat(" \n", TokenJSON("2025-01-02T03:04:05Z", "k"), "\u3000"),
       {Utc(2025, 1, 2, 3, 4, 5), 0},
       "k"},
      {Base64Url(R"({"after":"k","extra":[1,{}],"cutoff":"2025-01-02t03:04:05.25z"})"),
       {Utc(2025, 1, 2, 3, 4, 5) + absl::Milliseconds(250), 0},
       "k"},
      {TokenJSON("2025-01-02T03:04:05.1234567899-01:00", "k"),
       {Utc(2025, 1, 2, 4, 4, 5) + absl::Nanoseconds(123456789), -3600},
       "k"},
      {TokenJSON("2025-01-02T03:04:05-00:00", "k"), {Utc(2025, 1, 2, 3, 4, 5), 0}, "k"},
      {TokenJSON("0001-01-01T00:00:00.000000001Z", "k"),
       {Utc(1, 1, 1, 0, 0, 0) + absl::Nanoseconds(1), 0},
       "k"},
  };
  for (const Case& c : cases) {
    absl::StatusOr<pageToken> token = decodePageToken(c.text, kNow);
    ASSERT_TRUE(token.ok()) << token.status() << " " << c.text;
    EXPECT_EQ(token->Cutoff, c.cutoff) << FormatInstant(token->Cutoff);
    EXPECT_EQ(token->After, c.after);
  }
}

TEST(PageTokenTest, DecodeRejectsMalformedTokens) {
  const std::string good = TokenJSON("2025-01-02T03:04:05Z", "movie:tmdb:1");
  // The unaltered token must decode, or the variants cut from it below could be refused for some
  // other reason.
  ASSERT_TRUE(decodePageToken(good, kNow).ok());
  // These 46 bytes encode to 62 characters, so two "=" would complete the last group correctly;
  // the padded case is thus refused for the padding itself. A length divisible by four would leave
  // no proper padding to test.
  const std::string padded = Base64Url(R"({"cutoff":"2025-01-02T03:04:05Z","after":"k1"})");
  ASSERT_NE(padded.size() % 4, 0u);
  // The sixteen balanced brackets sit inside the token's object, making depth 17 against a maximum
  // of 16, so nesting alone refuses them. The 10,000 open ones still fit the length limit and are
  // stopped by depth as well. "0001-01-01T01:00:00+01:00" is the zero instant written at another
  // offset.
  const std::string cases[] = {
      // Not unpadded base64url.
      "",
      good + "=",
      padded + std::string(4 - padded.size() % 4, '='),
      good.substr(0, 10) + "+" + good.substr(11),
      good.substr(0, 10) + "/" + good.substr(11),
      good.substr(0, 10) + " " + good.substr(10),
      good.substr(0, 10) + "\n" + good.substr(10),
      "QUJDR",
      // Not one JSON object.
      Base64Url("not json"),
      Base64Url("null"),
      Base64Url("[]"),
      Base64Url(R"("2025-01-02T03:04:05Z")"),
      Base64Url(R"({"cutoff":"2025-01-02T03:04:05Z","after":"k"} x)"),
      Base64Url("{\"cutoff\":\"2025-01-02T03:04:05Z\",\"after\":\"\xff\"}"),
      // Cutoff absent, null, the zero instant or not an RFC 3339 string.
      Base64Url(R"({"after":"k"})"),
      Base64Url(R"({"cutoff":null,"after":"k"})"),
      Base64Url(R"({"cutoff":1735787045,"after":"k"})"),
      TokenJSON("0001-01-01T00:00:00Z", "k"),
      TokenJSON("0001-01-01T01:00:00+01:00", "k"),
      TokenJSON("2025-01-02 03:04:05Z", "k"),
      TokenJSON("2025-01-02T03:04:05", "k"),
      TokenJSON("2025-01-02T03:04:05.Z", "k"),
      TokenJSON("2025-01-02T03:04:05+0100", "k"),
      TokenJSON("2025-01-02T03:04:05+01", "k"),
      TokenJSON("2025-01-02T03:04:05+24:00", "k"),
      TokenJSON(" 2025-01-02T03:04:05Z", "k"),
      TokenJSON("2025-01-02T03:04:05Z ", "k"),
      TokenJSON("2025-1-02T03:04:05Z", "k"),
      TokenJSON("12025-01-02T03:04:05Z", "k"),
      TokenJSON("2025-02-30T03:04:05Z", "k"),
      TokenJSON("2025-13-02T03:04:05Z", "k"),
      TokenJSON("", "k"),
      // Key absent, null, blank or not a string.
      Base64Url(R"({"cutoff":"2025-01-02T03:04:05Z"})"),
      Base64Url(R"({"cutoff":"2025-01-02T03:04:05Z","after":null})"),
      TokenJSON("2025-01-02T03:04:05Z", ""),
      TokenJSON("2025-01-02T03:04:05Z", " \\t\u2028"),
      Base64Url(R"({"cutoff":"2025-01-02T03:04:05Z","after":5})"),
      Base64Url(R"({"cutoff":"2025-01-02T03:04:05Z","after":["k"]})"),
      // A NUL would cut the key short where the database reads it.
      TokenJSON("2025-01-02T03:04:05Z", "a\\u0000b"),
      // Judged by length and nesting before anything is built of it.
      TokenJSON("2025-01-02T03:04:05Z", std::string(kMaxPageTokenBytes, 'k')),
      Base64Url(absl::StrCat(R"({"cutoff":"2025-01-02T03:04:05Z","after":"k","x":)",
                             std::string(16, '['), std::string(16, ']'), "}")),
      Base64Url(absl::StrCat(R"({"cutoff":"2025-01-02T03:04:05Z","after":"k","x":)",
                             std::string(10000, '['))),
  };
  for (const std::string& text : cases) {
    absl::StatusOr<pageToken> token = decodePageToken(text, kNow);
    // A token accepted by mistake has an OK status and an empty message, so it fails both checks
    // without its value being touched.
    EXPECT_EQ(token.status().code(), absl::StatusCode::kInvalidArgument) << text;
    EXPECT_EQ(token.status().message(), "page token is invalid") << text;
  }
}

TEST(PageTokenTest, CutoffMayLieAtMostFiveMinutesAhead) {
  // The bound is inclusive: 12:05:00 passes and one nanosecond more does not. 12:10 at -12:00 is
  // written 00:10, earlier than kNow's clock, yet is refused; 12:04 at +14:00 is written as 02:04
  // the next day, yet passes. There is no lower bound, so 1970 is accepted.
  struct Case {
    Instant cutoff;
    bool accepted;
  } cases[] = {
      {{kNow + absl::Minutes(4), 0}, true},
      {{kNow + absl::Seconds(300), 0}, true},
      {{kNow + absl::Seconds(300) + absl::Nanoseconds(1), 0}, false},
      {{kNow + absl::Minutes(10), 0}, false},
      // The offset only changes how the instant is written.
      {{kNow + absl::Minutes(10), -12 * 3600}, false},
      {{kNow + absl::Minutes(4), 14 * 3600}, true},
      {{Utc(1970, 1, 1, 0, 0, 0), 0}, true},
  };
  for (const Case& c : cases) {
    absl::StatusOr<pageToken> token = decodePageToken(encodePageToken(c.cutoff, "k").value(), kNow);
    if (c.accepted) {
      EXPECT_TRUE(token.ok()) << FormatInstant(c.cutoff) << " " << token.status();
    } else {
      EXPECT_EQ(token.status().message(), "page token cutoff is invalid")
          << FormatInstant(c.cutoff);
    }
  }
}

}  // namespace
}  // namespace corvane::provider
