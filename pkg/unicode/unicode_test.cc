#include "pkg/unicode/unicode.h"

#include <cstdint>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace corvane::unicode {
namespace {

using testing::ElementsAreArray;

// The encoding of a code point, written the plain way (it also writes
// surrogates, which the decoder must refuse).
std::string Encode(char32_t cp) {
  std::string out;
  auto add = [&out](unsigned v) { out.push_back(static_cast<char>(v)); };
  if (cp < 0x80) {
    add(cp);
  } else if (cp < 0x800) {
    add(0xC0 | cp >> 6), add(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    add(0xE0 | cp >> 12), add(0x80 | (cp >> 6 & 0x3F)), add(0x80 | (cp & 0x3F));
  } else {
    add(0xF0 | cp >> 18), add(0x80 | (cp >> 12 & 0x3F)), add(0x80 | (cp >> 6 & 0x3F)),
        add(0x80 | (cp & 0x3F));
  }
  return out;
}

TEST(DecodeTest, EveryScalarValueAndNoSurrogate) {
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    const std::string bytes = Encode(cp);
    const Decoded d = DecodeFirst(bytes + "x");
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      ASSERT_EQ(d.code_point, kInvalidByte) << std::hex << static_cast<uint32_t>(cp);
      ASSERT_EQ(d.size, 1u);
    } else {
      ASSERT_EQ(d.code_point, cp) << std::hex << static_cast<uint32_t>(cp);
      ASSERT_EQ(d.size, bytes.size()) << std::hex << static_cast<uint32_t>(cp);
    }
  }
}

TEST(DecodeTest, InvalidSequencesAreOneCharacterPerByte) {
  constexpr char32_t kX = kInvalidByte;
  const struct {
    std::string text;
    std::vector<char32_t> want;
  } cases[] = {
      {"", {}},
      {std::string("a\0b", 3), {'a', 0, 'b'}},
      {"\x80", {kX}},                                  // stray continuation byte
      {"\xC0\x80", {kX, kX}},                          // overlong NUL
      {"\xC1\xBF", {kX, kX}},                          // overlong U+007F
      {"\xE0\x9F\xBF", {kX, kX, kX}},                  // overlong U+07FF
      {"\xF0\x8F\xBF\xBF", {kX, kX, kX, kX}},          // overlong U+FFFF
      {"\xED\xA0\x80", {kX, kX, kX}},                  // surrogate U+D800
      {"\xF4\x90\x80\x80", {kX, kX, kX, kX}},          // U+110000
      {"\xF5\x80\x80\x80", {kX, kX, kX, kX}},          // lead byte beyond range
      {"\xF8\x88\x80\x80\x80", {kX, kX, kX, kX, kX}},  // five-byte form
      {"\xFF", {kX}},
      {"\xE2\x82", {kX, kX}},  // cut short at the end
      {"\xE2\x82"
       "a",
       {kX, kX, 'a'}},                     // cut short by an ASCII byte
      {"\xE2\xE2\x82\xAC", {kX, 0x20AC}},  // a lead byte restarts decoding
      {"\xC2\x85\x80", {0x85, kX}},
      {"\xEF\xBF\xBD", {0xFFFD}},  // U+FFFD itself is valid
      {"\xF4\x8F\xBF\xBF", {0x10FFFF}},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(Characters(c.text), ElementsAreArray(c.want)) << testing::PrintToString(c.text);
  }
}

