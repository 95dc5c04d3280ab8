// File: clock.h
// The process clock: what every package reads to decide by the time of day
// (expiry and ages, due and next times, backup names, activity stamps): the
// queue consumers, log rotation, the cron engine and the task scheduler,
// the byte pools' idle clean-up, the key-value lock, caches and the static
// file cache. Tests stand it still with a FakeClock so that minutes pass at
// once; outside tests it is the system clock.
//
//   lang::Time now = lang::Now();        // precise
//   lang::Time rough = lang::CoarseNow();  // CLOCK_REALTIME_COARSE, for hot paths
//
//   lang::FakeClock clock(start);        // in a test: both read `start` ...
//   clock.Advance(lang::Duration::Minutes(5));   // ... until moved
//
// Waits themselves (timed receives, condition variables, deadlines) run on
// the steady clock and are not affected by a FakeClock.
//
// Reading the real clock takes no lock: one relaxed atomic load, then the
// system clock. All functions may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "framework/core/lang/duration.h"

namespace framework::core::lang {

// The current time: the system clock, or the installed FakeClock's time.
Time Now();
// The coarse current time: the kernel's CLOCK_REALTIME_COARSE, read on
// demand through the vDSO, at most one scheduler tick (a few milliseconds)
// behind Now(); the installed FakeClock's time when there is one.
Time CoarseNow();

// Stands the process clock still at the time it is given, for as long as it
// lives; only Set and Advance move it. One at a time: installing a second
// while one is installed throws lang::Panic "BUG: a fake clock is already
// installed". Set and Advance may be called from any thread.
class FakeClock {
 public:
  explicit FakeClock(Time start);
  ~FakeClock();
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  Time Now() const;
  void Set(Time t);
  void Advance(Duration d);
};

}  // namespace framework::core::lang
