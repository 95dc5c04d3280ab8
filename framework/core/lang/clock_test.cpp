#include "framework/core/lang/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "framework/core/lang/panic.h"
#include "framework/core/lang/real_clocks.h"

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

// A deadline given as a time of day is measured from the process clock, so a
// test clock years away still gives a steady moment the given distance ahead;
// far-off times saturate instead of wrapping to the other side of now.
TEST(Clock, SteadyAtMeasuresFromTheProcessClock) {
  using std::chrono::steady_clock;
  const Time start(std::chrono::hours(24 * 365 * 5));  // 1975, far from the wall clock
  FakeClock clock(start);
  const std::chrono::hours century(24 * 365 * 100);
  struct Case {
    const char* name;
    Time at;
    std::optional<std::chrono::seconds> low, high;  // bounds from the steady clock's now
  } cases[] = {
      {"ahead", start + std::chrono::seconds(30), std::chrono::seconds(29), std::chrono::seconds(31)},
      {"now", start, std::chrono::seconds(-1), std::chrono::seconds(1)},
      {"passed", start - std::chrono::seconds(30), std::chrono::seconds(-31), std::chrono::seconds(-29)},
      {"far future", Time::max(), century, std::nullopt},
      {"far past", Time::min(), std::nullopt, -century},
  };
  for (const Case& c : cases) {
    const auto now = steady_clock::now();
    const auto got = SteadyAt(c.at);
    if (c.low) {
      EXPECT_GE(got, now + *c.low) << c.name;
    }
    if (c.high) {
      EXPECT_LE(got, now + *c.high) << c.name;
    }
  }
  // The wall clock is the system's, whatever clock is installed.
  EXPECT_GT(WallNow(), start + std::chrono::hours(24 * 365 * 40));
}

}  // namespace
}  // namespace framework::core::lang
