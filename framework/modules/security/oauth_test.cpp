/*
 * Tests the parts of the OAuth login that need no real provider: the provider and callback
 * registries, the lookup of client settings, the authorization URL, token validity, redirect
 * targets and bootstrap administrators. Most tests walk a table of cases and name the failing case
 * in the message. The registries and the system configuration are shared by the whole process, so
 * the fixture empties the registries around each test and tests set the configuration they need
 * through Configure.
 */
#include "framework/modules/security/oauth.h"

#include <chrono>

#include "framework/core/global/global.h"
#include "framework/core/security/permission.h"
#include "framework/modules/security/oauth_backend.h"
#include "framework/modules/security/oauth_client.h"
#include "framework/modules/security/oauth_routes.h"
#include "framework/modules/security/security_test_support.h"

namespace framework::modules::security {
namespace {

namespace global = framework::core::global;

// Resets the registries both before and after a test. The second reset also drops callbacks that
// refer to local variables of the finished test.
class OAuthTest : public testing::ModuleTest {
 protected:
  OAuthTest() { internal::ResetOAuthRegistriesForTest(); }
  ~OAuthTest() override { internal::ResetOAuthRegistriesForTest(); }

  // Replaces the OAuth entries and the cluster name of the system configuration.
  static void Configure(std::map<std::string, config::OAuthConfig> entries, std::string cluster = "") {
    // Works on a copy and then swaps it in, so code still holding the earlier configuration object
    // does not see it change.
    auto cfg = std::make_shared<config::SystemConfig>(*global::Env()->GetSystemConfig());
    cfg->WebAppConfig.Security.Authentication.OAuth = std::move(entries);
    cfg->ClusterConfig.Name = std::move(cluster);
    global::Env()->SetSystemConfig(cfg);
  }

