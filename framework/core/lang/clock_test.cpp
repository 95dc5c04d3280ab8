#include "framework/core/lang/clock.h"

#include <gtest/gtest.h>

#include <chrono>

#include "framework/core/lang/panic.h"

namespace framework::core::lang {
namespace {

TEST(Clock, RealClocksAgreeWithTheSystemClock) {
  const auto before = std::chrono::system_clock::now();
  const Time precise = Now();
  const Time coarse = CoarseNow();
  const auto after = std::chrono::system_clock::now();
  EXPECT_GE(precise, before);
  EXPECT_LE(precise, after);
  EXPECT_LE(coarse, after);
  EXPECT_LT(after - coarse, std::chrono::milliseconds(500)) << "a tick behind, not more";
}

TEST(Clock, FakeClockStandsStillUntilMovedAndOnlyOneAtATime) {
  const Time start(std::chrono::seconds(1'700'000'000));
  {
    FakeClock clock(start);
    EXPECT_EQ(Now(), start);
    EXPECT_EQ(CoarseNow(), start);
    clock.Advance(Duration::Minutes(5));
    EXPECT_EQ(Now(), start + std::chrono::minutes(5));
    Sleep(Duration::Hours(1));
    EXPECT_EQ(Now(), start + std::chrono::minutes(65)) << "sleeping on the fake clock moves it";
    clock.Set(start);
    EXPECT_EQ(clock.Now(), start);
    try {
      FakeClock second(start + std::chrono::hours(1));
      FAIL() << "a second fake clock was installed";
    } catch (const Panic& p) {
      EXPECT_EQ(p.Text(), "BUG: a clock is already installed");
    }
    EXPECT_EQ(Now(), start) << "the failed second clock left the first alone";
  }
  EXPECT_GT(Now(), start + std::chrono::hours(24 * 365)) << "the system clock is back";
}

}  // namespace
}  // namespace framework::core::lang
