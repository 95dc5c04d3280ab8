// File: time_parse_internal.h
// The pieces of Go's time.Parse that readers of one fixed date layout reuse
// (the HTTP date reader), so that their matching and their error texts are
// the layout parser's own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "framework/core/lang/error.h"

namespace framework::core::lang::internal {

// The quoting of Go's time package: non-ASCII and control bytes as \xHH.
std::string TimeQuote(std::string_view s);

// Go's time.ParseError text: "parsing time "value" as "layout": cannot
// parse "value_elem" as "layout_elem"", or "parsing time "value"" followed
// by message when message is not empty.
error ParseError(std::string_view layout, std::string_view value, std::string_view layout_elem,
                 std::string_view value_elem, std::string_view message);

inline bool IsDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Go's skip: consumes the literal layout text prefix from value, where a
// blank matches any run of blanks; false when the value does not match.
bool Skip(std::string_view& value, std::string_view prefix);

// Go's getnum: one or two digits (exactly two when fixed) from s.
bool GetNum(std::string_view& s, bool fixed, int& out);

// Go's lookup: the first of names that value begins with, ASCII case
// ignored; consumes it and stores its index.
bool Lookup(const char* const* names, int count, std::string_view& value, int& index);

}  // namespace framework::core::lang::internal
