// File: duration.h
// Go's time.Duration: signed nanoseconds with Go's text forms ("1m30s",
// "1.5s", "300ms", "0s"), and the time point type used across the system.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/core/lang/error.h"

namespace framework::core::lang {

// Wall-clock time points (nanosecond resolution on Linux).
using Time = std::chrono::system_clock::time_point;

class Duration {
 public:
  constexpr Duration() noexcept = default;
  constexpr explicit Duration(int64_t nanoseconds) noexcept : ns_(nanoseconds) {}
  template <class Rep, class Period>
  constexpr Duration(std::chrono::duration<Rep, Period> d) noexcept  // NOLINT: implicit by design
      : ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}

  static constexpr Duration Nanoseconds(int64_t n) { return Duration(n); }
  static constexpr Duration Microseconds(int64_t n) { return Duration(n * 1000); }
  static constexpr Duration Milliseconds(int64_t n) { return Duration(n * 1000000); }
  static constexpr Duration Seconds(int64_t n) { return Duration(n * 1000000000); }
  static constexpr Duration Minutes(int64_t n) { return Seconds(n * 60); }
  static constexpr Duration Hours(int64_t n) { return Seconds(n * 3600); }

  // Go's time.ParseDuration: "300ms", "-1.5h", "2h45m", units ns us µs ms s m h.
  // Errors read as Go's: `time: invalid duration "x"`, `time: missing unit in duration "1"`,
  // `time: unknown unit "d" in duration "1d"`.
  static Result<Duration> Parse(std::string_view text);

  constexpr int64_t Nanoseconds() const noexcept { return ns_; }
  constexpr int64_t Milliseconds() const noexcept { return ns_ / 1000000; }
  constexpr double Seconds() const noexcept { return static_cast<double>(ns_) / 1e9; }
  constexpr std::chrono::nanoseconds ToChrono() const noexcept { return std::chrono::nanoseconds(ns_); }
  // Go's Duration.String(): "1h2m3.5s", "1.5ms", "0s".
  std::string String() const;

  friend constexpr auto operator<=>(Duration, Duration) noexcept = default;
  friend constexpr Duration operator+(Duration a, Duration b) noexcept { return Duration(a.ns_ + b.ns_); }
  friend constexpr Duration operator-(Duration a, Duration b) noexcept { return Duration(a.ns_ - b.ns_); }
  friend constexpr Duration operator*(Duration a, int64_t k) noexcept { return Duration(a.ns_ * k); }

 private:
  int64_t ns_ = 0;
};

// Go's time.Time.Format / time.Parse layouts (reference time
// "Mon Jan 2 15:04:05 MST 2006"). `utc_offset_seconds` is the zone offset the
// time is shown in; `zone_name` its abbreviation ("UTC" when empty and offset 0).
std::string FormatTime(Time t, std::string_view layout, int utc_offset_seconds = 0,
                       std::string_view zone_name = {});
// Go's time.Parse: a time without zone information is UTC; a zone offset in
// the text is applied. Errors read as Go's ("parsing time \"x\" as \"layout\":
// cannot parse \"x\" as \"2006\"", ": month out of range", ...).
Result<Time> ParseTime(std::string_view layout, std::string_view text);
// The offset east of UTC (seconds) of the machine's local zone at `t`, and
// its abbreviation in `zone_name` when given (for FormatTime in local time).
int LocalUtcOffset(Time t, std::string* zone_name = nullptr);

// Common layouts.
inline constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";
inline constexpr std::string_view kRFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";

}  // namespace framework::core::lang
