// File: utf8.h
// Minimal UTF-8 decoding and encoding with Go's rules (an invalid or
// truncated sequence decodes as U+FFFD of width 1), and Go's unicode.IsSpace.
// Internal helpers of util's text functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "framework/core/lang/utf8.h"

namespace framework::core::util::internal {

struct Rune {
  char32_t value;
  size_t width;
};

// The code point starting at s[i] (i < s.size()).
Rune DecodeRune(std::string_view s, size_t i);
// The code point ending at s[end - 1] (end > 0).
Rune DecodeLastRune(std::string_view s, size_t end);
using framework::core::lang::AppendRune;
using framework::core::lang::IsSpace;

}  // namespace framework::core::util::internal
