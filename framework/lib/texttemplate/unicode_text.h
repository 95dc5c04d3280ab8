// File: unicode_text.h
// Unicode case mapping and character classes (simple one-to-one mappings of
// the C.UTF-8 character tables), for the template functions of this package
// and of other template engines. Invalid UTF-8 bytes pass unchanged. Any
// thread may call these at once.
#pragma once

#include <string>
#include <string_view>

namespace framework::lib::texttemplate {

char32_t UpperRune(char32_t r);
char32_t LowerRune(char32_t r);
bool IsLetterRune(char32_t r);
bool IsDigitRune(char32_t r);
bool IsPrintRune(char32_t r);

// Go's strings.ToUpper / strings.ToLower (simple mappings).
std::string ToUpper(std::string_view s);
std::string ToLower(std::string_view s);

}  // namespace framework::lib::texttemplate
