#include "framework/core/util/time_format.h"

#include <chrono>

#include "framework/core/lang/panic.h"

namespace framework::core::util {

std::string FormatTime(lang::Time t, int utc_offset_seconds) {
  return lang::FormatTime(t, kTimeLayout, utc_offset_seconds);
}

std::string FormatTimeWithLocalTZ(lang::Time t) { return lang::FormatTime(t, kTimeLayout, lang::LocalUtcOffset(t)); }

lang::Time ParseTimeWithLocalTZ(std::string_view text) {
  lang::Result<lang::Time> wall = lang::ParseTime(kTimeLayout, text);  // the wall clock read as UTC
  if (!wall) throw lang::Panic(wall.error());
  // The zone's offset at the wall time read as UTC; when a transition lies
  // between that and the real moment, the offset at the real moment counts.
  const int first = lang::LocalUtcOffset(*wall);
  lang::Time t = *wall - std::chrono::seconds(first);
  const int second = lang::LocalUtcOffset(t);
  if (second != first) t = *wall - std::chrono::seconds(second);
  return t;
}

lang::Time FromUnixTimestamp(int64_t seconds) { return lang::Time(std::chrono::seconds(seconds)); }

lang::Duration GetDurationOrDefault(std::string_view text, lang::Duration def) {
  lang::Result<lang::Duration> d = lang::Duration::Parse(text);
  return d ? *d : def;
}

}  // namespace framework::core::util
