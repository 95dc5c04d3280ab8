/*
 * Grants or refuses token requests by arithmetic on a single moment, the one at which the bucket
 * is full again, or on a plain counter when there is no refill. No thread or timer adds tokens.
 */
#include "framework/core/rate/limiter.h"

#include <algorithm>
#include <cmath>

namespace framework::core::rate {
namespace {

int64_t SpacingNanos(double tokens_per_second) {
  if (tokens_per_second <= 0) return -1;
  if (tokens_per_second == Limiter::kInf) return 0;
  return std::llround(1e9 / tokens_per_second);  // rounds to 0 (unlimited) above 2e9 a second
}

}  // namespace

Limiter::Limiter(double tokens_per_second, int64_t burst)
    : limit_(std::max(tokens_per_second, 0.0)),
      burst_(std::max<int64_t>(burst, 0)),
      spacing_ns_(SpacingNanos(tokens_per_second)),
      left_(burst_) {}

double Limiter::Every(lang::Duration spacing) {
  if (spacing.Nanoseconds() <= 0) return kInf;
  return 1e9 / static_cast<double>(spacing.Nanoseconds());
}

bool Limiter::AllowNAt(Clock::time_point now, int64_t n) {
  if (n <= 0 || spacing_ns_ == 0) return true;
  std::lock_guard lock(mu_);
  if (n > burst_) return false;
  if (spacing_ns_ < 0) {
    if (left_ < n) return false;
    left_ -= n;
    return true;
  }
  const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  if (!started_) {
    started_ = true;
    full_at_ns_ = now_ns;
  }
  const int64_t full_at = std::max(full_at_ns_, now_ns);
  // At 10 a second and a burst of 10, one token may be taken while full_at is at most 9 * 1e8 ns
  // ahead. The product is taken in 128 bits because burst and spacing together can exceed 64.
  const __int128 allowed_ahead = static_cast<__int128>(burst_ - n) * spacing_ns_;
  if (static_cast<__int128>(full_at) - now_ns > allowed_ahead) return false;
  full_at_ns_ = static_cast<int64_t>(full_at + static_cast<__int128>(n) * spacing_ns_);
  return true;
}

}  // namespace framework::core::rate
