/*
 * Converts between lang::Time and limiter time points or bare nanosecond counts by carrying over
 * the span since the epoch.
 */
#include "framework/core/elastic/clock.h"

#include <chrono>

namespace framework::core::elastic {

rate::Limiter::Clock::time_point LimiterMoment(lang::Time t) {
  return rate::Limiter::Clock::time_point(
      std::chrono::duration_cast<rate::Limiter::Clock::duration>(t.time_since_epoch()));
}

int64_t ToNanos(lang::Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

lang::Time FromNanos(int64_t ns) {
  // The cast truncates toward zero should lang::Time tick coarser than nanoseconds.
  return lang::Time(std::chrono::duration_cast<lang::Time::duration>(std::chrono::nanoseconds(ns)));
}

}  // namespace framework::core::elastic
