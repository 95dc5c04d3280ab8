// File: server_time.h
// The server's clocks: the precise one for read deadlines and request times,
// the coarse one (CLOCK_REALTIME_COARSE, a few milliseconds behind) for write
// deadlines, connection times and the pacing of log lines.
#pragma once

#include <time.h>

#include <chrono>

#include "framework/core/lang/duration.h"

namespace framework::lib::briskhttp::internal {

inline lang::Time serverNow() { return std::chrono::system_clock::now(); }

inline lang::Time coarseNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return lang::Time(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

inline lang::Time after(lang::Time t, lang::Duration d) { return t + std::chrono::nanoseconds(d.Nanoseconds()); }

}  // namespace framework::lib::briskhttp::internal
