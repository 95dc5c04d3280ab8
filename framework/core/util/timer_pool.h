// File: timer_pool.h
// One-shot timers for timed waits, pooled so that waits in loops allocate no
// timer each time.
//
//   auto timer = util::AcquireTimer(lang::Duration::Seconds(5));
//   while (!ready() && !timer->Fired()) cv.wait_until(lock, timer->Deadline());
//   util::ReleaseTimer(std::move(timer));
//
// A Timer may be waited on and stopped from different threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "framework/core/lang/duration.h"

namespace framework::core::util {

// Fires once, `d` after it was (re)armed, unless stopped first.
class Timer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Timer(lang::Duration d) { Reset(d); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Arms the timer to fire `d` from now, whatever its state; a past expiry is
  // forgotten.
  void Reset(lang::Duration d);
  // Disarms it; true when it was armed and had not fired yet.
  bool Stop();
  // Whether it is armed and its time has come.
  bool Fired() const;
  // The moment it fires (meaningful while armed).
  Clock::time_point Deadline() const;
  // Blocks until it fires (true) or is stopped (false; at once when it is
  // not armed).
  bool Wait();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Clock::time_point deadline_{};
  bool armed_ = false;
};

// A timer armed to fire after `d`: an idle pooled one or a new one.
std::unique_ptr<Timer> AcquireTimer(lang::Duration d);

// Stops the timer (discarding an expiry that already happened) and returns it
// to the pool.
void ReleaseTimer(std::unique_ptr<Timer> timer);

}  // namespace framework::core::util
