/*
 * Runs the tenant filter and the stored-profile answer inside the module fixture's environment.
 * The fixture turns on security and managed mode and stores one integration with a tenant and one
 * without. Through puts a small "next" handler behind a freshly applied filter and sends it one
 * request, so the system config of that moment counts. The filter cases check both the reply and
 * the tenant left in the user's session.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/integration.h"
#include "framework/core/api/options.h"
#include "framework/core/global/global.h"
#include "framework/core/kv/kv.h"
#include "framework/core/lang/json.h"
#include "framework/core/security/user_permission.h"
#include "framework/modules/security/security_test_support.h"
#include "framework/plugins/enterprise/cloud_login.h"
#include "framework/plugins/enterprise/tenant.h"
#include "plugins/enterprise/managed/profile/profile.h"

namespace plugins::enterprise::managed::profile {
namespace {

namespace config = ::framework::core::config;
namespace global = ::framework::core::global;
namespace httpserver = ::framework::lib::httpserver;
namespace kv = ::framework::core::kv;
namespace lang = ::framework::core::lang;
namespace tenancy = ::framework::plugins::enterprise;
using ::framework::modules::security::testing::ModuleTest;
using UserPtr = ::framework::core::security::UserPtr;

// A field's JSON; "null" when absent.
std::string Text(const lang::Value* v) {
  if (v == nullptr) return "null";
  auto text = lang::json::Encode(*v);
  return text ? *text : "";
}

class ManagedProfileTest : public ModuleTest {
 protected:
  // Changes a copy of the system config and swaps it in, so a holder of the old shared pointer
  // keeps its values. The managed flag has to be on before a test body calls Register, which
  // otherwise does nothing.
  ManagedProfileTest() {
    auto cfg = std::make_shared<config::SystemConfig>(*global::Env()->GetSystemConfig());
    cfg->WebAppConfig.Security.Enabled = true;
    cfg->WebAppConfig.Security.Managed = true;
    global::Env()->SetSystemConfig(cfg);
    // Apart from their ids the two records differ only in `_system.tenant_id`, so a different
    // outcome comes from the tenant alone.
    orm_->Put("integration", "withtenant",
              R"({"id":"withtenant","guest":{"enabled":true,"run_as":"u42"},"_system":{"tenant_id":"T1"}})");
    orm_->Put("integration", "notenant", R"({"id":"notenant","guest":{"enabled":true,"run_as":"u42"}})");
  }

  static UserPtr Guest(const std::string& integration) {
    // The "integration" session value is what makes the filter treat this user as a guest; a plain
    // User has none.
    UserPtr user = User("u42", {"widget"});
    user->Set("integration", integration);
    return user;
  }

  static api::HandlerOptions Login(bool optional) {
    api::HandlerOptions options;
    (optional ? options.OptionLogin : options.RequireLogin) = true;
    return options;
  }

  // The filtered route's reply: 200 "next" when the filter passed it on.
  static Reply Through(const api::HandlerOptions& options, const UserPtr& user, const std::string& header) {
    IntegrationTenantFilter filter;
    api::router::Handle handle = filter.ApplyFilter(
        "GET", "/query/_search", &options,
        [](httpserver::ResponseWriter& w, httpserver::Request&, const api::router::Params&) {
          w.WriteHeader(200);
          w.Write("next");
        });
    return Call(
        [&](httpserver::ResponseWriter& w, httpserver::Request& r, const api::router::Params& ps) {
          // Set here, before the filtered handle reads it; an empty string means the request
          // carries no header.
          if (!header.empty()) r.Header.Set(core::kIntegrationHeader, header);
          handle(w, r, ps);
        },
        "GET", "/query/_search", "", user);
  }
};

// Each refusal has a twin with optional login, where the same request reaches "next" without a
// tenant.
TEST_F(ManagedProfileTest, GuestsTakeTheTenantOfTheirIntegration) {
  struct Case {
    const char* name;
    bool guest;
    const char* integration;  // the session's
    const char* header;
    bool optional;
    int code;
    const char* body;  // a refusal's message
    const char* tenant;
    const char* owner;
  } cases[] = {
      {"single sign-on user untouched", false, "", "withtenant", false, 200, "", "", ""},
      {"guest gets the tenant and run_as", true, "withtenant", "withtenant", false, 200, "", "T1", "u42"},
      {"guest without header", true, "withtenant", "", false, 403, "request header [APP-INTEGRATION-ID] not found",
       "", ""},
      {"guest without header, optional login", true, "withtenant", "", true, 200, "", "", ""},
      {"unknown integration", true, "withtenant", "absent", false, 403,
       "failed to get integration [absent]: integration not found", "", ""},
      {"unknown integration, optional login", true, "withtenant", "absent", true, 200, "", "", ""},
      {"integration without tenant", true, "notenant", "notenant", false, 403,
       "tenantID not found, integration [notenant] has no [_system.tenant_id] set", "", ""},
      {"integration without tenant, optional login", true, "notenant", "notenant", true, 200, "", "", ""},
  };
  for (const Case& c : cases) {
    UserPtr user = c.guest ? Guest(c.integration) : User("sso-user");
    Reply got = Through(Login(c.optional), user, c.header);
    EXPECT_EQ(got.code, c.code) << c.name;
    if (c.code == 200) {
      EXPECT_EQ(got.body, "next") << c.name;
    } else {
      EXPECT_NE(got.body.find(c.body), std::string::npos) << c.name << ": " << got.body;
    }
    // Checked after refusals too: a request that was refused, or passed only because login is
    // optional, must leave both values empty.
    EXPECT_EQ(tenancy::GetTenantInfoFromUserSession(*user), std::make_pair(std::string(c.tenant), std::string(c.owner)))
        << c.name;
  }
}

TEST_F(ManagedProfileTest, WithoutSessionUser) {
  EXPECT_EQ(Through(Login(true), nullptr, "withtenant").body, "next");
  // A missing user on a route that requires login means the filters ran in the wrong order, so it
  // shows as a panic and not as a 403.
  EXPECT_EQ(Through(Login(false), nullptr, "withtenant").panic,
            "IntegrationTenantFilter: user not found in context, AuthFilter must run before this filter");
}

TEST_F(ManagedProfileTest, RoutesWithoutLoginAndSecurityOffAreNotWrapped) {
  IntegrationTenantFilter filter;
  // A wrapped route would refuse this guest without the header.
  EXPECT_EQ(Through(api::HandlerOptions{}, Guest("withtenant"), "").body, "next");
  // Through applies the filter anew and so sees this config: with security off, even a route that
  // requires login stays unwrapped.
  auto cfg = std::make_shared<config::SystemConfig>(*global::Env()->GetSystemConfig());
  cfg->WebAppConfig.Security.Enabled = false;
  global::Env()->SetSystemConfig(cfg);
  EXPECT_EQ(Through(Login(false), Guest("withtenant"), "").body, "next");
}

TEST_F(ManagedProfileTest, ProfileAnswersTheStoredProfileWithPermissionKeys) {
  Register();
  UserPtr user = User("u1");
  user->UserAssignedPermission = ::framework::core::security::NewUserAssignedPermission({"ruvo#chat/read"}, {});
  // These two values form the key "T1:u1" under which the profile is stored further down.
  tenancy::SetUserSessionWithTenantInfo(*user, "T1", "u1");

  auto profile = [&](const UserPtr& who) {
    // Makes the same call as profileHandler in register.cpp, which can't be reached from here
    // because it sits in an unnamed namespace.
    return Call(
        [](httpserver::ResponseWriter& w, httpserver::Request& r, const api::router::Params&) {
          tenancy::AnswerStoredProfile(w, r, tenancy::MissingProfile::Empty);
        },
        "GET", "/account/profile", "", who);
  };
  // Never logged in through single sign-on: an empty profile with the keys.
  Reply empty = profile(user);
  EXPECT_EQ(empty.code, 200) << empty.panic;
  auto emptyJSON = lang::json::Parse(empty.body);
  ASSERT_TRUE(emptyJSON);
  EXPECT_EQ(Text(emptyJSON->Find("permissions")), R"(["ruvo#chat/read"])");
  EXPECT_EQ(Text(emptyJSON->Find("name")), "null");

  // ASSERT_FALSE because AddValue returns an error, empty on success. The stored JSON has no
  // permissions, so the keys in the next answer come from the session user.
  ASSERT_FALSE(kv::AddValue("user_profile", "T1:u1", R"({"id":"u1","name":"Ann","email":"a@x"})"));
  auto stored = lang::json::Parse(profile(user).body);
  ASSERT_TRUE(stored);
  EXPECT_EQ(Text(stored->Find("name")), R"("Ann")");
  EXPECT_EQ(Text(stored->Find("permissions")), R"(["ruvo#chat/read"])");

  // A user without tenant info gets the same 401 as no user at all, not an empty profile.
  EXPECT_EQ(profile(User("no-tenant")).code, 401);
  EXPECT_EQ(profile(nullptr).code, 401);
}

}  // namespace
}  // namespace plugins::enterprise::managed::profile
