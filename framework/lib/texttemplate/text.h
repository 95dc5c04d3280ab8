// File: text.h
// Text helpers shared by the template functions of this package and by other
// template engines: Unicode character classes (the C.UTF-8 character
// tables), HTML escaping, replacing and splitting into code points. Case
// mapping is lang's, named here too for the template engines.
// Any thread may call these at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/strings.h"

namespace framework::lib::texttemplate {

// Go's strings.ToUpper / strings.ToLower (simple mappings; invalid UTF-8
// bytes pass unchanged).
using framework::core::lang::ToLower;
using framework::core::lang::ToUpper;

bool IsLetterRune(char32_t r);
bool IsDigitRune(char32_t r);
bool IsPrintRune(char32_t r);

// The five characters < > & ' " as &lt; &gt; &amp; &#39; &#34;; nothing else changes.
std::string EscapeHTML(std::string_view s);

// Go's strings.Replace: the first n non-overlapping `old` replaced by `with`
// (all of them when n < 0); an empty `old` matches before every code point
// and at the end.
std::string Replace(std::string_view s, std::string_view old, std::string_view with, int64_t n);

// The code points of `s` (an invalid byte is one of its own).
std::vector<std::string_view> Runes(std::string_view s);

}  // namespace framework::lib::texttemplate
