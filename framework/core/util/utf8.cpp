/*
 * Cuts the text at the given index and packs lang's decoded code point with its out-parameter
 * width into one Rune.
 */
#include "framework/core/util/utf8.h"

namespace framework::core::util::internal {

Rune DecodeRune(std::string_view s, size_t i) {
  size_t width = 1;
  char32_t r = lang::DecodeRune(s.substr(i), width);
  return {r, width};
}

Rune DecodeLastRune(std::string_view s, size_t end) {
  size_t width = 1;
  char32_t r = lang::DecodeLastRune(s.substr(0, end), width);
  return {r, width};
}

}  // namespace framework::core::util::internal
