// UTF-8 text read as Unicode characters, the one decoder of the project:
// quoting in error messages, the manifest's text rules and the trimming of
// settings all see the same characters.
//
// A byte that does not start a valid UTF-8 sequence (a stray continuation
// byte, an overlong form, a surrogate, a value above U+10FFFF, a sequence cut
// short) is a character of its own, kInvalidByte, one byte long; decoding
// resumes at the next byte. Nothing here fails and nothing allocates except
// Characters and ToValidUtf8.
//
// The character properties follow the Unicode Character Database and are
// written out here rather than taken from ICU: the project needs two small
// sets that have not changed since Unicode 6.3, not ICU's tables and data.
//
// Every function is a pure function and thread-safe.
#ifndef CORVANE_PKG_UNICODE_UNICODE_H_
#define CORVANE_PKG_UNICODE_UNICODE_H_

#include <cstddef>
#include <string>
#include <vector>

#include "absl/strings/string_view.h"

namespace corvane::unicode {

// Stands for a byte outside valid UTF-8. It is no code point, so it never
// equals a character that was really in the text (U+FFFD included).
inline constexpr char32_t kInvalidByte = 0xFFFFFFFF;

// One character and the number of bytes it takes in the text.
struct Decoded {
  char32_t code_point = kInvalidByte;
  size_t size = 0;  // 1 to 4; 0 only for empty text
};

// The first and the last character of `text`. Either is {kInvalidByte, 0}
// for empty text. DecodeLast gives the same character as decoding the whole
// text from the front and taking the last one.
Decoded DecodeFirst(absl::string_view text);
Decoded DecodeLast(absl::string_view text);

// The characters of `text` in order.
std::vector<char32_t> Characters(absl::string_view text);

// The White_Space property: U+0009-U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsWhiteSpace(char32_t c);

// General category Cc: U+0000-U+001F and U+007F-U+009F.
bool IsControl(char32_t c);

// Replaces each byte outside valid UTF-8 in a text that should be UTF-8.
inline constexpr char kReplacementCharacter[] = "\xEF\xBF\xBD";  // U+FFFD

// The first `max_characters` characters of `text` as valid UTF-8: each byte
// that is kInvalidByte becomes U+FFFD, so a character cut short at the end
// of `text` gives one U+FFFD per byte, never a partial sequence.
std::string ToValidUtf8(absl::string_view text, size_t max_characters);

// `text` without its leading and trailing White_Space characters; a view of
// `text`. Invalid bytes are not white space.
absl::string_view TrimWhiteSpace(absl::string_view text);

}  // namespace corvane::unicode

#endif  // CORVANE_PKG_UNICODE_UNICODE_H_
