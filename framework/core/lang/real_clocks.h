// File: real_clocks.h
// The two real clocks behind the process clock (clock.h), for the few places
// that must not read a test's clock:
//
//   lang::Time stamp = lang::WallNow();       // a log line's time
//   conn.deadline = lang::SteadyAt(t);        // a time of day, held on the steady clock
//
// WallNow is the system clock itself: for stamps that leave the process and
// are compared with other clocks (log lines, request signatures), never for
// decisions, which read lang::Now(). SteadyAt turns a deadline given as a
// time of day (a connection's, as Go's net.Conn takes one) into a steady
// moment once, so that it is then checked on the steady clock and a step of
// the wall clock neither stretches nor cuts it. Both are defined beside the
// process clock and may be called from any thread.
#pragma once

#include <chrono>

#include "framework/core/lang/duration.h"

namespace framework::core::lang {

// The system's wall clock, whatever clock is installed.
Time WallNow();

// The steady-clock moment at which the process clock reads t: the steady
// clock's now plus (t - Now()), saturating. A t already passed gives a moment
// already passed.
std::chrono::steady_clock::time_point SteadyAt(Time t);

}  // namespace framework::core::lang
