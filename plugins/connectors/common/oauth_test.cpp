/*
 * Pins down the OAuth helpers: one-time states, the authorization URL, token expiry, the accepted
 * endpoint schemes and the error made from a refused token request. The state tests share a
 * fixture that registers a new in-memory key-value store for each of them. The current time is
 * passed in as an argument, so expiry is tested without waiting.
 */
#include "plugins/connectors/common/oauth.h"

#include <gtest/gtest.h>

#include "framework/core/kv/kv.h"
#include "framework/core/lang/format.h"
#include "framework/core/locker/memory_store_test_support.h"
#include "framework/core/util/url.h"
#include "plugins/connectors/common/oauth_error.h"

namespace plugins::connectors::common {
namespace {

namespace kv = framework::core::kv;
namespace util = framework::core::util;

// Resets the key-value registry on both sides of a test, so a state issued in one test cannot be
// redeemed in another and the memory store does not stay registered for later tests.
class OAuthStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kv::internal::ResetForTest();
    kv::Register("memory", std::make_shared<framework::core::locker::testing::MemoryStore>());
  }
  void TearDown() override { kv::internal::ResetForTest(); }

  const lang::Time now_ = lang::Time(std::chrono::seconds(1'800'000'000));
};

// Each case issues a state to u1 and c1, then redeems it with at most one thing changed: the user,
// the connector or the time.
TEST_F(OAuthStateTest, StateIsUsableOnceByItsOwnerWhileFresh) {
  struct Case {
    const char* name;
    std::string user;
    std::string connector;
    // Time between issue and use. One second is accepted and 601 are refused; the table does not
    // pin the exact limit between them.
    std::chrono::seconds later;
    bool want;
  } cases[] = {
      {"same user and connector", "u1", "c1", std::chrono::seconds(1), true},
      {"another user", "u2", "c1", std::chrono::seconds(1), false},
      {"another connector", "u1", "c2", std::chrono::seconds(1), false},
      {"expired", "u1", "c1", std::chrono::seconds(601), false},
  };
  for (const Case& c : cases) {
    lang::Result<std::string> state = NewOAuthState("u1", "c1", now_);
    ASSERT_TRUE(state) << c.name;
    EXPECT_EQ(state->size(), 64u) << c.name;
    EXPECT_EQ(ConsumeOAuthState(*state, c.user, c.connector, now_ + c.later), c.want) << c.name;
    // Forgotten on first use, whatever the outcome.
    EXPECT_FALSE(ConsumeOAuthState(*state, "u1", "c1", now_)) << c.name;
  }
}

// No state is issued in this test, so each text must be refused whether or not it has the 64
// characters of a real one.
TEST_F(OAuthStateTest, UnknownAndMalformedStatesAreRefused) {
  for (const std::string& state : {std::string(), std::string(64, '0'), std::string("../x"), std::string(64, 'Z')}) {
    EXPECT_FALSE(ConsumeOAuthState(state, "u1", "c1", now_)) << state;
  }
}

// User, connector and instant are the same in both calls, so the difference cannot come from the
// arguments.
TEST_F(OAuthStateTest, StatesDiffer) {
  EXPECT_NE(*NewOAuthState("u", "c", now_), *NewOAuthState("u", "c", now_));
}

TEST(OAuthTest, AuthCodeURLCarriesTheParameters) {
  OAuthConfig cfg{.ClientID = "id",
                  .ClientSecret = "never-in-url",
                  .AuthURL = "https://auth.example/o",
                  .TokenURL = "",
                  .RedirectURL = "https://me/cb",
                  .Scopes = {"a", "b"}};
  const std::string url = OAuthAuthCodeURL(cfg, "st", {{"access_type", "offline"}});
  auto parsed = framework::core::util::ParseRequestURI(url);
  ASSERT_TRUE(parsed);
  auto q = parsed->Query();
  EXPECT_EQ(q.Get("response_type"), "code");
  EXPECT_EQ(q.Get("client_id"), "id");
  EXPECT_EQ(q.Get("redirect_uri"), "https://me/cb");
  EXPECT_EQ(q.Get("scope"), "a b");
  EXPECT_EQ(q.Get("state"), "st");
  EXPECT_EQ(q.Get("access_type"), "offline");
  // Searches the whole URL rather than one parameter, so the client secret would be noticed
  // wherever it appeared.
  EXPECT_EQ(url.find("never-in-url"), std::string::npos);
}

// A token without an expiry stays valid, while one with 5 seconds left already counts as expired.
// With an hour left it passes, so the margin lies between these two.
TEST(OAuthTest, TokenValidity) {
  const lang::Time now(std::chrono::seconds(1'800'000'000));
  struct Case {
    const char* name;
    OAuthToken token;
    bool want;
  } cases[] = {
      {"no access token", {"", "", "r", {}}, false},
      {"no expiry", {"a", "", "r", {}}, true},
      {"future", {"a", "", "r", now + std::chrono::hours(1)}, true},
      {"within the margin", {"a", "", "r", now + std::chrono::seconds(5)}, false},
      {"past", {"a", "", "r", now - std::chrono::hours(1)}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.token.Valid(now), c.want) << c.name;
}

// The host "127.evil.example" begins like a loopback address but is a name, so a check on the
// prefix "127." would fail here. The ftp case shows that a loopback host does not excuse another
// scheme.
TEST(OAuthTest, EndpointsAreHTTPSOrLoopbackHTTP) {
  struct Case {
    const char* url;
    bool want;
  } cases[] = {
      {"https://oauth2.googleapis.com/token", true},
      {"http://127.0.0.1:8080/token", true},
      {"http://localhost/token", true},
      {"http://[::1]:9/token", true},
      {"http://example.com/token", false},
      {"http://127.evil.example/token", false},
      {"ftp://127.0.0.1/token", false},
      {"/token", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(AllowedEndpointURL(c.url), c.want) << c.url;
}

// The second body mentions unauthorized_client only in its description, and the code must still be
// invalid_grant. The last two give no code: one is not JSON, the other has an object under "error"
// instead of a text.
TEST(OAuthTest, RefusalKeepsItsTextAndNamesTheEndpointsCode) {
  struct Case {
    const char* body;
    const char* wantCode;
  } cases[] = {
      {R"({"error":"unauthorized_client","error_description":"Unauthorized"})", "unauthorized_client"},
      {R"({"error":"invalid_grant","error_description":"not an unauthorized_client"})", "invalid_grant"},
      {"unauthorized_client", ""},
      {R"({"error":{"code":401}})", ""},
  };
  for (const Case& c : cases) {
    const lang::error err(std::make_shared<const OAuthRetrieveError>(400, c.body));
    EXPECT_EQ(err.Error(), std::string("oauth2: cannot fetch token: 400\nResponse: ") + c.body) << c.body;
    // Wrapping the refusal first shows that As finds it inside another error. The result is a
    // plain pointer to the object that err keeps alive, since the wrapping error is gone after
    // this statement.
    const auto* refused = lang::As<OAuthRetrieveError>(lang::Errorf("refresh: %w", err));
    ASSERT_NE(refused, nullptr) << c.body;
    EXPECT_EQ(refused->ErrorCode, c.wantCode) << c.body;
  }
}

}  // namespace
}  // namespace plugins::connectors::common
