// File: clock.h
// The clock of the search-engine client is the process clock (lang's
// clock.h): the time stamps of availability votes, the 60-second freshness
// of host checks, the hour after which a host is dead, the moments handed
// to the vote and throttle limiters, and the throttle's waits. Tests
// install their own clock, so minutes of votes pass in milliseconds.
//
//   lang::Time now = elastic::GetClock().Now();
//   limiter->AllowAt(elastic::LimiterMoment(now));
//
// GetClock may be called from any thread; SetClockForTest only while no
// other thread uses the clock.
#pragma once

#include "framework/core/lang/clock.h"
#include "framework/core/lang/duration.h"
#include "framework/core/rate/limiter.h"

namespace framework::core::elastic {

namespace lang = framework::core::lang;

using Clock = lang::Clock;
// The clock in force: the system clock unless a test replaced it.
using lang::GetClock;
// Replaces the clock for the whole process; null restores the system clock.
// The clock must outlive its use.
using lang::SetClockForTest;

// The limiter moment of a time on this clock: the same nanosecond count, so
// limiters see the clock's spacing exactly.
rate::Limiter::Clock::time_point LimiterMoment(lang::Time t);

// Nanoseconds of a time for atomic storage (0 is reserved for the zero time)
// and back.
int64_t ToNanos(lang::Time t);
lang::Time FromNanos(int64_t ns);

}  // namespace framework::core::elastic
