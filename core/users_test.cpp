#include "core/users.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/users_test_support.h"
#include "framework/core/security/backends.h"

namespace core {
namespace {

namespace security = framework::core::security;

class Users : public ::testing::Test {
 protected:
  Users() : store_(std::make_shared<testing::FixedUsers>(testing::FixedUsers::Accounts{{"boss", {"admin"}}, {"nina", {}}})) {
    security::RegisterAuthenticationProvider("fixed", store_);
  }
  ~Users() override { security::internal::ResetBackendsForTest(); }

  std::shared_ptr<testing::FixedUsers> store_;
};

// A batch asks the store once per owner, however many documents it holds;
// without a memo every question goes to the store.
TEST_F(Users, AdministratorMemoAsksOncePerOwner) {
  struct {
    const char* name;
    bool memo;
    std::vector<std::string> owners;
    int lookups;
  } cases[] = {
      {"one owner, 50 documents", true, std::vector<std::string>(50, "boss"), 1},
      {"two owners interleaved", true, {"boss", "nina", "boss", "nina", "boss"}, 2},
      {"unknown owner", true, {"gone", "gone", "gone"}, 1},
      {"no memo", false, {"boss", "boss", "boss"}, 3},
  };
  for (const auto& c : cases) {
    const int before = store_->Lookups();
    {
      std::optional<AdministratorMemo> memo;
      if (c.memo) memo.emplace();
      for (const std::string& owner : c.owners) EXPECT_EQ(IsAdministrator(owner), owner == "boss") << c.name;
    }
    EXPECT_EQ(store_->Lookups() - before, c.lookups) << c.name;
  }
}

// Rights are read from the present: a role revoked during a batch holds for
// the next one; a nested scope shares the outer batch's answers.
TEST_F(Users, AdministratorMemoEndsWithItsBatch) {
  {
    AdministratorMemo batch;
    EXPECT_TRUE(IsAdministrator("boss"));
    store_->SetRoles("boss", {});
    {
      AdministratorMemo inner;
      EXPECT_TRUE(IsAdministrator("boss"));
    }
    EXPECT_TRUE(IsAdministrator("boss"));
  }
  EXPECT_EQ(store_->Lookups(), 1);
  AdministratorMemo next;
  EXPECT_FALSE(IsAdministrator("boss"));
  EXPECT_EQ(store_->Lookups(), 2);
}

}  // namespace
}  // namespace core
