// File: numbers.h
// Number helpers: decimal texts and parsing with Go's strconv error texts
// (`strconv.ParseInt: parsing "x": invalid syntax`), defaults, and the
// comparison of version texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/core/lang/error.h"

namespace framework::core::util {

namespace lang = framework::core::lang;

std::string IntToString(int64_t v);
// Base 10 with an optional sign, no blanks; the parser's error otherwise.
lang::Result<int64_t> ToInt64(std::string_view text);
// When the text has a "." after its first byte, the part before the first
// "." is parsed (so "12.7" is 12 and "-3.9" is -3), otherwise the whole text.
lang::Result<int64_t> ToInt(std::string_view text);
// True for a non-empty text of ASCII digits only.
bool AllDigits(std::string_view s);
// The value when greater than 0, else the default.
int64_t GetIntOrDefault(int64_t v, int64_t def);
// The default when the value is 0 or less, else the value.
double GetFloat64OrDefault(double v, double def);

// Compares two version texts, giving -1, 0 or 1: an optional leading "v",
// dot-separated numeric segments (a missing one counts as 0), an optional
// pre-release after "-" (lower than the same version without one) and build
// metadata after "+" (ignored). A text that does not parse gives the error
// "Malformed version: <text>".
lang::Result<int> VersionCompare(std::string_view a, std::string_view b);

}  // namespace framework::core::util
