/*
 * Holds one replaceable clock function for the whole process, in an atomic pointer so that it can
 * be swapped while other threads read the time.
 */
#include "framework/lib/bytepool/clock.h"

#include <atomic>
#include <chrono>

namespace framework::lib::bytepool {
namespace {

lang::Time SystemNow() { return std::chrono::system_clock::now(); }

// A function-local static is ready even when first used during static initialisation.
std::atomic<ClockFn>& ClockWord() {
  static std::atomic<ClockFn> clock{&SystemNow};
  return clock;
}

}  // namespace

lang::Time Now() { return ClockWord().load(std::memory_order_relaxed)(); }

void SetClock(ClockFn clock) { ClockWord().store(clock ? clock : &SystemNow, std::memory_order_relaxed); }

}  // namespace framework::lib::bytepool
