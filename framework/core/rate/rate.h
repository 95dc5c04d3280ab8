// File: rate.h
// The process-wide registry of named rate limiters, two levels deep
// (category, then key), so any part of the system can throttle an action
// without owning a limiter:
//
//   if (!rate::GetRateLimiterPerSecond("queue", "disk_full_warning", 1)->Allow()) return;
//
// A limiter is created by the first call for its category and key and lives
// until the process ends; later calls return the same limiter and ignore their
// other arguments. Safe to call from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "framework/core/lang/duration.h"
#include "framework/core/rate/limiter.h"

namespace framework::core::rate {

// A limiter admitting `max_count` events per `interval`: one token every
// interval / max_count (integer nanoseconds), in a bucket of
// max(burst, max_count). A spacing of 0 or less (a negative count, a zero
// interval) admits everything. A max_count of 0 admits nothing.
Limiter* GetRateLimiter(std::string_view category, std::string_view key, int max_count, int burst,
                        lang::Duration interval);

// A limiter refilling `per_second` tokens each second into a bucket of the
// same size.
Limiter* GetRateLimiterPerSecond(std::string_view category, std::string_view key, int per_second);

}  // namespace framework::core::rate
