// File: clock.h
// The clock of the pools: buffer access times and the idle clean-up read it.
// Tests replace it so that minutes of idleness pass instantly.
#pragma once

#include "framework/core/lang/duration.h"

namespace framework::lib::bytepool {

namespace lang = ::framework::core::lang;

using ClockFn = lang::Time (*)();

// The current time on the pools' clock (the system clock unless replaced).
lang::Time Now();
// Replaces the clock for the whole process; nullptr restores the system clock.
void SetClock(ClockFn clock);

}  // namespace framework::lib::bytepool
