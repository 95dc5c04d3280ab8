/*
 * Checks the registry's sharing rules and the admission pattern of the limiters it builds. The
 * registry outlives each test, so the tests use separate category names; a reused name would
 * return a limiter with its earlier settings and spent tokens. Two tests pass explicit times to
 * AllowAt, one runs on the real clock for two seconds, and one looks up from eight threads.
 */
#include "framework/core/rate/rate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>
#include <vector>

namespace framework::core::rate {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
const auto kT0 = Limiter::Clock::time_point{} + seconds(100);

TEST(RateRegistryTest, SameCategoryAndKeyGiveTheFirstLimiter) {
  Limiter* first = GetRateLimiter("reg_same", "k", 1, 1, lang::Duration::Seconds(1));
  Limiter* second = GetRateLimiter("reg_same", "k", 50, 100, lang::Duration::Seconds(1));
  EXPECT_EQ(first, second);
  EXPECT_EQ(second->Burst(), 1);
  EXPECT_DOUBLE_EQ(second->Limit(), 1.0);
  EXPECT_EQ(GetRateLimiterPerSecond("reg_same", "k", 9), first);
}

TEST(RateRegistryTest, SameKeyUnderTwoCategoriesIsIndependent) {
  Limiter* a = GetRateLimiterPerSecond("reg_cat_a", "host:1", 1);
  Limiter* b = GetRateLimiterPerSecond("reg_cat_b", "host:1", 1);
  ASSERT_NE(a, b);
  EXPECT_TRUE(a->AllowAt(kT0));
  EXPECT_FALSE(a->AllowAt(kT0));
  EXPECT_TRUE(b->AllowAt(kT0));
}

TEST(RateRegistryTest, LimiterShapes) {
  struct Row {
    const char* name;
    int max_count;
    int burst;
    lang::Duration interval;
    int want_at_once;  // admitted at one moment (-1: every request)
    int want_next_second;  // further admitted one second later
  } rows[] = {
      {"one per second", 1, 1, lang::Duration::Seconds(1), 1, 1},
      {"burst raised to max count", 5, 2, lang::Duration::Seconds(1), 5, 5},
      {"burst above max count", 2, 4, lang::Duration::Seconds(1), 4, 2},
      {"ten per minute", 10, 1, lang::Duration::Minutes(1), 10, 0},
      {"negative count is unlimited", -1, 1, lang::Duration::Seconds(1), -1, -1},
      {"other negative count is unlimited", -7, 0, lang::Duration::Seconds(1), -1, -1},
      {"zero interval is unlimited", 3, 1, lang::Duration(0), -1, -1},
      {"zero count admits nothing", 0, 5, lang::Duration::Seconds(1), 0, 0},
  };
  for (const Row& row : rows) {
    // The row name is the key, so it must be unique: a repeated name would return the earlier
    // row's limiter.
    Limiter* lim = GetRateLimiter("reg_shapes", row.name, row.max_count, row.burst, row.interval);
    // Drains the limiter at one instant. 1000 admissions out of 1000 count as unlimited, so a
    // finite row must stay below that.
    auto count = [&](Limiter::Clock::time_point t) {
      int n = 0;
      for (int i = 0; i < 1000; ++i) n += lim->AllowAt(t) ? 1 : 0;
      return n == 1000 ? -1 : n;
    };
    EXPECT_EQ(count(kT0), row.want_at_once) << row.name;
    // Runs after the drain at kT0, so it sees only one second's refill: 2 per second with a bucket
    // of 4 admits 4, then 2. At ten per minute a token needs 6 s, giving 0.
    EXPECT_EQ(count(kT0 + seconds(1)), row.want_next_second) << row.name;
  }
}

TEST(RateRegistryTest, PerSecondLimiterOnTheRealClockWithinTenPercent) {
  Limiter* lim = GetRateLimiterPerSecond("reg_real", "k", 50);
  const auto start = Limiter::Clock::now();
  int admitted = 0;
  while (Limiter::Clock::now() - start < seconds(2)) {
    admitted += lim->Allow() ? 1 : 0;
    std::this_thread::sleep_for(milliseconds(1));
  }
  const int want = 50 + 2 * 50;  // the full bucket, then 50 a second
  // 150 are expected, so 135 to 165 pass.
  EXPECT_GE(admitted, want * 9 / 10);
  EXPECT_LE(admitted, want * 11 / 10);
}

TEST(RateRegistryTest, ConcurrentLookupsCreateOneLimiterPerKey) {
  std::vector<std::set<Limiter*>> seen(8);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        Limiter* lim = GetRateLimiter("reg_concurrent", std::to_string(i % 10), 1, 1, lang::Duration::Hours(1));
        lim->Allow();
        // Each thread fills only its own set, so the sets need no lock.
        seen[t].insert(lim);
      }
    });
  }
  // Destroying the jthreads joins them, so the sets are complete before they are compared.
  threads.clear();
  for (int t = 1; t < 8; ++t) EXPECT_EQ(seen[t], seen[0]) << "thread " << t;
  EXPECT_EQ(seen[0].size(), 10u);
}

}  // namespace
}  // namespace framework::core::rate
