#include "framework/core/util/low_precision_clock.h"

#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <thread>

namespace framework::core::util {
namespace {

using std::chrono::milliseconds;

// The coarse clock's lag: its resolution as the kernel reports it.
std::chrono::nanoseconds CoarseResolution() {
  timespec ts{};
  clock_getres(CLOCK_REALTIME_COARSE, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

TEST(LowPrecisionClockTest, NeverAheadAndAtMostOneTickBehindThePreciseClock) {
  const auto lag = CoarseResolution();
  for (int i = 0; i < 20; ++i) {
    const lang::Time low = GetLowPrecisionCurrentTime();
    const auto after = std::chrono::system_clock::now();
    EXPECT_LE(low, after) << i;
    // A tick plus room for a loaded machine between the two reads.
    EXPECT_LT(after - low, lag + milliseconds(200)) << i;
    std::this_thread::sleep_for(milliseconds(3));
  }
  // Since of a time just taken from the precise clock may be negative, by at
  // most about one tick.
  const lang::Duration since = Since(std::chrono::system_clock::now());
  EXPECT_LE(since, lang::Duration(0));
  EXPECT_GT(since, lang::Duration(0) - lang::Duration(lag) - lang::Duration::Milliseconds(200));
}

TEST(LowPrecisionClockTest, MovesOnWithoutAnyThread) {
  SetupTimeNowRefresh();  // starts nothing
  const lang::Time a = GetLowPrecisionCurrentTime();
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_GT(GetLowPrecisionCurrentTime(), a);
  EXPECT_GE(Since(a), lang::Duration::Milliseconds(40));
}

}  // namespace
}  // namespace framework::core::util
