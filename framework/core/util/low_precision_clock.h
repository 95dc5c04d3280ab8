// File: low_precision_clock.h
// A clock for hot paths: one atomic word holding the current time, refreshed
// every 500 ms by one background thread, so reading it costs one atomic load.
// Its value is at most about 500 ms old.
//
//   lang::Time now = util::GetLowPrecisionCurrentTime();
//   lang::Duration age = util::Since(started);
//
// The refresher starts on the first read; StopTimeNowRefresh ends and joins it
// at shutdown. All functions may be called from any thread.
#pragma once

#include "framework/core/lang/duration.h"

namespace framework::core::util {

// The low-precision current time once the refresher has stored a value;
// before that (or after StopTimeNowRefresh) starts the refresher when needed
// and returns the precise current time.
lang::Time GetLowPrecisionCurrentTime();

// GetLowPrecisionCurrentTime() - t; may be negative by up to the refresh
// period for a time just taken from the precise clock.
lang::Duration Since(lang::Time t);

// Starts the refresher unless it runs already (starting it once even when
// many threads ask together).
void SetupTimeNowRefresh();

// Stops and joins the refresher, and clears the stored time so readers fall
// back to the precise clock. Idempotent; a later read starts it again.
void StopTimeNowRefresh();

}  // namespace framework::core::util
