/*
 * Pins the exact JSON of the stored security records, so that a changed name, member order or
 * omission rule is noticed.
 */
#include "framework/core/security/orm_records.h"

#include <gtest/gtest.h>

#include "framework/core/lang/json.h"

namespace framework::core::security {
namespace {

TEST(SecurityRecordsTest, EmptyMembersAreOmitted) {
  ExternalPermission empty;
  auto text = lang::json::Encode(empty);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "{}");

  ExternalPermission one;
  one.Source = "drive";
  // The three empty strings must vanish from the entry, while the true flag stays.
  one.Permissions.push_back(ExternalPermissionEntry{"user", "p1", "", "", "reader", true, ""});
  text = lang::json::Encode(one);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"source":"drive","permissions":[{"principal_type":"user","principal_id":"p1","role":"reader","inherited":true}]})");

  // The nested principal drops its empty members too, leaving only id and type.
  OrganizationPrincipalCache cached;
  cached.Principal.ID = "t1";
  cached.Principal.Type = "team";
  cached.Version = "3";
  text = lang::json::Encode(cached);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"principal":{"id":"t1","type":"team"},"version":"3"})");
}

}  // namespace
}  // namespace framework::core::security
