// File: server_time.h
// The server's clocks: the precise one for read deadlines and request times,
// the coarse one (util::GetLowPrecisionCurrentTime, a few milliseconds
// behind) for write deadlines, connection times and the pacing of log lines.
#pragma once

#include <chrono>

#include "framework/core/lang/clock.h"
#include "framework/core/lang/duration.h"
#include "framework/core/util/low_precision_clock.h"

namespace framework::lib::briskhttp::internal {

inline lang::Time serverNow() { return lang::Now(); }

inline lang::Time coarseNow() { return core::util::GetLowPrecisionCurrentTime(); }

inline lang::Time after(lang::Time t, lang::Duration d) { return t + std::chrono::nanoseconds(d.Nanoseconds()); }

}  // namespace framework::lib::briskhttp::internal
