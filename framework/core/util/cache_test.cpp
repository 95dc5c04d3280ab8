#include "framework/core/util/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "framework/core/lang/clock.h"

namespace framework::core::util {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// The process clock, moved by hand.
struct ManualClock {
  lang::FakeClock clock{lang::Time(seconds(1'700'000'000))};
  void Advance(std::chrono::nanoseconds d) { clock.Advance(lang::Duration(d)); }
};

TEST(CacheTest, EntryLivesExactlyItsLifetime) {
  ManualClock clock;
  Cache<std::string> cache(lang::Duration::Seconds(60), 4);
  cache.Put("host", true);
  clock.Advance(seconds(60));
  EXPECT_EQ(cache.Get("host"), lang::Value(true));
  clock.Advance(nanoseconds(1));
  EXPECT_TRUE(cache.Get("host").IsNull());
  EXPECT_TRUE(cache.Get("never stored").IsNull());
}

TEST(CacheTest, LifetimesOfPutWithTimeout) {
  struct Row {
    const char* name;
    lang::Duration timeout;
    std::chrono::nanoseconds still_there, gone;
  } rows[] = {
      {"own lifetime", lang::Duration::Seconds(5), seconds(5), seconds(5) + nanoseconds(1)},
      {"zero uses the default", lang::Duration(0), seconds(60), seconds(60) + nanoseconds(1)},
      {"negative uses the default", lang::Duration::Seconds(-3), seconds(60), seconds(60) + nanoseconds(1)},
      {"one nanosecond", lang::Duration(1), nanoseconds(1), nanoseconds(2)},
  };
  for (const Row& row : rows) {
    ManualClock clock;
    Cache<std::string> cache(lang::Duration::Seconds(60), 4);
    cache.PutWithTimeout("k", "v", row.timeout);
    clock.Advance(row.still_there);
    EXPECT_EQ(cache.Get("k"), lang::Value("v")) << row.name;
    clock.Advance(row.gone - row.still_there);
    EXPECT_TRUE(cache.Get("k").IsNull()) << row.name;
  }
}

TEST(CacheTest, PutReturnsThePreviousLiveValue) {
  ManualClock clock;
  Cache<int> cache(lang::Duration::Seconds(10), 4);
  EXPECT_TRUE(cache.Put(1, "first").IsNull());
  EXPECT_EQ(cache.Put(1, "second"), lang::Value("first"));
  clock.Advance(seconds(11));
  EXPECT_TRUE(cache.Put(1, "third").IsNull()) << "an expired entry is not returned";
  EXPECT_EQ(cache.Get(1), lang::Value("third"));
  clock.Advance(seconds(9));
  EXPECT_EQ(cache.Get(1), lang::Value("third")) << "storing again restarts the lifetime";
}

TEST(CacheTest, ReadingDoesNotExtendTheLifetime) {
  ManualClock clock;
  Cache<std::string> cache(lang::Duration::Seconds(10), 4);
  cache.Put("k", 1);
  for (int i = 0; i < 10; ++i) {
    clock.Advance(seconds(1));
    ASSERT_FALSE(cache.Get("k").IsNull()) << i;
  }
  clock.Advance(nanoseconds(1));
  EXPECT_TRUE(cache.Get("k").IsNull());
}

TEST(CacheTest, NullValueAborts) {
  auto cache = NewCacheWithExpireOnAdd(lang::Duration::Seconds(1), 1);
  try {
    cache->Put("k", lang::Value());
    FAIL() << "no panic";
  } catch (const lang::Panic& p) {
    EXPECT_EQ(p.Text(), "Cache does not support storing nil values.");
  }
  EXPECT_TRUE(cache->Get("k").IsNull());
}

TEST(CacheTest, ConcurrentReadersAndWriters) {
  auto cache = NewCacheWithExpireOnAdd(lang::Duration::Seconds(60), 16);
  std::atomic<bool> bad{false};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 2000; ++i) cache->Put(std::to_string(i % 16), t * 10000 + i);
      });
      threads.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) {
          lang::Value v = cache->Get(std::to_string(i % 16));
          if (!v.IsNull() && !v.IsInteger()) bad = true;
        }
      });
    }
  }
  EXPECT_FALSE(bad);
  for (int k = 0; k < 16; ++k) EXPECT_FALSE(cache->Get(std::to_string(k)).IsNull()) << k;
}

}  // namespace
}  // namespace framework::core::util
