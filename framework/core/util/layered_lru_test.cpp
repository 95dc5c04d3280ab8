/*
 * Checks eviction, lifetimes, grouping and locking of the two-key cache. Where expiry or recency
 * must be exact, a StepClock supplies the time and the test moves it by hand. The other tests use
 * the process clock with lifetimes of a minute, far longer than they run.
 */
#include "framework/core/util/layered_lru.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace framework::core::util {
namespace {

using std::chrono::seconds;

// A clock that moves only when the test says so.
struct StepClock {
  lang::Time now{seconds(1'700'000'000)};
  LayeredLRU<int>::NowFunc Func() {
    // The lambda keeps a pointer to this clock, so the clock must outlive the cache and stay in
    // place. The tests declare it first for that reason.
    return [this] { return now; };
  }
};

TEST(LayeredLRUTest, FullCacheDropsTheLeastRecentlyUsedBatch) {
  StepClock clock;
  LayeredLRU<int> cache(10000, 100, clock.Func());
  for (int i = 0; i < 10000; ++i) cache.Set("p", std::to_string(i), i, lang::Duration::Minutes(30));
  ASSERT_EQ(cache.Len(), 10000u);
  // Reading entry 0 makes it the most recently used; 1..100 are now the oldest.
  ASSERT_EQ(cache.Get("p", "0"), 0);
  // The cache is full, so this Set first drops 100 entries, keys 1 to 100, then adds one: 10000 -
  // 100 + 1 = 9901.
  cache.Set("q", "new", -1, lang::Duration::Minutes(30));
  EXPECT_EQ(cache.Len(), 10000u - 100u + 1u);
  struct {
    const char* key;
    bool present;
  } rows[] = {{"0", true}, {"1", false}, {"100", false}, {"101", true}, {"9999", true}};
  for (const auto& row : rows) EXPECT_EQ(cache.Get("p", row.key).has_value(), row.present) << row.key;
  EXPECT_EQ(cache.Get("q", "new"), -1);
}

TEST(LayeredLRUTest, EvictionCanEmptyTheGroupBeingWritten) {
  // The batch of 100 exceeds the capacity of 2, so eviction ends when the list is empty.
  LayeredLRU<int> cache(2, 100);
  cache.Set("a", "1", 1, lang::Duration::Minutes(1));
  cache.Set("a", "2", 2, lang::Duration::Minutes(1));
  // Eviction erases group "a" while Set is writing to it, so Set must look the group up again
  // before it stores "3".
  cache.Set("a", "3", 3, lang::Duration::Minutes(1));
  EXPECT_EQ(cache.Len(), 1u);
  EXPECT_EQ(cache.Get("a", "3"), 3);
  EXPECT_FALSE(cache.Get("a", "1"));
}

TEST(LayeredLRUTest, EachEntryKeepsItsOwnLifetime) {
  StepClock clock;
  LayeredLRU<int> cache(10, 1, clock.Func());
  cache.Set("datasource_items", "ds", 1, lang::Duration::Minutes(30));
  cache.Set("deleted_datasource_ids", "ds", 2, lang::Duration::Hours(6));
  struct {
    const char* name;
    std::chrono::seconds after;
    bool item, mark;
  } rows[] = {
      {"at once", seconds(0), true, true},
      {"30 minutes exactly", seconds(30 * 60), true, true},
      {"past 30 minutes", seconds(30 * 60 + 1), false, true},
      {"6 hours exactly", seconds(6 * 3600), false, true},
      {"past 6 hours", seconds(6 * 3600 + 1), false, false},
  };
  const lang::Time start = clock.now;
  // The rows must run forward in time: an expired entry is removed by Get and would not return if
  // the clock went back.
  for (const auto& row : rows) {
    clock.now = start + row.after;
    EXPECT_EQ(cache.Get("datasource_items", "ds").has_value(), row.item) << row.name;
    EXPECT_EQ(cache.Get("deleted_datasource_ids", "ds").has_value(), row.mark) << row.name;
  }
  EXPECT_EQ(cache.Len(), 0u) << "expired entries are removed when met";
}

TEST(LayeredLRUTest, ReplacingAndDeleting) {
  LayeredLRU<std::string> cache(10, 1);
  cache.Set("mcp_server_item", "a", "old", lang::Duration::Minutes(1));
  cache.Set("mcp_server_item", "a", "new", lang::Duration::Minutes(1));
  cache.Set("mcp_server_item", "b", "b", lang::Duration::Minutes(1));
  cache.Set("mcp_server", "a", "other group", lang::Duration::Minutes(1));
  EXPECT_EQ(cache.Len(), 3u);
  EXPECT_EQ(cache.Get("mcp_server_item", "a"), "new");
  cache.Delete("mcp_server", "a");
  EXPECT_FALSE(cache.Get("mcp_server", "a"));
  EXPECT_EQ(cache.Get("mcp_server_item", "a"), "new");
  cache.DeletePrimary("mcp_server_item");
  EXPECT_FALSE(cache.Get("mcp_server_item", "a"));
  EXPECT_FALSE(cache.Get("mcp_server_item", "b"));
  EXPECT_EQ(cache.Len(), 0u);
}

TEST(LayeredLRUTest, ConcurrentUseKeepsTheBound) {
  LayeredLRU<int> cache(500, 10);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 2000; ++i) {
        // Each thread has its own key range, such as 10000 to 11999 for t = 1, so no two threads
        // write the same key.
        const std::string key = std::to_string(t * 10000 + i);
        cache.Set(i % 2 ? "odd" : "even", key, i, lang::Duration::Minutes(1));
        (void)cache.Get("odd", key);
        if (i % 97 == 0) cache.DeletePrimary("even");
      }
    });
  }
  // Destroying the jthreads joins them, so Len is read after the last write.
  threads.clear();
  EXPECT_LE(cache.Len(), 500u);
}

}  // namespace
}  // namespace framework::core::util
