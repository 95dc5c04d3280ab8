// File: utf8.h
// UTF-8 with Go's rules: a code point that cannot be encoded (a surrogate or
// beyond U+10FFFF) is written as U+FFFD, and an invalid or truncated sequence
// decodes as U+FFFD of width 1.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace framework::core::lang {

// Go's utf8.AppendRune.
inline void AppendRune(std::string& dst, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    dst += static_cast<char>(r);
  } else if (r < 0x800) {
    dst += static_cast<char>(0xC0 | (r >> 6));
    dst += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    dst += static_cast<char>(0xE0 | (r >> 12));
    dst += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    dst += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    dst += static_cast<char>(0xF0 | (r >> 18));
    dst += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    dst += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    dst += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Go's utf8.DecodeRune: the code point at the start of `s` and its width
// (U+FFFD with width 1 for an empty, invalid or truncated sequence).
char32_t DecodeRune(std::string_view s, size_t& width);

// Width of the valid UTF-8 sequence that starts `s`; 0 when `s` is empty or
// starts with an invalid or truncated sequence.
inline size_t ValidRuneWidth(std::string_view s) {
  if (s.empty()) return 0;
  if (static_cast<unsigned char>(s[0]) < 0x80) return 1;
  size_t width = 1;
  DecodeRune(s, width);
  return width > 1 ? width : 0;
}

// Go's utf8.DecodeLastRune: the code point that ends `s` and its width
// (U+FFFD with width 1 when no valid sequence ends it).
char32_t DecodeLastRune(std::string_view s, size_t& width);

// Go's unicode.IsSpace.
bool IsSpace(char32_t r);

// Go's unicode.IsLetter (the C library's C.UTF-8 tables above ASCII).
bool IsLetter(char32_t r);

}  // namespace framework::core::lang
