#include "pkg/unicode/unicode.h"

#include <algorithm>

namespace corvane::unicode {

Decoded DecodeFirst(absl::string_view text) {
  if (text.empty()) return {};
  const auto byte = [text](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  size_t size;
  char32_t cp, min;
  if ((lead & 0xE0) == 0xC0) {
    size = 2, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    size = 3, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    size = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    return {kInvalidByte, 1};
  }
  if (text.size() < size) return {kInvalidByte, 1};
  for (size_t i = 1; i < size; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {kInvalidByte, 1};
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  // Overlong forms, UTF-16 surrogates and values beyond Unicode's range.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return {kInvalidByte, 1};
  }
  return {cp, size};
}

Decoded DecodeLast(absl::string_view text) {
  if (text.empty()) return {};
  // A valid sequence starts with a byte that is never a continuation byte,
  // so at most one of these lengths decodes to exactly the end of the text,
  // and forward decoding reaches its start as well.
  for (size_t size = 1; size <= 4 && size <= text.size(); ++size) {
    Decoded d = DecodeFirst(text.substr(text.size() - size));
    if (d.size == size && d.code_point != kInvalidByte) return d;
  }
  return {kInvalidByte, 1};
}

std::vector<char32_t> Characters(absl::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  while (!text.empty()) {
    Decoded d = DecodeFirst(text);
    out.push_back(d.code_point);
    text.remove_prefix(d.size);
  }
  return out;
}

std::string ToValidUtf8(absl::string_view text, size_t max_characters) {
  // Sized first, so that the result takes exactly its length: callers
  // count what their strings hold.
  constexpr size_t kReplacementSize = sizeof(kReplacementCharacter) - 1;
  size_t size = 0;
  absl::string_view rest = text;
  for (size_t n = 0; n < max_characters && !rest.empty(); ++n) {
    Decoded d = DecodeFirst(rest);
    size += d.code_point == kInvalidByte ? kReplacementSize : d.size;
    rest.remove_prefix(d.size);
  }
  std::string out(size, '\0');
  char* at = out.data();
  for (rest = text; at < out.data() + size;) {
    Decoded d = DecodeFirst(rest);
    if (d.code_point == kInvalidByte) {
      at = std::copy_n(kReplacementCharacter, kReplacementSize, at);
    } else {
      at = std::copy_n(rest.data(), d.size, at);
    }
    rest.remove_prefix(d.size);
  }
  return out;
}

bool IsWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool IsControl(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

absl::string_view TrimWhiteSpace(absl::string_view text) {
  for (Decoded d; (d = DecodeFirst(text)).size > 0 && IsWhiteSpace(d.code_point);) {
    text.remove_prefix(d.size);
  }
  for (Decoded d; (d = DecodeLast(text)).size > 0 && IsWhiteSpace(d.code_point);) {
    text.remove_suffix(d.size);
  }
  return text;
}

}  // namespace corvane::unicode
