// File: low_precision_clock.h
// The system's names for the coarse clock of hot paths, lang::CoarseNow():
// the kernel's CLOCK_REALTIME_COARSE, read on demand (through the vDSO,
// without a system call), at most one scheduler tick (a few milliseconds)
// behind the precise clock. No thread keeps it up to date. The HTTP
// server's write deadlines, connection times and log pacing, stats time
// stamps and per-request values read it.
//
//   lang::Time now = util::GetLowPrecisionCurrentTime();
//   lang::Duration age = util::Since(started);
//
// All functions may be called from any thread.
#pragma once

#include "framework/core/lang/duration.h"

namespace framework::core::util {

// The coarse current time.
lang::Time GetLowPrecisionCurrentTime();

// GetLowPrecisionCurrentTime() - t; may be negative by up to the clock's
// lag for a time just taken from the precise clock.
lang::Duration Since(lang::Time t);

// Nothing to start any more: the coarse clock is read on demand. Kept for
// the callers of the refresher's set-up.
void SetupTimeNowRefresh();

}  // namespace framework::core::util
