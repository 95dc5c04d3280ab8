// File: utf8.cpp
#include "framework/core/lang/utf8.h"

#include <locale.h>
#include <wctype.h>

namespace framework::core::lang {

// Reports failure through the result: each failed check returns U+FFFD while width is still 1, so
// a caller that advances by width always makes progress. Width grows only once the whole sequence
// has passed.
char32_t DecodeRune(std::string_view s, size_t& width) {
  width = 1;
  if (s.empty()) return 0xFFFD;
  const auto c0 = static_cast<unsigned char>(s[0]);
  if (c0 < 0x80) return c0;
  auto cont = [&](size_t i) { return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  auto at = [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i]) & 0x3F); };
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return 0xFFFD;
    width = 2;
    return (static_cast<char32_t>(c0 & 0x1F) << 6) | at(1);
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0xFFFD;
    const char32_t r = (static_cast<char32_t>(c0 & 0x0F) << 12) | (at(1) << 6) | at(2);
    // E0 80 AF would give 0x2F, which fits in one byte, so it is refused as overlong.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return 0xFFFD;
    width = 3;
    return r;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0xFFFD;
    const char32_t r = (static_cast<char32_t>(c0 & 0x07) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
    // F4 90 80 80 gives 0x110000, one past the last code point.
    if (r < 0x10000 || r > 0x10FFFF) return 0xFFFD;
    width = 4;
    return r;
  }
  return 0xFFFD;
}

char32_t DecodeLastRune(std::string_view s, size_t& width) {
  width = 1;
  if (s.empty()) return 0xFFFD;
  // Look back at most four bytes for a start byte whose sequence ends `s`.
  const size_t end = s.size();
  const size_t lim = end >= 4 ? end - 4 : 0;
  for (size_t start = end - 1;; --start) {
    auto b = static_cast<unsigned char>(s[start]);
    if ((b & 0xC0) != 0x80) {
      size_t w = 1;
      char32_t r = DecodeRune(s.substr(start), w);
      // For C3 A9 A9 the start byte C3 covers two of the three bytes, so the last byte stands
      // alone as an error.
      if (start + w != end) return 0xFFFD;
      width = w;
      return r;
    }
    // Tested before the decrement, because start is unsigned and would wrap below 0.
    if (start == lim) break;
  }
  return 0xFFFD;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool IsLetter(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  // The C locale's tables know ASCII only; C.UTF-8 knows every letter.
  static const locale_t tables = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  // Without the C.UTF-8 locale, no code point above ASCII counts as a letter.
  return tables != static_cast<locale_t>(0) && iswalpha_l(static_cast<wint_t>(r), tables) != 0;
}

}  // namespace framework::core::lang
