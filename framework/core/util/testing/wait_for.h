// File: wait_for.h
// WaitFor polls a condition that another thread makes true, with a
// generous bound so a slow machine does not fail the test.
// Test-only: packages take this library through TEST_DEPS.
//
//   ASSERT_TRUE(testing::WaitFor([&] { return runs.load() >= 3; }));
#pragma once

#include <chrono>
#include <functional>

namespace framework::core::util::testing {

// Checks cond every 5 ms until it holds (true) or limit has passed (false).
bool WaitFor(const std::function<bool()>& cond,
             std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

}  // namespace framework::core::util::testing
