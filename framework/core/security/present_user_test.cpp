/*
 * Checks that the stored account, not the token, decides who may act and with which roles, in part
 * by issuing a token and logging in with it. The fixture registers a lookup for "native" that
 * reads the map stored_, so a test changes an account by editing that map. Such an edit does not
 * move the permission version, so a state already cached for the user could still be served.
 */
#include "framework/core/security/present_user.h"

#include <gtest/gtest.h>

#include <map>

#include "framework/core/lang/clock.h"
#include "framework/core/security/login_methods.h"
#include "framework/core/security/node_test_support.h"
#include "framework/lib/httpserver/recorder.h"

namespace framework::core::security {
namespace {

namespace httpserver = framework::lib::httpserver;

// A user store held in a map, as the native realm's accounts are.
class PresentUserTest : public testing::NodeTest {
 protected:
  PresentUserTest() : clock_(lang::Time(std::chrono::seconds(1'800'000'000))) {
    RegisterLoginMethods();
    RegisterPresentUserLookup("native", [this](const std::string& id) -> lang::Result<std::optional<PresentUser>> {
      auto it = stored_.find(id);
      // An unknown id is a successful answer without a user, not an error.
      if (it == stored_.end()) return std::optional<PresentUser>();
      return PresentUser{it->second};
    });
  }
  // The lookup captures this fixture, so it must be dropped before stored_ is destroyed.
  ~PresentUserTest() override { internal::ResetPresentUsersForTest(); }

  // A bearer token of the user as it was at the time of issue.
  std::string Issue(const std::string& provider, const std::string& id, std::vector<std::string> roles) {
    UserSessionInfo user;
    user.Provider = provider;
    user.Login = id;
    user.UserID = id;
    user.Roles = std::move(roles);
    auto reply = GenerateJWTAccessToken(user);
    EXPECT_TRUE(reply.has_value());
    // After a failed issue the empty string lets the test go on instead of reading a missing
    // reply.
    return reply ? reply->at("access_token").AsString() : std::string();
  }

  lang::Result<UserPtr> Login(const std::string& token) {
    httpserver::Request r;
    r.Header.Set("Authorization", "Bearer " + token);
    httpserver::ResponseRecorder w;
    return ValidateLogin(w, r);
  }

  lang::FakeClock clock_;
  std::map<std::string, std::vector<std::string>> stored_;
};

TEST_F(PresentUserTest, RolesComeFromTheStoreNotTheToken) {
  // The tokens all claim "admin", so any other roles must come from the store. An empty role list
  // is an account that lost its roles, unlike no account at all.
  struct {
    const char* name;
    std::string provider;
    std::optional<std::vector<std::string>> stored;  // none: no account
    std::vector<std::string> wantRoles;
    const char* wantError;
  } cases[] = {
      {"role taken away", "native", std::vector<std::string>{}, {}, nullptr},
      {"role changed", "native", std::vector<std::string>{"viewer"}, {"viewer"}, nullptr},
      {"account deleted", "native", std::nullopt, {}, "invalid user info: user no longer exists"},
      {"provider without a store keeps the token's roles", "sso", std::nullopt, {"admin"}, nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own id, "u0" to "u3", because states are cached by provider and id and a
    // change to stored_ would not clear them.
    const std::string id = "u" + std::to_string(n++);
    stored_.erase(id);
    if (c.stored) stored_[id] = *c.stored;
    const std::string token = Issue(c.provider, id, {"admin"});
    auto got = Login(token);
    if (c.wantError) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Error(), c.wantError) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Error();
    EXPECT_EQ((*got)->Roles, c.wantRoles) << c.name;
  }
}

// A guest acts as its run-as account with the widget role only: the account
// must still exist, but its stored roles do not widen the guest's.
TEST_F(PresentUserTest, NarrowedRolesStayNarrowWhileTheAccountExists) {
  stored_["owner"] = {"admin"};
  struct {
    const char* name;
    std::string id;
    bool narrowed;
    std::vector<std::string> wantRoles;
    bool wantRefused;
  } cases[] = {
      {"a guest keeps the widget role", "owner", true, {"widget"}, false},
      {"a plain login takes the stored roles", "owner", false, {"admin"}, false},
      {"a guest of a deleted account is refused", "gone", true, {}, true},
  };
  for (const auto& c : cases) {
    UserSessionInfo user;
    user.Provider = "native";
    user.Login = c.id;
    user.UserID = c.id;
    // Both "owner" cases start from "widget" and have the same stored roles; only the flag on the
    // claims makes the results differ.
    user.Roles = {"widget"};
    if (c.narrowed) user.Set(kNarrowedRolesKey, lang::Value(true));
    // Without an issue time the session end is not checked, which leaves the account and the flag
    // to decide.
    lang::error err = ApplyPresentUser(user, std::nullopt);
    EXPECT_EQ(static_cast<bool>(err), c.wantRefused) << c.name;
    if (!c.wantRefused) {
      EXPECT_EQ(user.Roles, c.wantRoles) << c.name;
    }
  }
}

TEST_F(PresentUserTest, EndedSessionsRefuseEarlierTokensOnly) {
  stored_["ann"] = {"admin"};
  stored_["bob"] = {"admin"};
  const std::string early = Issue("native", "ann", {"admin"});
  const std::string bobs = Issue("native", "bob", {"admin"});
  // This login also caches ann's state with no end time, so the later refusal shows that ending
  // the sessions made that state stale.
  ASSERT_TRUE(Login(early));
  // A token issued at the very instant of the end would pass, so the clock moves between the
  // steps: early at 0 ms, end at 1 ms, late at 2 ms.
  clock_.Advance(lang::Duration::Milliseconds(1));
  ASSERT_FALSE(EndUserSessions("native", "ann"));
  clock_.Advance(lang::Duration::Milliseconds(1));
  const std::string late = Issue("native", "ann", {"admin"});

  struct {
    const char* name;
    const std::string& token;
    bool want;
  } cases[] = {
      {"issued before the end", early, false},
      {"issued after the end", late, true},
      {"another user's", bobs, true},
  };
  for (const auto& c : cases) {
    auto got = Login(c.token);
    EXPECT_EQ(got.has_value(), c.want) << c.name;
    if (!c.want && !got) {
      EXPECT_EQ(got.error().Error(), "invalid user info: session has ended") << c.name;
    }
  }
  // The end is kept in the key-value store: a fresh process reads it too.
  internal::ResetPresentUsersForTest();
  // The reset removed the "native" lookup as well, so a missing account cannot be the cause; the
  // refusal rests on the stored end time.
  EXPECT_FALSE(Login(early)) << "after the cache is gone";
}

TEST_F(PresentUserTest, FindPresentUserAsksEveryStoreForAnEmptyProvider) {
  stored_["ann"] = {"editor"};
  RegisterPresentUserLookup("default", [](const std::string& id) -> lang::Result<std::optional<PresentUser>> {
    if (id != "root") return std::optional<PresentUser>();
    return PresentUser{{"admin"}};
  });
  // With an empty provider, "ann" is found in the second store, after "default" has answered
  // without a user. "native" does not know "root", and an unregistered provider gives no user
  // rather than an error.
  struct {
    std::string provider, id;
    std::optional<std::vector<std::string>> want;
  } cases[] = {
      {"", "ann", std::vector<std::string>{"editor"}},
      {"", "root", std::vector<std::string>{"admin"}},
      {"", "gone", std::nullopt},
      {"native", "root", std::nullopt},
      {"unknown", "ann", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = FindPresentUser(c.provider, c.id);
    ASSERT_TRUE(got) << c.provider << "/" << c.id;
    ASSERT_EQ(got->has_value(), c.want.has_value()) << c.provider << "/" << c.id;
    if (c.want) {
      EXPECT_EQ((*got)->Roles, *c.want) << c.provider << "/" << c.id;
    }
  }
}

}  // namespace
}  // namespace framework::core::security
