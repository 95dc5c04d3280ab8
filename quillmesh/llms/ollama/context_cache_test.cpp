/*
 * Tests the conversation cache's key, lifetime, eviction, metadata wrapping and use from several
 * threads. The timed tests hand the cache a clock they move by hand, so ages are exact and nothing
 * sleeps; the threaded test runs on the real clock.
 */
#include "quillmesh/llms/ollama/context_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "quillmesh/llms/options.h"

namespace quillmesh::llms::ollama {
namespace {

using std::chrono::seconds;

// A clock the test moves by hand.
struct FakeClock {
  // Shared, because the cache keeps its own copy of the function from fn(); both must see the same
  // counter for Advance to have an effect.
  std::shared_ptr<std::atomic<int64_t>> s = std::make_shared<std::atomic<int64_t>>(1000);
  ContextCache::Clock fn() const {
    return [s = s] { return lang::Time(seconds(s->load())); };
  }
  void Advance(int64_t by) { *s += by; }
};

std::vector<MessageContent> Conv(std::string text) { return {TextParts("human", {text})}; }

TEST(ContextCache, Key) {
  // Role and text parts, no separators; other parts do not count.
  std::vector<MessageContent> m = {TextParts("human", {"hi"}),
                                   MessageContent{"ai", {TextContent{"a"}, ImageURLContent{"http://x", ""},
                                                         BinaryContent{"image/png", "zz"}, TextContent{"b"}},
                                                  {}}};
  EXPECT_EQ(ContextCache::Key(m), "5910a5b62933f7f3");
  EXPECT_EQ(ContextCache::Key({}), "e3b0c44298fc1c14");
  EXPECT_NE(ContextCache::Key(Conv("hi")), ContextCache::Key({TextParts("ai", {"hi"})}));
}

// Stored at 1000 and read at 1060, the entry is exactly 60 s old and still found; at 1061 it is
// not. The count is 2 because Put starts it at 1 and the hit adds one. The second Put gives a new
// creation time, so the entry is found again.
TEST(ContextCache, LifetimeAndAccess) {
  FakeClock clock;
  ContextCache cache(10, lang::Duration::Seconds(60), clock.fn());
  EXPECT_FALSE(cache.Get(Conv("a")));
  cache.Put(Conv("a"), 42);
  clock.Advance(60);
  auto hit = cache.Get(Conv("a"));
  ASSERT_TRUE(hit) << "an entry as old as the lifetime is still found";
  EXPECT_EQ(hit->ContextTokens, 42);
  EXPECT_EQ(hit->AccessCount, 2);
  EXPECT_EQ(hit->LastAccessed, lang::Time(seconds(1060)));
  EXPECT_EQ(hit->CreatedAt, lang::Time(seconds(1000)));
  ASSERT_NE(hit->Messages, nullptr);
  EXPECT_EQ(*hit->Messages, Conv("a"));
  clock.Advance(1);
  EXPECT_FALSE(cache.Get(Conv("a"))) << "a lookup does not extend the lifetime";
  EXPECT_EQ(cache.Size(), 1u) << "expired entries stay until a Put evicts them";
  // Storing the same conversation again replaces the entry.
  cache.Put(Conv("a"), 7);
  EXPECT_EQ(cache.Get(Conv("a"))->ContextTokens, 7);
  EXPECT_EQ(cache.Size(), 1u);
}

TEST(ContextCache, Eviction) {
  struct Case {
    const char* name;
    int max;
  } sizes[] = {{"maximum 1", 1}, {"maximum 0 behaves as 1", 0}, {"a negative maximum too", -3}};
  // All three sizes act as 1, so storing "b" pushes out "a", which was used one second earlier.
  for (const Case& c : sizes) {
    FakeClock clock;
    ContextCache cache(c.max, lang::Duration::Seconds(60), clock.fn());
    cache.Put(Conv("a"), 1);
    clock.Advance(1);
    cache.Put(Conv("b"), 2);
    EXPECT_EQ(cache.Size(), 1u) << c.name;
    EXPECT_FALSE(cache.Get(Conv("a"))) << c.name;
    EXPECT_TRUE(cache.Get(Conv("b"))) << c.name;
  }

  // Full: expired entries go first; then only the one used longest ago.
  FakeClock clock;
  ContextCache cache(3, lang::Duration::Seconds(60), clock.fn());
  cache.Put(Conv("old"), 1);
  clock.Advance(30);
  cache.Put(Conv("x"), 2);
  cache.Put(Conv("y"), 3);
  clock.Advance(31);  // "old" is now 61 s old
  // At 1061 "old" is past its lifetime while "x" and "y" are 31 s old, so dropping "old" alone
  // makes room for "z".
  cache.Put(Conv("z"), 4);
  EXPECT_EQ(cache.Size(), 3u);
  EXPECT_TRUE(cache.Get(Conv("y")));  // "x" is now the least recently used
  clock.Advance(1);
  // At 1062 nothing has expired. "x" was last used at 1030, "y" and "z" at 1061, so "x" goes.
  cache.Put(Conv("w"), 5);
  EXPECT_EQ(cache.Size(), 3u);
  EXPECT_FALSE(cache.Get(Conv("x")));
  EXPECT_TRUE(cache.Get(Conv("y")));
  EXPECT_TRUE(cache.Get(Conv("z")));
  EXPECT_TRUE(cache.Get(Conv("w")));
}

TEST(ContextCache, MetadataValue) {
  auto cache = std::make_shared<ContextCache>(2, lang::Duration::Seconds(1));
  lang::Value v = ContextCacheValue(cache);
  EXPECT_EQ(ContextCacheFrom(v), cache.get());
  EXPECT_EQ(v.GoType(), "*ollama.ContextCache");
  EXPECT_EQ(ContextCacheFrom(lang::Value("not a cache")), nullptr);
  // Another kind of metadata value must give null too, not just a plain string.
  EXPECT_EQ(ContextCacheFrom(ThinkingConfigValue(ThinkingConfig{})), nullptr);
}

// Six conversations compete for four places, so lookups, stores and evictions overlap.
TEST(ContextCache, SharedByManyThreads) {
  ContextCache cache(4, lang::Duration::Seconds(60));
  std::atomic<int> hits{0};
  {
    // The inner block ends the jthreads' life, which joins them before the checks below read the
    // totals.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) {
          auto conv = Conv(std::to_string((t + i) % 6));
          if (cache.Get(conv)) {
            ++hits;
          } else {
            // Lookup and store lock separately, so another thread may have stored the same
            // conversation in between; Put then replaces it.
            cache.Put(conv, i);
          }
        }
      });
    }
  }
  EXPECT_LE(cache.Size(), 4u);
  // Hits are certain even if the threads ran one after another: the first ends on conversation 199
  // % 6 = 1, and the second starts on 1.
  EXPECT_GT(hits.load(), 0);
}

}  // namespace
}  // namespace quillmesh::llms::ollama
