// File: test_fixture.h
// The fixture of the package's tests: a manual clock and a table of
// reachable hosts installed for each test, so no test waits for real time
// or touches the network. The registries are process-wide, so every test
// names its own clusters and hosts. Test-only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "framework/core/elastic/clock.h"
#include "framework/core/elastic/test_support.h"

namespace framework::core::elastic::testing {

class ElasticTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock.Set(Start());
    SetClockForTest(&clock);
    SetTCPTesterForTest(&net);
  }
  void TearDown() override {
    SetTCPTesterForTest(nullptr);
    SetClockForTest(nullptr);
  }
  // A name unique to this test: "<prefix>-<test name>".
  static std::string Unique(const std::string& prefix) {
    return prefix + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  // Second 0 of the manual clock: an ordinary moment, far from the zero time.
  static lang::Time Start() { return lang::Time() + std::chrono::hours(480000); }
  // One clock for the process, never destroyed: a task a test started may
  // still read it while the test ends.
  static ManualClock& ProcessClock() {
    static auto* c = new ManualClock(Start());
    return *c;
  }
  ManualClock& clock = ProcessClock();
  ReachableHosts net;
};

}  // namespace framework::core::elastic::testing
