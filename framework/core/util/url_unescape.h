// File: url_unescape.h
// Percent-decoding of URL parts (Go's url.QueryUnescape and
// url.PathUnescape): all-or-nothing (a malformed escape fails the whole
// text, so callers decide what to do with the text as it came), with or
// without "+" meaning a blank.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace framework::core::util {

// A query component: "%XX" escapes decoded and "+" read as a blank.
std::optional<std::string> QueryUnescape(std::string_view s);
// A path segment: "%XX" escapes decoded; "+" stays a plus sign.
std::optional<std::string> PathUnescape(std::string_view s);

}  // namespace framework::core::util
