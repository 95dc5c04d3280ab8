/*
 * Forwards to lang::CoarseNow(), so Since measures age on the coarse clock, and the refresh set-up
 * does nothing.
 */
#include "framework/core/util/low_precision_clock.h"

#include "framework/core/lang/clock.h"

namespace framework::core::util {

lang::Time GetLowPrecisionCurrentTime() { return lang::CoarseNow(); }

lang::Duration Since(lang::Time t) { return lang::Duration(GetLowPrecisionCurrentTime() - t); }

void SetupTimeNowRefresh() {}

}  // namespace framework::core::util
