#include "framework/core/util/low_precision_clock.h"

#include <time.h>

#include <chrono>

namespace framework::core::util {

lang::Time GetLowPrecisionCurrentTime() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return lang::Time(std::chrono::duration_cast<lang::Time::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                     std::chrono::nanoseconds(ts.tv_nsec)));
}

lang::Duration Since(lang::Time t) { return lang::Duration(GetLowPrecisionCurrentTime() - t); }

void SetupTimeNowRefresh() {}

}  // namespace framework::core::util
