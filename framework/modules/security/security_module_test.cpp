/*
 * Checks the security module from outside: the JSON text of the application setting, the static
 * roles, repeated set-up, and the profile and logout handlers. The setting test needs no fixture,
 * while the others use ModuleTest for empty registries and an in-memory ORM. The static backend
 * lives as long as the process, so roles loaded by one test stay until another Init replaces them.
 */
#include "framework/modules/security/security_module.h"

#include "framework/core/lang/json.h"
#include "framework/core/security/permission.h"
#include "framework/core/util/json.h"
#include "framework/modules/security/account_routes.h"
#include "framework/modules/security/security_test_support.h"
#include "framework/modules/security/static_backend.h"

namespace framework::modules::security {
namespace {

namespace config = framework::core::config;
namespace lang = framework::core::lang;

// The expected texts list keys alphabetically, "auth" before "managed", although SecuritySetting
// writes them in another order. Comparing whole strings therefore also pins the encoder's key
// order.
std::string SettingText(const config::WebSecurityConfig& cfg) {
  return *framework::core::util::ToJSONBytes(SecuritySetting(cfg));
}

TEST(SecuritySettingValue, DefaultsAndOAuthEntries) {
  config::WebSecurityConfig cfg;
  EXPECT_EQ(SettingText(cfg), R"({"auth":{"native":false,"oauth":{}},"managed":false})");
  config::OAuthConfig on;
  on.Enabled = true;
  on.Name = "GitHub";
  on.Description = "d";
  on.Icon = "i";
  on.Provider = "github";
  // A copy that differs only in Enabled, so its absence from the expected text can come from
  // nothing but that flag.
  config::OAuthConfig off = on;
  off.Enabled = false;
  cfg.Authentication.OAuth = {{"gh", on}, {"gh-off", off}};
  cfg.Authentication.Native.Enabled = true;
  cfg.Managed = true;
  // Read from the environment rather than written out, because the login url ends with the name of
  // the running application.
  const std::string product = framework::core::global::Env()->GetAppLowercaseName();
  EXPECT_EQ(SettingText(cfg), R"({"auth":{"native":true,"oauth":{"gh":{"description":"d","icon":"i","name":"GitHub",)"
                              R"("type":"github","url":"/sso/login/github/gh/?product=)" +
                                  product + R"("}}},"managed":true})");
}

class StaticRolesTest : public testing::ModuleTest {};

TEST_F(StaticRolesTest, RolesAndMappings) {
  config::StaticAuthorizationConfig cfg;
  cfg.Enabled = true;
  // The empty key inside "partial" must be dropped, leaving one key, and the role without a name
  // must not be loaded at all.
  cfg.Roles = {{"everything", {"*"}}, {"partial", {"", "generic#s:a/read"}}, {"", {"generic#s:z/read"}}};
  // "  padded  " is stored as "padded". The subject of blanks trims to nothing and is dropped; if
  // it were kept, a blank user id would gain every key through "everything".
  cfg.RoleMapping = {{"  padded  ", {"partial"}}, {"   ", {"everything"}}, {"uid", {"partial"}},
                     {"login", {"partial"}}, {"boss", {"everything"}}};
  StaticBackend()->Init(cfg);
  const lang::Context ctx = lang::Background();
  auto& b = *StaticBackend();
  EXPECT_EQ(b.GetPermissionKeysByRoles(ctx, {"partial"}), std::vector<std::string>{"generic#s:a/read"});
  EXPECT_TRUE(b.GetPermissionKeysByRoles(ctx, {""}).empty()) << "a role without name is ignored";
  EXPECT_TRUE(b.GetPermissionKeysByRoles(ctx, {}).empty());
  EXPECT_EQ(b.GetPermissionKeysByUserID(ctx, "p", "padded", ""), std::vector<std::string>{"generic#s:a/read"});
  EXPECT_TRUE(b.GetPermissionKeysByUserID(ctx, "p", "   ", "").empty());
  // Both subjects map to "partial", so the same key comes back twice: results for id and login are
  // joined without removing duplicates.
  EXPECT_EQ(b.GetPermissionKeysByUserID(ctx, "p", "uid", "login").size(), 2u) << "id and login both mapped";
  EXPECT_EQ(b.GetPermissionKeysByUserID(ctx, "p", "uid", "uid").size(), 1u) << "the same subject once";

  // Registered after Init on purpose: "*" must be resolved at look-up, not when the role is
  // loaded.
  core_security::GetOrInitPermissionKey("generic#s:later/read");
  auto all = b.GetPermissionKeysByUserID(ctx, "p", "boss", "");
  EXPECT_NE(std::find(all.begin(), all.end(), "generic#s:later/read"), all.end()) << "keys registered after loading";
  EXPECT_EQ(all, core_security::GetAllPermissionKeys());
}

TEST_F(StaticRolesTest, SetupTwiceChangesNothing) {
  config::WebSecurityConfig cfg;
  cfg.Authentication.Native.Enabled = true;
  cfg.Authentication.AccessToken.Enabled = true;
  cfg.Authorization.Static.Enabled = true;
  cfg.Authorization.Static.Roles = {{"r", {"generic#s:b/read"}}};
  SecurityModule::SetupWith(cfg);
  // Counted after the first run, so the comparison shows only what the second run adds.
  const size_t backends = core_security::AuthorizationBackends().size();
  const auto schemas = orm_->Schemas();
  SecurityModule::SetupWith(cfg);
  EXPECT_EQ(core_security::AuthorizationBackends().size(), backends);
  EXPECT_EQ(orm_->Schemas(), schemas);
  EXPECT_EQ(StaticBackend()->GetPermissionKeysByRoles(lang::Background(), {"r"}),
            std::vector<std::string>{"generic#s:b/read"});
}

TEST_F(StaticRolesTest, ProfileAndLogout) {
  auto user = User("u9");
  auto reply = Call(Profile, "GET", "/account/profile", "", user);
  EXPECT_EQ(reply.code, 200);
  EXPECT_EQ(reply.body, R"({"id":"u9","name":"u9","preferences":{}})");
  // Without assigned permissions the reply has no "permissions" member at all; with them it is
  // appended last.
  user->UserAssignedPermission = core_security::NewUserAssignedPermission({"generic#s:p/read"}, {});
  reply = Call(Profile, "GET", "/account/profile", "", user);
  EXPECT_EQ(reply.body, R"({"id":"u9","name":"u9","preferences":{},"permissions":["generic#s:p/read"]})");
  reply = Call(Profile, "GET", "/account/profile", "", nullptr);
  EXPECT_EQ(reply.code, 401);
  // Logging out without a session user still succeeds, unlike reading the profile, which answers
  // 401.
  reply = Call(Logout, "POST", "/account/logout", "", nullptr);
  EXPECT_EQ(reply.code, 200);
  EXPECT_EQ(reply.body, R"({"status":"ok"})");
}

}  // namespace
}  // namespace framework::modules::security
