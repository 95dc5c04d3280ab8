/*
 * Checks how the login throttle counts attempts, on a fake clock, so that tokens come back when a
 * test moves the time and not while it runs. Throttles are made locally, so no bucket passes from
 * one case to another.
 */
#include "plugins/security/login_throttle.h"

#include <gtest/gtest.h>

#include "framework/core/lang/clock.h"

namespace plugins::security {
namespace {

namespace lang = framework::core::lang;

// Runs `failures` failed logins of the account from the address; how many
// were admitted.
int FailLogins(LoginThrottle& throttle, const std::string& account, const std::string& address, int failures) {
  int admitted = 0;
  for (int i = 0; i < failures; ++i) {
    // A returned wait means refusal, and a refused attempt is neither counted nor recorded.
    if (throttle.Admit(account, address)) continue;
    ++admitted;
    throttle.Record(account, address, false);
  }
  return admitted;
}

TEST(LoginThrottleTest, TenFailuresAMinuteThenRefused) {
  lang::FakeClock clock(lang::Time(std::chrono::seconds(1'800'000'000)));
  struct {
    const char* name;
    std::string account, address;  // the next attempt, after ann fails 10 times from 10.0.0.1
    lang::Duration after;
    bool wantAdmitted;
  } cases[] = {
      {"same account and address", "ann@x.test", "10.0.0.1", lang::Duration(), false},
      {"same account, another address", "ann@x.test", "10.0.0.2", lang::Duration(), false},
      {"another account, same address", "bob@x.test", "10.0.0.1", lang::Duration(), false},
      {"another account and address", "bob@x.test", "10.0.0.2", lang::Duration(), true},
      {"one refill later", "ann@x.test", "10.0.0.1", lang::Duration::Seconds(6), true},
      {"less than a refill later", "ann@x.test", "10.0.0.1", lang::Duration::Seconds(5), false},
  };
  for (const auto& c : cases) {
    // The clock is not set back between rows, which does no harm: new buckets start full at
    // whatever time it shows.
    LoginThrottle throttle;
    ASSERT_EQ(FailLogins(throttle, "ann@x.test", "10.0.0.1", 10), 10) << c.name;
    // One token returns per 6 seconds: after 6 there is one to take, after 5 just five sixths of
    // one.
    clock.Advance(c.after);
    std::optional<int64_t> wait = throttle.Admit(c.account, c.address);
    EXPECT_EQ(!wait.has_value(), c.wantAdmitted) << c.name;
    if (wait) {
      EXPECT_GT(*wait, 0) << c.name;
    }
  }
}

TEST(LoginThrottleTest, SuccessStartsAfresh) {
  lang::FakeClock clock(lang::Time(std::chrono::seconds(1'800'000'000)));
  LoginThrottle throttle;
  ASSERT_EQ(FailLogins(throttle, "ann@x.test", "10.0.0.1", 9), 9);
  // The tenth attempt takes the last token, so without the success recorded next, the following
  // one would be refused.
  ASSERT_FALSE(throttle.Admit("ann@x.test", "10.0.0.1"));
  throttle.Record("ann@x.test", "10.0.0.1", true);
  EXPECT_EQ(FailLogins(throttle, "ann@x.test", "10.0.0.1", 12), 10) << "ten more failures before the next refusal";
}

}  // namespace
}  // namespace plugins::security
