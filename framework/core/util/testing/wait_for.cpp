/*
 * Polls a condition against a steady-clock deadline, testing it before each look at the clock, so
 * even a zero limit tries it once.
 */
#include "framework/core/util/testing/wait_for.h"

#include <thread>

namespace framework::core::util::testing {

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace framework::core::util::testing
