/*
 * Checks the user's text forms, the panics on missing fields, and the trip of a user through a
 * context, including a context cloned after cancellation. Bob supplies a complete user that the
 * tests then break or store.
 */
#include "framework/core/security/session_user.h"

#include <gtest/gtest.h>

#include "framework/core/errors/errors.h"
#include "framework/core/lang/panic.h"

namespace framework::core::security {
namespace {

UserPtr Bob() {
  auto u = std::make_shared<UserSessionInfo>();
  u->Provider = "native";
  u->Login = "bob";
  u->UserID = "u2";
  return u;
}

TEST(SessionUserTest, TextsAndCompleteness) {
  UserPtr bob = Bob();
  EXPECT_EQ(bob->ToString(), "user_id: u2, provider: native, login: bob");
  EXPECT_EQ(bob->GetKey(), "native-bob-u2");
  EXPECT_TRUE(bob->IsValid());
  // One empty field is enough to make IsValid throw; reaching FAIL would mean it had returned.
  bob->Login.clear();
  try {
    bob->IsValid();
    FAIL() << "no panic";
  } catch (const lang::Panic& p) {
    EXPECT_EQ(errors::HTTPCode(p.Error()), 400);
  }
  bob->SetUserID("");
  EXPECT_THROW(bob->MustGetUserID(), lang::Panic);
}

TEST(SessionUserTest, ContextCarriesTheUser) {
  auto none = GetUserFromContext(nullptr);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(errors::HTTPCode(none.error()), 401);

  lang::Context empty = lang::Background();
  auto missing = GetUserFromContext(&empty);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(errors::HTTPCode(missing.error()), 401);
  EXPECT_NE(missing.error().Error().find("user not found"), std::string::npos);
  EXPECT_THROW(MustGetUserFromContext(&empty), lang::Panic);

  UserPtr bob = Bob();
  lang::Context ctx = AddUserToContext(empty, bob);
  // The timestamp shows up on bob itself because the context holds the same shared object, which
  // the pointer comparison below confirms.
  EXPECT_TRUE(bob->LastLogin.Timestamp.has_value());
  auto got = GetUserFromContext(&ctx);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, bob);
}

TEST(SessionUserTest, CloneOfCancelledContextKeepsOnlyTheUser) {
  auto [parent, cancel] = lang::WithCancel(lang::Background());
  lang::Context ctx = AddUserToContext(parent, Bob());
  // Cancelling after the user is stored makes ctx done through its parent; the clone must not
  // follow, as it starts from Background.
  cancel();
  ASSERT_TRUE(ctx.Done());
  lang::Context clone = CloneContext(ctx);
  EXPECT_FALSE(clone.Done());
  auto got = GetUserFromContext(&clone);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)->GetKey(), "native-bob-u2");
  lang::Context bare = CloneContext(lang::Background());
  EXPECT_FALSE(GetUserFromContext(&bare).has_value());
}

}  // namespace
}  // namespace framework::core::security
