// File: clock.h
// The process clock: what every package reads to decide by the time of day
// (expiry and ages, due and next times, backup names, activity stamps,
// votes) and what code that paces itself sleeps on: the queue consumers,
// log rotation, the cron engine and the task scheduler, the byte pools'
// idle clean-up, the key-value lock, caches, the static file cache and the
// search-engine client. Outside tests it is the system clock; a test
// installs its own (FakeClock) so that minutes pass at once.
//
//   lang::Time now = lang::Now();          // precise
//   lang::Time rough = lang::CoarseNow();  // CLOCK_REALTIME_COARSE, for hot paths
//   lang::Sleep(lang::Duration::Seconds(1));
//
//   lang::FakeClock clock(start);          // in a test: the time stands at `start` ...
//   clock.Advance(lang::Duration::Minutes(5));   // ... until moved; Sleep moves it
//
// Other waits (timed receives, condition variables, deadlines) run on the
// steady clock and are not affected by an installed clock.
//
// Reading the real clock takes no lock and no virtual call: one atomic load,
// then the system clock. All functions may be called from any thread.
#pragma once

#include <cstdint>

#include "framework/core/lang/duration.h"

namespace framework::core::lang {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() = 0;
  // Blocks the caller for d on this clock.
  virtual void Sleep(Duration d) = 0;
};

// The clock in force: the system clock unless a test installed one.
Clock& GetClock();
// GetClock().Now().
Time Now();
// The coarse current time: the kernel's CLOCK_REALTIME_COARSE, read on
// demand through the vDSO, at most one scheduler tick (a few milliseconds)
// behind Now(); an installed clock's Now().
Time CoarseNow();
// GetClock().Sleep(d).
void Sleep(Duration d);

// Installs clock for the whole process; null restores the system clock.
// Tests only: the clock must outlive every use.
void SetClockForTest(Clock* clock);

// A test clock: time stands still until Advance, Set or Sleep moves it. It
// installs itself for its lifetime; installing it while another clock is
// installed throws lang::Panic "BUG: a clock is already installed". Its
// time lives in the process, not in the object, so a thread that reads
// the clock just as a test ends never reads a destroyed object. Any thread
// may read and move it.
class FakeClock {
 public:
  explicit FakeClock(Time start);
  ~FakeClock();
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  Time Now() const;
  void Sleep(Duration d) { Advance(d); }
  void Set(Time t);
  void Advance(Duration d);
};

}  // namespace framework::core::lang
