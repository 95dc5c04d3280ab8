// File: time_format.h
// Times in the one layout "2006-01-02 15:04:05" (UTC or local time), Unix
// timestamps, and durations with a fallback.
//
//   util::FormatTimeWithLocalTZ(now);                  // "2024-05-01 14:03:09"
//   util::GetDurationOrDefault(text, lang::Duration::Seconds(10));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/core/lang/duration.h"

namespace framework::core::util {

// The layout of FormatTime and its siblings.
inline constexpr std::string_view kTimeLayout = "2006-01-02 15:04:05";

// `t` as "YYYY-MM-DD hh:mm:ss" in the zone it is shown in: a lang::Time holds
// no zone of its own, so that is UTC unless an offset (seconds east of UTC)
// is given.
std::string FormatTime(lang::Time t, int utc_offset_seconds = 0);

// `t` converted to the machine's local time zone, in the same layout.
std::string FormatTimeWithLocalTZ(lang::Time t);

// Reads text in the same layout as a time of the local zone. Throws
// lang::Panic with the parse error when the text does not match.
lang::Time ParseTimeWithLocalTZ(std::string_view text);

// The time `seconds` after the Unix epoch.
lang::Time FromUnixTimestamp(int64_t seconds);

// The duration written in `text` (Go's form: "30s", "1.5h", "2h45m", "0"), or
// `def` when the text is not a valid duration (the empty text included).
lang::Duration GetDurationOrDefault(std::string_view text, lang::Duration def);

}  // namespace framework::core::util