  // Sets only what the lookups need. The client ID stays empty, which lets tests reach the
  // fallbacks for it.
  static config::OAuthConfig Entry(std::string provider, std::vector<std::string> admins = {}, bool enabled = true) {
    config::OAuthConfig e;
    e.Enabled = enabled;
    e.Provider = std::move(provider);
    e.BootstrapAdminUsers = std::move(admins);
    return e;
  }
};

// A provider without defaults or profiles. It fills a registry slot, so that lookups succeed and
// settings come from the configuration alone.
class NoProfile final : public OAuthProvider {
 public:
  std::optional<config::OAuthConfig> GetOauthConfig() override { return std::nullopt; }
  UserExternalProfilePtr GetProfile(const orm::ContextRef&, const config::OAuthConfig&, const OAuth2Config&,
                                    const OAuthToken&) override {
    return nullptr;
  }
};

// Registers in mixed order to show that the type's own callbacks run first and those for "*"
// follow, each group in the order of registration.
TEST_F(OAuthTest, CallbacksOfTheTypeComeBeforeThoseOfEveryType) {
  std::vector<std::string> called;
  auto named = [&called](std::string name) {
    // The name is captured by value because it is gone once named returns; the list is shared by
    // reference, so that all callbacks write to the same one.
    return [&called, name](httpserver::ResponseWriter&, httpserver::Request&, const Params&,
                           const UserExternalProfilePtr&) {
      called.push_back(name);
      return true;
    };
  };
  RegisterOAuthCallback("*", nullptr, named("any-1"));
  RegisterOAuthCallback("github", nullptr, named("github"));
  // The only callback with a tag filter. The others pass a null filter, which accepts any tag.
  RegisterOAuthCallback("google", [](std::string_view tag) { return tag == "g"; }, named("google"));
  RegisterOAuthCallback("*", nullptr, named("any-2"));

  // "cloud" has no callbacks of its own and gets only the general ones. Asking for "*" itself must
  // list those once, not twice.
  struct {
    std::string type;
    std::string tag;
    std::vector<std::string> want;
  } cases[] = {
      {"github", "", {"github", "any-1", "any-2"}},
      {"github", "whatever", {"github", "any-1", "any-2"}},
      {"google", "g", {"google", "any-1", "any-2"}},
      {"google", "", {"any-1", "any-2"}},
      {"cloud", "", {"any-1", "any-2"}},
      {"*", "", {"any-1", "any-2"}},
  };
  for (const auto& c : cases) {
    called.clear();
    httpserver::Request r = httpserver::NewRequest("GET", "/", "");
    httpserver::ResponseRecorder w;
    for (const OAuthCallback& cb : GetOAuthCallbacks(c.type)) {
      // Ignores the callback's answer, unlike CallbackHandler, since only the order is under test.
      if (cb.MatchFunc(c.tag)) cb.CallbackFunc(w, r, {}, nullptr);
    }
    EXPECT_EQ(called, c.want) << c.type << "/" << c.tag;
  }
}

TEST_F(OAuthTest, ProvidersByName) {
  auto first = std::make_shared<NoProfile>();
  auto second = std::make_shared<NoProfile>();
  RegisterOAuthProvider("github", first);
  // A second registration under the same name replaces the first, and the lookup must return the
  // later object.
  RegisterOAuthProvider("github", second);
  ASSERT_TRUE(GetOAuthProvider("github"));
  EXPECT_EQ(*GetOAuthProvider("github"), second);
  auto missing = GetOAuthProvider("gitlab");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Error(), "invalid provider: gitlab");
  EXPECT_EQ(GetExternalUserProfileID("github", "octo"), "github::octo");
  EXPECT_EQ(GetOauthSessionKey(), "oauth-session");
}

TEST_F(OAuthTest, AuthConfigResolution) {
  RegisterOAuthProvider("github", std::make_shared<NoProfile>());
  config::OAuthConfig named = Entry("github");
  named.ClientID = "mine";
  named.ClientSecret = "s3cret";
  named.AuthorizeUrl = "http://idp.test/auth";
  named.Scopes = {"a", "b"};
  // Three entries for one provider: complete, without a client ID, and disabled.
  Configure({{"named", named}, {"bare", Entry("github")}, {"off", Entry("github", {}, false)}}, "cluster-x");

  AuthConfig auth = MustGetAuthConfig("github", "named");
  EXPECT_EQ(auth.Client.ClientID, "mine");
  EXPECT_EQ(auth.Client.ClientSecret, "s3cret");
  // The scopes are joined by a space, which is encoded as "+", and the parameters come out in
  // alphabetical order. The entry has no redirect URL, so redirect_uri is absent.
  EXPECT_EQ(AuthCodeURL(auth.Client, "st"), "http://idp.test/auth?client_id=mine&response_type=code&scope=a+b&state=st");
  // Without a client ID the cluster name stands in. Once that is empty too, as after the next
  // Configure, the instance ID does.
  EXPECT_EQ(MustGetAuthConfig("github", "bare").Client.ClientID, "cluster-x");
  Configure({{"bare", Entry("github")}});
  EXPECT_EQ(MustGetAuthConfig("github", "bare").Client.ClientID, global::Env()->GetInstanceID());

  // A disabled entry gives the same message as an absent one. For "gitlab" the unregistered
  // provider is reported, not the configuration.
  struct {
    std::string type, id, want;
  } failures[] = {
      {"github", "off", "oauth config github/off not found"},
      {"github", "absent", "oauth config github/absent not found"},
      {"gitlab", "bare", "invalid provider: gitlab"},
  };
  for (const auto& f : failures) {
    try {
      MustGetAuthConfig(f.type, f.id);
      ADD_FAILURE() << f.id << ": no panic";
    } catch (const lang::Panic& p) {
      EXPECT_EQ(p.Text(), f.want) << f.id;
    }
  }
}

// The address already has a query, so the parameters must follow with "&" and not a second "?".
// Empty scopes add no parameter.
TEST_F(OAuthTest, AuthorizationURLJoinsAnExistingQuery) {
  OAuth2Config cfg{"id one", "", "http://idp.test/auth?x=1", "", "http://app.test/cb?a=b", {}};
  EXPECT_EQ(AuthCodeURL(cfg, "t:1"),
            "http://idp.test/auth?x=1&client_id=id+one&redirect_uri=http%3A%2F%2Fapp.test%2Fcb%3Fa%3Db"
            "&response_type=code&state=t%3A1");
}

// A token without an expiry counts as valid, but one without access token text never does,
// whatever its expiry.
TEST_F(OAuthTest, TokenValidity) {
  const lang::Time now = lang::Now();
  struct {
    const char* name;
    OAuthToken token;
    bool want;
  } cases[] = {
      {"no expiry", {"tok", "bearer", "", std::nullopt}, true},
      {"expires later", {"tok", "bearer", "", now + std::chrono::hours(1)}, true},
      {"expired", {"tok", "bearer", "", now - std::chrono::seconds(1)}, false},
      {"no access token", {"", "bearer", "", std::nullopt}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.token.Valid(), c.want) << c.name;
}

// The refused targets cover an empty text, other hosts written with two slashes or a backslash,
// full URLs, a bare host name, a script URL and a line break that would reach the response
// headers.
TEST_F(OAuthTest, RedirectTargetsAreLocalPaths) {
  struct {
    std::string target;
    bool local;
  } cases[] = {
      {"/app", true},           {"/", true},
      {"/a/b?c=d", true},       {"", false},
      {"//evil.test/x", false}, {"/\\evil.test", false},
      {"https://evil.test/x", false}, {"evil.test", false},
      {"javascript:alert(1)", false}, {"/a\r\nSet-Cookie: x=y", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLocalPath(c.target), c.local) << c.target;
  // The joins show that a doubled slash collapses, a final slash survives and ".." is resolved.
  EXPECT_EQ(JoinProxyPath("/proxy", "/app"), "/proxy/app");
  EXPECT_EQ(JoinProxyPath("/proxy/", "/"), "/proxy/");
  EXPECT_EQ(JoinProxyPath("/proxy", "/a/../b/"), "/proxy/b/");
}

TEST_F(OAuthTest, ErrorSuffix) {
  EXPECT_EQ(joinError("/failed", nullptr), "/failed");
  EXPECT_EQ(joinError("/failed", lang::NewError("bad thing & more")), "/failed?err=bad+thing+%26+more");
  EXPECT_EQ(joinError("/failed?x=1", lang::NewError("e")), "/failed?x=1?err=e");
}

TEST_F(OAuthTest, BootstrapAdministratorsOfTheirProviderOnly) {
  // Makes sure at least one permission key exists. With none, the full list would equal the empty
  // one and the table could not tell an administrator from anyone else.
  core_security::GetOrInitPermission("generic", "test:oauth", "read");
  Configure({{"gh", Entry("github", {"alice"})}, {"off", Entry("google", {"bob"}, false)}});
  OAuthSecurityBackend backend;
  const auto all = core_security::GetAllPermissionKeys();
  // Only the exact name under its own provider counts: "alice2" merely starts with a listed name,
  // "alice" is listed for another provider, and bob's entry is disabled.
  struct {
    std::string provider, user;
    bool admin;
  } cases[] = {
      {"github", "alice", true},
      {"github", "alice2", false},
      {"google", "alice", false},
      {"google", "bob", false},
  };
  for (const auto& c : cases) {
    auto keys = backend.GetPermissionKeysByUserID(lang::Background(), c.provider, c.user, c.user);
    EXPECT_EQ(keys, c.admin ? all : std::vector<core_security::PermissionKey>{}) << c.provider << "/" << c.user;
  }
  // This backend grants by user, so even the role "admin" yields no keys here.
  EXPECT_TRUE(backend.GetPermissionKeysByRoles(lang::Background(), {"admin"}).empty());
}

}  // namespace
}  // namespace framework::modules::security
