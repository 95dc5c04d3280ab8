/*
 * Checks the id registry, key parsing, role registration and the set helpers. Where exact ids
 * matter, a test builds a registry of its own. The rest of the registry and role checks work on
 * process-wide state that outlives a test, so they use distinct key names and compare the version
 * with a value read beforehand.
 */
#include "framework/core/security/permission.h"

#include <gtest/gtest.h>

#include "framework/core/lang/json.h"
#include "framework/core/lang/panic.h"

namespace framework::core::security {
namespace {

TEST(PermissionRegistryTest, IdsStartAtOneAndAreNeverReused) {
  auto registry = NewPermissionRegistry();
  EXPECT_EQ(registry->GetOrInitPermissionIDByKey("c#r/a"), 1u);
  EXPECT_EQ(registry->GetOrInitPermissionIDByKey("c#r/b"), 2u);
  EXPECT_EQ(registry->GetOrInitPermissionIDByKey("c#r/a"), 1u);
  EXPECT_EQ(registry->GetOrInitPermissionIDByKey("c#r/c"), 3u) << "a known key must not advance the next id";
  EXPECT_EQ(registry->MustGetPermissionKeyByID(2), "c#r/b");
  EXPECT_EQ(registry->MustGetPermissionIDByKey("c#r/c"), 3u);
  EXPECT_EQ(registry->KeyByID(9), "");
  EXPECT_EQ(registry->SortedKeys(), (std::vector<PermissionKey>{"c#r/a", "c#r/b", "c#r/c"}));
}

TEST(PermissionRegistryTest, UnknownLookupsRaise) {
  auto registry = NewPermissionRegistry();
  try {
    registry->MustGetPermissionKeyByID(7);
    FAIL() << "no panic";
  } catch (const lang::Panic& p) {
    EXPECT_EQ(p.Text(), "invalid permission, id: 7 not registered");
  }
  // Building a key leaves it out of the registry, so the lookup below has to fail; the name must
  // stay unregistered throughout this process.
  PermissionKey built = GetSimplePermission("generic", "security:user-never-registered", "read");
  EXPECT_EQ(built, "generic#security:user-never-registered/read");
  try {
    MustRegisterPermissionByKeys({built});
    FAIL() << "no panic";
  } catch (const lang::Panic& p) {
    EXPECT_EQ(p.Text(), "invalid permission, key: generic#security:user-never-registered/read not registered");
  }
}

// Only the first separators split. "a#b#c/d/e" gives the category "a" and leaves "b#c/d/e", whose
// first slash ends the resource "b#c" and leaves the action "d/e". Without a "#", as in "plain",
// the category is empty and the resource starts at the first character.
TEST(PermissionKeyTest, ParseSplitsAtFirstHashAndSlash) {
  struct {
    const char* key;
    PermissionParts want;
  } cases[] = {
      {"generic#security:role/read", {"generic", "security:role", "read"}},
      {"plain", {"", "plain", ""}},
      {"a#b", {"a", "b", ""}},
      {"r/act", {"", "r", "act"}},
      {"a#b#c/d/e", {"a", "b#c", "d/e"}},
      {"#/", {"", "", ""}},
  };
  for (const auto& c : cases) {
    PermissionParts got = parsePermissionKey(c.key);
    EXPECT_EQ(got.Category, c.want.Category) << c.key;
    EXPECT_EQ(got.Resource, c.want.Resource) << c.key;
    EXPECT_EQ(got.Action, c.want.Action) << c.key;
  }
}

TEST(PermissionKeyTest, ItemsCarryTheKeyParts) {
  GetOrInitPermission("itemtest", "x:y", "write");
  bool found = false;
  for (const auto& item : GetPermissionItems()) {
    // The list holds whatever else this process has registered, so the test picks out its own key.
    if (item.ID != "itemtest#x:y/write") continue;
    found = true;
    auto text = lang::json::Encode(item);
    ASSERT_TRUE(text.has_value());
    // The expected text has no description and no order field, only the id and its three parts.
    EXPECT_EQ(*text, R"({"id":"itemtest#x:y/write","category":"itemtest","resource":"x:y","action":"write"})");
  }
  EXPECT_TRUE(found);
}

TEST(RoleRegistryTest, RegisteringBumpsTheVersionAndRegistersKeys) {
  const int32_t before = GetPermissionVersion();
  RegisterPermissionsToRole("roletest-editor", {"roletest#doc/edit", "roletest#doc/view"});
  EXPECT_EQ(GetPermissionVersion(), before + 1);
  EXPECT_TRUE(NeedRefreshPermission(before));
  EXPECT_FALSE(NeedRefreshPermission(before + 1));
  // This lookup registers nothing, so it passes only if the keys already have ids.
  EXPECT_NO_THROW(MustRegisterPermissionByKeys({"roletest#doc/edit", "roletest#doc/view"}));

  AssignPermissionsToRoles("roletest#doc/share", {"r1", "r2", "r3"});
  // One registration and then three roles make 1 + 3 = 4 bumps since the start.
  EXPECT_EQ(GetPermissionVersion(), before + 4) << "one bump per role";

  ReplacePermissionsForRole("roletest-editor", {});
  EXPECT_EQ(GetPermissionVersion(), before + 5) << "an empty replacement still bumps";
  EXPECT_TRUE(GlobalRoleRegistry().GetOrInitRole("roletest-editor").empty());
  EXPECT_EQ(GlobalRoleRegistry().GetOrInitRole("r2").size(), 1u);
}

TEST(PermissionHashSetTest, IntersectAndConvert) {
  PermissionHashSet a = ConvertPermissionKeysToHashSet({"k1", "k2", "k3"});
  PermissionHashSet b = ConvertPermissionKeysToHashSet({"k2", "k3", "k4", "k5"});
  EXPECT_EQ(IntersectSetsFast(a, b), (PermissionHashSet{"k2", "k3"}));
  // The sets differ in size, so swapping them shows that the result does not depend on the order
  // of the arguments.
  EXPECT_EQ(IntersectSetsFast(b, a), (PermissionHashSet{"k2", "k3"}));
  EXPECT_TRUE(IntersectSetsFast(a, {}).empty());
  EXPECT_TRUE(ConvertPermissionHashSetToKeys(nullptr).empty());
  EXPECT_EQ(ConvertPermissionHashSetToKeys(&a).size(), 3u);
}

}  // namespace
}  // namespace framework::core::security
