/*
 * Drives the token bucket mostly with moments supplied by the test, so the expected counts are
 * exact and nothing waits. Covered are the steady rate, the cap on saved tokens, time running
 * backwards, requests for several tokens, the special rates and callers on several threads. Only
 * the unlimited limiter and the threaded test use the real clock.
 */
#include "framework/core/rate/limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace framework::core::rate {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(LimiterTest, AdmitsConfiguredRateOnInjectedClock) {
  struct Row {
    std::string name;
    double per_second;
    int64_t burst;
    seconds span;
    int want;  // admitted when asking every millisecond over the span
  } rows[] = {
      {"10/s burst 10 over 2s", 10, 10, seconds(2), 10 + 20},
      {"1/s burst 1 over 5s", 1, 1, seconds(5), 1 + 5},
      {"100/s burst 5 over 1s", 100, 5, seconds(1), 5 + 100},
      {"no refill", 0, 3, seconds(3), 3},
      {"empty bucket no refill", 0, 0, seconds(3), 0},
  };
  for (const Row& row : rows) {
    Limiter lim(row.per_second, row.burst);
    const auto t0 = Limiter::Clock::time_point{} + seconds(1000);
    int admitted = 0;
    // The end of the span is included, because the last refill falls exactly on it: at 10 a second
    // over 2 s the twentieth new token comes at 2000 ms.
    for (auto t = t0; t <= t0 + row.span; t += milliseconds(1)) admitted += lim.AllowAt(t) ? 1 : 0;
    EXPECT_EQ(admitted, row.want) << row.name;
  }
}

TEST(LimiterTest, BucketStartsFullAndRefillsOneTokenPerSpacing) {
  Limiter lim(Limiter::Every(lang::Duration::Seconds(1)), 1);
  const auto t0 = Limiter::Clock::time_point{} + seconds(50);
  EXPECT_TRUE(lim.AllowAt(t0));
  EXPECT_FALSE(lim.AllowAt(t0 + milliseconds(999)));
  EXPECT_TRUE(lim.AllowAt(t0 + seconds(1)));
  EXPECT_FALSE(lim.AllowAt(t0 + seconds(1)));
  // A long pause fills the bucket only up to its size.
  EXPECT_TRUE(lim.AllowAt(t0 + seconds(100)));
  EXPECT_FALSE(lim.AllowAt(t0 + seconds(100)));
}

TEST(LimiterTest, TimeGoingBackwardsGivesNoTokens) {
  Limiter lim(1, 1);
  const auto t0 = Limiter::Clock::time_point{} + seconds(50);
  EXPECT_TRUE(lim.AllowAt(t0));
  // Still refused: the bucket is full again at t0 + 1 s, which is 11 s ahead of this moment.
  EXPECT_FALSE(lim.AllowAt(t0 - seconds(10)));
  EXPECT_FALSE(lim.AllowAt(t0 + milliseconds(500)));
  EXPECT_TRUE(lim.AllowAt(t0 + seconds(1)));
}

TEST(LimiterTest, AllowNTakesSeveralTokensOrNone) {
  // 100 tokens a second in a bucket of 100.
  Limiter lim(100, 100);
  const auto t0 = Limiter::Clock::time_point{} + seconds(70);
  EXPECT_TRUE(lim.AllowNAt(t0, 60));
  EXPECT_FALSE(lim.AllowNAt(t0, 41));  // 40 left: refused whole, nothing taken
  EXPECT_TRUE(lim.AllowNAt(t0, 40));
  // At 10 ms a token, 500 ms bring back 50: 51 are refused and 50 granted.
  EXPECT_FALSE(lim.AllowNAt(t0 + milliseconds(500), 51));
  EXPECT_TRUE(lim.AllowNAt(t0 + milliseconds(500), 50));
  EXPECT_FALSE(lim.AllowNAt(t0 + seconds(100), 101));  // above the burst: never
  EXPECT_TRUE(lim.AllowNAt(t0 + seconds(100), 100));
  EXPECT_TRUE(lim.AllowNAt(t0 + seconds(100), 0));
  Limiter fixed(0, 5);  // no refill
  EXPECT_TRUE(fixed.AllowNAt(t0, 3));
  EXPECT_FALSE(fixed.AllowNAt(t0, 3));
  EXPECT_TRUE(fixed.AllowNAt(t0, 2));
}

TEST(LimiterTest, UnlimitedAndNegativeRates) {
  EXPECT_EQ(Limiter::Every(lang::Duration(0)), Limiter::kInf);
  EXPECT_EQ(Limiter::Every(lang::Duration(-5)), Limiter::kInf);
  Limiter inf(Limiter::kInf, 0);
  // An unlimited rate is granted before the burst is looked at, so a burst of 0 does not matter.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(inf.Allow()) << i;
  Limiter negative(-3, 2);
  EXPECT_EQ(negative.Limit(), 0);
  const auto t0 = Limiter::Clock::time_point{} + seconds(1);
  EXPECT_TRUE(negative.AllowAt(t0));
  EXPECT_TRUE(negative.AllowAt(t0 + seconds(10)));
  EXPECT_FALSE(negative.AllowAt(t0 + seconds(20)));
}

TEST(LimiterTest, ConcurrentCallersShareTheBucket) {
  // With no refill to speak of, exactly the bucket's tokens are handed out,
  // however many threads ask.
  Limiter lim(Limiter::Every(lang::Duration::Hours(1)), 100);
  // Eight threads ask 100 times each, so 800 requests compete for the 100 tokens.
  std::atomic<int> admitted{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) admitted += lim.Allow() ? 1 : 0;
    });
  }
  // Destroying a jthread joins it, so the count is final before it is read.
  threads.clear();
  EXPECT_EQ(admitted.load(), 100);
}

}  // namespace
}  // namespace framework::core::rate
