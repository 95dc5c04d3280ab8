#include "framework/core/util/utf8.h"

namespace framework::core::util::internal {

Rune DecodeRune(std::string_view s, size_t i) {
  size_t width = 1;
  char32_t r = lang::DecodeRune(s.substr(i), width);
  return {r, width};
}

Rune DecodeLastRune(std::string_view s, size_t end) {
  // Look back at most four bytes for a start byte whose sequence ends at `end`.
  size_t lim = end >= 4 ? end - 4 : 0;
  for (size_t start = end - 1;; --start) {
    auto b = static_cast<unsigned char>(s[start]);
    if ((b & 0xC0) != 0x80) {
      Rune r = DecodeRune(s, start);
      if (start + r.width == end) return r;
      return {0xFFFD, 1};
    }
    if (start == lim) break;
  }
  return {0xFFFD, 1};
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

}  // namespace framework::core::util::internal
