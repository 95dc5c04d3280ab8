#include "framework/core/util/low_precision_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace framework::core::util {
namespace {

using std::chrono::milliseconds;

// Waits until two reads in a row agree, which only the refreshed value does.
bool WaitForRefresher() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    const lang::Time a = GetLowPrecisionCurrentTime();
    const lang::Time b = GetLowPrecisionCurrentTime();
    if (a == b) return true;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return false;
}

TEST(LowPrecisionClockTest, FirstReadIsPreciseThenAtMostAPeriodBehind) {
  StopTimeNowRefresh();
  const auto before = std::chrono::system_clock::now();
  const lang::Time first = GetLowPrecisionCurrentTime();
  const auto after = std::chrono::system_clock::now();
  EXPECT_GE(first, before);
  EXPECT_LE(first, after);

  ASSERT_TRUE(WaitForRefresher());
  for (int i = 0; i < 6; ++i) {
    const auto precise = std::chrono::system_clock::now();
    const lang::Time low = GetLowPrecisionCurrentTime();
    EXPECT_LE(low, precise) << i;
    // 500 ms period plus generous room for a loaded machine.
    EXPECT_LT(precise - low, milliseconds(1500)) << i;
    std::this_thread::sleep_for(milliseconds(200));
  }
  // Since of a time just taken from the precise clock may be negative, by at
  // most about one period.
  const lang::Duration since = Since(std::chrono::system_clock::now());
  EXPECT_LE(since, lang::Duration(0));
  EXPECT_GT(since, lang::Duration::Milliseconds(-1500));
}

TEST(LowPrecisionClockTest, ValueMovesWithTheRefresher) {
  ASSERT_TRUE(WaitForRefresher());
  const lang::Time a = GetLowPrecisionCurrentTime();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (GetLowPrecisionCurrentTime() == a && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_GT(GetLowPrecisionCurrentTime(), a);
}

TEST(LowPrecisionClockTest, StopJoinsAndReadsFallBackToThePreciseClock) {
  ASSERT_TRUE(WaitForRefresher());
  StopTimeNowRefresh();
  StopTimeNowRefresh();  // idempotent
  const auto before = std::chrono::system_clock::now();
  const lang::Time t = GetLowPrecisionCurrentTime();  // restarts it
  EXPECT_GE(t, before);
  ASSERT_TRUE(WaitForRefresher());
}

TEST(LowPrecisionClockTest, ManyFirstReadersAndStopsTogether) {
  StopTimeNowRefresh();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < 200; ++i) {
          GetLowPrecisionCurrentTime();
          Since(std::chrono::system_clock::now());
          if (t == 0 && i % 50 == 0) StopTimeNowRefresh();
        }
      });
    }
  }
  GetLowPrecisionCurrentTime();
  EXPECT_TRUE(WaitForRefresher());
}

}  // namespace
}  // namespace framework::core::util
