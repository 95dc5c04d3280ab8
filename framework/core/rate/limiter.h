// File: limiter.h
// A token bucket: tokens refill at a fixed rate (possibly unlimited) into a
// bucket of fixed size that starts full. Allow() takes one token when one is
// there at that moment and answers whether it did; it never waits.
//
//   rate::Limiter lim(/*tokens_per_second=*/10, /*burst=*/10);
//   if (!lim.Allow()) return;  // skip this round
//
// All methods may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>

#include "framework/core/lang/duration.h"

namespace framework::core::rate {

class Limiter {
 public:
  using Clock = std::chrono::steady_clock;

  // A refill rate that admits every request.
  static constexpr double kInf = std::numeric_limits<double>::infinity();

  // `tokens_per_second` may be kInf (every check succeeds) or 0 (no refill:
  // only the initial `burst` tokens are ever handed out). A negative rate or
  // burst counts as 0.
  Limiter(double tokens_per_second, int64_t burst);

  // The rate of one token every `spacing`; a spacing of 0 or less is kInf.
  static double Every(lang::Duration spacing);

  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  // Takes one token if one is available now.
  bool Allow() { return AllowAt(Clock::now()); }
  // The same at the given moment, so callers and tests can supply their own
  // clock. Moments earlier than one already seen count as that one.
  bool AllowAt(Clock::time_point now) { return AllowNAt(now, 1); }
  // Takes n tokens at once if that many are available at the given moment;
  // n above the burst is always refused, n of 0 or less always granted.
  bool AllowNAt(Clock::time_point now, int64_t n);

  double Limit() const { return limit_; }
  int64_t Burst() const { return burst_; }

 private:
  // The bucket is kept as the moment it will be full again (`full_at_`):
  // a token is available while that moment is at most (burst - 1) token
  // spacings ahead of now, and taking one moves it one spacing later. Integer
  // nanoseconds keep long runs exact.
  const double limit_;
  const int64_t burst_;
  const int64_t spacing_ns_;  // 0: unlimited; -1: no refill
  std::mutex mu_;
  bool started_ = false;
  int64_t full_at_ns_ = 0;
  int64_t left_ = 0;  // tokens left when there is no refill
};

}  // namespace framework::core::rate
