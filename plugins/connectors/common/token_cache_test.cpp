#include "plugins/connectors/common/token_cache.h"

#include <gtest/gtest.h>

#include "framework/core/lang/clock.h"

namespace plugins::connectors::common {
namespace {

TEST(TokenCacheTest, TokenCountsAsAbsentWithinTheMargin) {
  const lang::Time start(std::chrono::seconds(1'800'000'000));
  struct Case {
    const char* name;
    std::string token;
    std::chrono::seconds expiresIn;
    bool want;
  } cases[] = {
      {"well before expiry", "at", std::chrono::seconds(3600), true},
      {"exactly at the margin", "at", std::chrono::seconds(300), true},
      {"inside the margin", "at", std::chrono::seconds(299), false},
      {"already expired", "at", std::chrono::seconds(-10), false},
      {"empty token", "", std::chrono::seconds(3600), false},
  };
  for (const Case& c : cases) {
    lang::FakeClock clock(start);
    TokenCache cache;
    cache.Set(c.token, "", start + c.expiresIn);
    auto [token, ok] = cache.Get();
    EXPECT_EQ(ok, c.want) << c.name;
    EXPECT_EQ(token, c.want ? c.token : "") << c.name;
  }
}

TEST(TokenCacheTest, LifetimeCountsFromNowAndOnlyANewRefreshTokenReplacesTheOld) {
  lang::FakeClock clock(lang::Time(std::chrono::seconds(1'800'000'000)));
  TokenCache cache;
  cache.SetRefreshToken("rt-1");
  cache.SetForLifetime("at-1", "", 600);
  EXPECT_EQ(cache.GetRefreshToken(), "rt-1");
  EXPECT_TRUE(cache.Get().second);
  clock.Advance(lang::Duration::Seconds(301));
  EXPECT_FALSE(cache.Get().second);

  cache.SetForLifetime("at-2", "rt-2", 3600);
  EXPECT_EQ(cache.GetRefreshToken(), "rt-2");
  cache.ClearAccessToken();
  EXPECT_FALSE(cache.Get().second);
  EXPECT_EQ(cache.GetRefreshToken(), "rt-2");
}

}  // namespace
}  // namespace plugins::connectors::common