// DecodeLast must agree with decoding from the front on every text made of
// bytes that matter to UTF-8, up to four bytes long.
TEST(DecodeTest, LastAgreesWithForwardDecoding) {
  constexpr unsigned char kBytes[] = {0x00, 0x41, 0x7F, 0x80, 0x85, 0x9F, 0xA0, 0xBF, 0xC0,
                                      0xC2, 0xDF, 0xE0, 0xE2, 0xED, 0xF0, 0xF4, 0xF5, 0xFF};
  constexpr size_t kBase = sizeof(kBytes);
  for (size_t length = 1; length <= 4; ++length) {
    size_t total = 1;
    for (size_t i = 0; i < length; ++i) total *= kBase;
    for (size_t k = 0; k < total; ++k) {
      std::string text;
      for (size_t i = 0, v = k; i < length; ++i, v /= kBase) text.push_back(kBytes[v % kBase]);
      std::vector<char32_t> all = Characters(text);
      Decoded last = DecodeLast(text);
      ASSERT_EQ(last.code_point, all.back()) << testing::PrintToString(text);
      ASSERT_EQ(last.size, last.code_point == kInvalidByte ? 1 : Encode(all.back()).size());
    }
  }
  EXPECT_EQ(DecodeLast("").size, 0u);
  EXPECT_EQ(DecodeFirst("").size, 0u);
}

TEST(PropertiesTest, WhiteSpaceAndControlAreTheUnicodeSets) {
  const std::vector<char32_t> white = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                       0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                       0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                       0x2029, 0x202F, 0x205F, 0x3000};
  std::vector<char32_t> found_white, found_control;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (IsWhiteSpace(c)) found_white.push_back(c);
    if (IsControl(c)) found_control.push_back(c);
  }
  EXPECT_THAT(found_white, ElementsAreArray(white));
  ASSERT_EQ(found_control.size(), 65u);
  EXPECT_EQ(found_control[31], 0x1Fu);
  EXPECT_EQ(found_control[32], 0x7Fu);
  EXPECT_EQ(found_control[64], 0x9Fu);
  EXPECT_FALSE(IsWhiteSpace(kInvalidByte));
  EXPECT_FALSE(IsControl(kInvalidByte));
}

TEST(TrimWhiteSpaceTest, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\u00A0\u3000 host \u2029\u0085", "host"},
      {"\u2000a b\u200A", "a b"},
      {"a\u3000b", "a\u3000b"},
      // Not White_Space: zero width space, Mongolian vowel separator (since
      // Unicode 6.3), byte order mark, NUL.
      {"\u200Bx\u200B", "\u200Bx\u200B"},
      {"\u180Ex\u180E", "\u180Ex\u180E"},
      {"\uFEFFx\uFEFF", "\uFEFFx\uFEFF"},
      {std::string("\0x\0", 3), std::string("\0x\0", 3)},
      // Invalid bytes are not white space, even when they hold the tail of
      // one's encoding.
      {"\x85 x \xA0", "\x85 x \xA0"},
      {"\xC2 x \xC2", "\xC2 x \xC2"},
      {" \xE2\x80 ", "\xE2\x80"},
      {"\xE2\xC2\x85", "\xE2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimWhiteSpace(c.in), c.want) << testing::PrintToString(c.in);
  }
  const std::string text = "  x  ";
  EXPECT_EQ(TrimWhiteSpace(text).data(), text.data() + 2);
}

TEST(ToValidUtf8Test, ReplacesInvalidBytesAndCutsOnWholeCharacters) {
  const std::string euro = "\xE2\x82\xAC", fffd = "\xEF\xBF\xBD";
  const struct {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"caf\xC3\xA9", 10, "caf\xC3\xA9"},
      {"caf\xC3\xA9", 4, "caf\xC3\xA9"},
      {"caf\xC3\xA9", 3, "caf"},
      // Latin-1 text, stray and overlong bytes: one U+FFFD each.
      {"caf\xE9", 10, "caf" + fffd},
      {"\x80x\xC0\xAF", 10, fffd + "x" + fffd + fffd},
      // A character cut short at the end counts a character per byte.
      {euro + euro.substr(0, 2), 10, euro + fffd + fffd},
      {euro + euro.substr(0, 2), 2, euro + fffd},
      {euro + euro.substr(0, 2), 1, euro},
      {"", 5, ""},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToValidUtf8(c.in, c.max), c.want) << testing::PrintToString(c.in) << " " << c.max;
  }
}

}  // namespace
}  // namespace corvane::unicode
