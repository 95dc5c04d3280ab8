#include <algorithm>

#include "framework/core/errors/errors.h"
#include "framework/core/global/global.h"
#include "framework/core/orm/facade.h"
#include "framework/core/security/permission.h"
#include "framework/core/security/session_user.h"
#include "framework/modules/security/records.h"
#include "framework/modules/security/security_test_support.h"
#include "framework/plugins/enterprise/authorization.h"
#include "framework/plugins/enterprise/principal.h"
#include "framework/plugins/enterprise/tenant.h"
#include "framework/plugins/enterprise/user_entity.h"

namespace framework::plugins::enterprise {
namespace {

namespace global = framework::core::global;
namespace config = framework::core::config;

// A stored record of the tests.
struct Memo : orm::ORMObjectBase {
  std::string Text;
};

}  // namespace
}  // namespace framework::plugins::enterprise

namespace framework::plugins::enterprise {
DECLARE_RECORD(Memo);
DESCRIBE_RECORD(Memo, BASES(orm::ORMObjectBase), (Text, R"(json:"text")"));

namespace {

// Gives each role one key.
class RoleKeys final : public core_security::AuthorizationBackend {
 public:
  explicit RoleKeys(std::map<std::string, std::string> keys) : keys_(std::move(keys)) {}
  std::vector<core_security::PermissionKey> GetPermissionKeysByRoles(const lang::Context&,
                                                                     const std::vector<std::string>& roles) override {
    std::vector<core_security::PermissionKey> out;
    for (const auto& role : roles) {
      if (auto it = keys_.find(role); it != keys_.end()) out.push_back(it->second);
    }
    return out;
  }
  std::vector<core_security::PermissionKey> GetPermissionKeysByUserID(const lang::Context&, const std::string&,
                                                                      const std::string&,
                                                                      const std::string&) override {
    return {};
  }

 private:
  std::map<std::string, std::string> keys_;
};

class ManagedTest : public framework::modules::security::testing::ModuleTest {
 protected:
  ManagedTest() {
    auto cfg = std::make_shared<config::SystemConfig>(*global::Env()->GetSystemConfig());
    cfg->WebAppConfig.Security.Managed = true;
    cfg->WebAppConfig.Security.Authorization.Native.Enabled = true;
    global::Env()->SetSystemConfig(cfg);
  }

  static core_security::UserPtr Member(const std::string& id, const std::string& tenant) {
    auto user = User(id, {}, "cloud");
    SetUserSessionWithTenantInfo(*user, tenant, id);
    return user;
  }

  static orm::ContextRef As(const core_security::UserPtr& user, std::optional<int> scope = std::nullopt) {
    orm::ContextRef ctx = orm::NewContextWithParent(core_security::AddUserToContext(lang::Background(), user));
    if (scope) ctx->PermissionScope(*scope);
    return ctx;
  }

  static orm::ContextRef System() {
    orm::ContextRef ctx = orm::NewContext();
    ctx->DirectAccess().PermissionScope(2);
    return ctx;
  }

  static std::shared_ptr<Memo> Stored(const std::string& id, const std::string& tenant, const std::string& owner = "") {
    auto memo = std::make_shared<Memo>();
    memo->ID = id;
    memo->Text = id;
    if (!tenant.empty()) memo->SetSystemValue(orm::kSystemTenantID, tenant);
    if (!owner.empty()) memo->SetOwnerID(owner);
    return memo;
  }

  // The error text of a hook result or of a raised panic; "" when it passed.
  template <class F>
  static std::string Outcome(F&& fn) {
    try {
      orm::HookResult r = fn();
      return r.err ? r.err.Error() : std::string();
    } catch (const lang::Panic& p) {
      return "panic: " + p.Text();
    }
  }

  std::vector<std::string> MemoIDs(const orm::ContextRef& ctx) {
    orm::WithModel(ctx, Memo{});
    orm::QueryBuilder qb = orm::NewQuery();
    auto result = orm::SearchV2(ctx, &qb);
    EXPECT_TRUE(result);
    auto hits = ParseSearchHits(PayloadText(*result));
    EXPECT_TRUE(hits);
    std::vector<std::string> ids;
    for (const auto& h : hits->first) ids.push_back(h.ID);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

TEST_F(ManagedTest, SessionAndRecordTenantFields) {
  auto user = User("u1");
  EXPECT_EQ(GetTenantInfoFromUserSession(*user), std::make_pair(std::string(), std::string()));
  try {
    MustGetTenantIDFromUserSession(*user);
    ADD_FAILURE() << "no panic without a tenant";
  } catch (const lang::Panic& p) {
    EXPECT_EQ(p.Text(), "invalid data access, tenant id was not found");
  }
  SetUserSessionWithTenantInfo(*user, "T1", "u1");
  EXPECT_EQ(GetTenantInfoFromUserSession(*user), std::make_pair(std::string("T1"), std::string("u1")));
  EXPECT_EQ(MustGetTenantIDFromUserSession(*user), "T1");

  Memo memo;
  SetTenantInfo(&memo, "T2", "u2");
  EXPECT_EQ(GetTenantInfo(&memo), std::make_pair(std::string("T2"), std::string("u2")));
}

TEST_F(ManagedTest, WithTheModeOffAMissingTenantIsNoFault) {
  auto cfg = std::make_shared<config::SystemConfig>(*global::Env()->GetSystemConfig());
  cfg->WebAppConfig.Security.Managed = false;
  global::Env()->SetSystemConfig(cfg);
  auto user = User("u1");
  EXPECT_EQ(MustGetTenantIDFromUserSession(*user), "");
}

TEST_F(ManagedTest, DataHooks) {
  const auto t1 = Member("u1", "T1");
  const auto noTenant = User("u9", {}, "cloud");
  struct {
    const char* name;
    std::function<orm::HookResult()> run;
    std::string want;
  } cases[] = {
      {"get scope 2, other tenant, before", [&] { return tenantReadAndDeleteCheck(As(t1, 2), orm::kOpGet, Stored("a", "T2").get()); }, ""},
      {"get scope 2, other tenant, after", [&] { return tenantResultCheck(As(t1, 2), orm::kOpGet, Stored("a", "T2").get()); }, ""},
      {"get, other tenant, after", [&] { return tenantResultCheck(As(t1), orm::kOpGet, Stored("a", "T2").get()); }, "invalid data access"},
      {"get, own tenant, after", [&] { return tenantResultCheck(As(t1), orm::kOpGet, Stored("a", "T1").get()); }, ""},
      {"get, no tenant, after", [&] { return tenantResultCheck(As(t1), orm::kOpGet, Stored("a", "").get()); }, ""},
      {"delete, no tenant", [&] { return tenantReadAndDeleteCheck(As(t1), orm::kOpDelete, Stored("a", "").get()); }, "invalid data access"},
      {"delete, own tenant", [&] { return tenantReadAndDeleteCheck(As(t1), orm::kOpDelete, Stored("a", "T1").get()); }, ""},
      {"delete scope 2, other tenant", [&] { return tenantReadAndDeleteCheck(As(t1, 2), orm::kOpDelete, Stored("a", "T2").get()); }, "invalid data access"},
      {"delete scope 2, session without tenant", [&] { return tenantReadAndDeleteCheck(As(noTenant, 2), orm::kOpDelete, Stored("a", "T1").get()); }, "panic: invalid data access, tenant id was not found"},
      {"get without user", [&] { return tenantResultCheck(orm::NewContext(), orm::kOpGet, Stored("a", "T1").get()); }, "panic: invalid user: user not found: <nil>"},
      {"no context", [&] { return tenantCreateStamp(nullptr, orm::kOpCreate, Stored("a", "").get()); }, "panic: invalid data access"},
      {"update, other tenant without owner", [&] { return tenantUpdateCheck(As(t1), orm::kOpUpdate, Stored("a", "T2").get()); }, "invalid data access"},
      {"update, other tenant and owner", [&] { return tenantUpdateCheck(As(t1), orm::kOpSave, Stored("a", "T2", "u2").get()); }, "invalid data access"},
      {"update, own tenant", [&] { return tenantUpdateCheck(As(t1), orm::kOpSave, Stored("a", "T1", "u1").get()); }, ""},
      {"update scope 2, other tenant", [&] { return tenantUpdateCheck(As(t1, 2), orm::kOpSave, Stored("a", "T2", "u2").get()); }, ""},
      {"update without tenant, no assignment", [&] {
         auto ctx = As(t1);
         ctx->SetValue(orm::kAssignToCurrentUserIfNotExists, false);
         return tenantUpdateCheck(ctx, orm::kOpUpdate, Stored("a", "").get());
       }, "panic: missing tenant and user info"},
  };
  for (const auto& c : cases) EXPECT_EQ(Outcome(c.run), c.want) << c.name;
}

TEST_F(ManagedTest, WritesStampTheCallersTenant) {
  const auto t1 = Member("u1", "T1");
  auto created = Stored("c", "T2");
  ASSERT_EQ(Outcome([&] { return tenantCreateStamp(As(t1), orm::kOpCreate, created.get()); }), "");
  EXPECT_EQ(created->GetSystemString(orm::kSystemTenantID), "T1");
  auto kept = Stored("k", "T2");
  ASSERT_EQ(Outcome([&] { return tenantCreateStamp(As(t1, 2), orm::kOpCreate, kept.get()); }), "");
  EXPECT_EQ(kept->GetSystemString(orm::kSystemTenantID), "T2");
  auto orphan = Stored("o", "");
  ASSERT_EQ(Outcome([&] { return tenantUpdateCheck(As(t1), orm::kOpUpdate, orphan.get()); }), "");
  EXPECT_EQ(orphan->GetSystemString(orm::kSystemTenantID), "T1");
}

TEST_F(ManagedTest, SearchesAndDeletesByQueryStayInTheTenant) {
  registerTenantHooks();
  for (const auto& [id, tenant] : std::vector<std::pair<std::string, std::string>>{
           {"t1-a", "T1"}, {"t1-b", "T1"}, {"t2-a", "T2"}, {"none", ""}}) {
    ASSERT_EQ(orm::Save(System(), Stored(id, tenant)), nullptr) << id;
  }
  const auto t1 = Member("u1", "T1"), t2 = Member("u2", "T2");
  EXPECT_EQ(MemoIDs(As(t1)), (std::vector<std::string>{"none", "t1-a", "t1-b"}));
  EXPECT_EQ(MemoIDs(As(t2)), (std::vector<std::string>{"none", "t2-a"}));
  EXPECT_EQ(MemoIDs(As(t1, 2)), (std::vector<std::string>{"none", "t1-a", "t1-b", "t2-a"}));

  orm::ContextRef ctx = orm::WithModel(As(t1), Memo{});
  orm::QueryBuilder all = orm::NewQuery();
  ASSERT_TRUE(orm::DeleteByQuery(ctx, &all));
  EXPECT_EQ(MemoIDs(System()), (std::vector<std::string>{"none", "t2-a"}));
}

TEST_F(ManagedTest, DisplayNameFallback) {
  struct {
    const char* nickname;
    const char* username;
    const char* email;
    const char* id;
    std::string want;
  } cases[] = {
      {"Nick", "user", "a@b.test", "id1", "Nick"}, {"", "user", "a@b.test", "id1", "user"},
      {"", "", "ann@b.test", "id1", "ann"},       {"", "", "plain", "id1", "plain"},
      {"", "", "@b.test", "id1", "id1"},          {"", "", "", "id1", "id1"},
      {"", "", "", "", "N/A"},
  };
  for (const auto& c : cases) {
    UserProfile p;
    p.Nickname = c.nickname;
    p.Username = c.username;
    p.Email = c.email;
    p.ID = c.id;
    EXPECT_EQ(p.GetDisplayName(), c.want) << c.nickname << "/" << c.username << "/" << c.email << "/" << c.id;
  }
}

TEST_F(ManagedTest, LabelsOfPrincipalsThenAccounts) {
  auto principal = [](std::string id, std::string type, std::string name) {
    auto p = std::make_shared<core_security::OrganizationPrincipalCache>();
    p->ID = principalCacheID("T1", id);
    p->Principal = core_security::OrganizationPrincipal{id, type, name, name + " desc", ""};
    return p;
  };
  ASSERT_EQ(orm::Save(System(), principal("u1", "user", "Ann")), nullptr);
  ASSERT_EQ(orm::Save(System(), principal("team1", "team", "Team")), nullptr);
  auto account = std::make_shared<core_security::UserAccount>();
  account->ID = "native1";
  account->Name = "Nat";
  account->Email = "nat@x.test";
  ASSERT_EQ(orm::Save(System(), account), nullptr);

  UserEntityProvider provider;
  auto labels = provider.GenEntityLabel(lang::Background(), "user", {"native1", "u1", "missing", "team1"});
  std::vector<std::string> got;
  for (const auto& l : labels) got.push_back(l.ID + ":" + l.Icon + ":" + l.Title + ":" + l.Subtitle);
  ASSERT_EQ(got.size(), 3u);
  std::vector<std::string> principals(got.begin(), got.begin() + 2);
  std::sort(principals.begin(), principals.end());
  EXPECT_EQ(principals, (std::vector<std::string>{"team1:users:Team:Team desc", "u1:circle-user:Ann:Ann desc"}));
  EXPECT_EQ(got[2], "native1:circle-user:Nat:nat@x.test");

  auto card = provider.GenEntityInfo(lang::Background(), "team", "team1");
  ASSERT_TRUE(card);
  EXPECT_EQ(card->Type + ":" + card->ID + ":" + card->Icon + ":" + card->Title, "team:team1:users:Team");
  EXPECT_FALSE(provider.GenEntityInfo(lang::Background(), "user", "missing"));
}

TEST_F(ManagedTest, CloudBackendGivesTheKeysOfUserAndTeamRecords) {
  const auto editKey = core_security::GetOrInitPermission("generic", "test:doc", "edit");
  const auto viewKey = core_security::GetOrInitPermission("generic", "test:doc", "view");
  core_security::RegisterAuthorizationProvider("cloud", std::make_shared<CloudSecurityBackend>());
  core_security::RegisterAuthorizationProvider(
      "roles", std::make_shared<RoleKeys>(std::map<std::string, std::string>{{"doc-editor", editKey},
                                                                             {"doc-viewer", viewKey}}));
  auto record = [](std::string id, std::string type, std::string principal, std::string role) {
    auto r = std::make_shared<AuthorizationRecord>();
    r->ID = std::move(id);
    r->PrincipalType = std::move(type);
    r->PrincipalId = std::move(principal);
    r->Roles = {std::move(role)};
    return r;
  };
  ASSERT_EQ(orm::Save(System(), record("r1", "user", "u1", "doc-editor")), nullptr);
  ASSERT_EQ(orm::Save(System(), record("r2", "team", "team1", "doc-viewer")), nullptr);
  ASSERT_EQ(orm::Save(System(), record("r3", "user", "u2", "doc-viewer")), nullptr);

  CloudSecurityBackend backend;
  const lang::Context withTeams =
      lang::WithValue(lang::Background(), core_security::kTeamsContextKey, std::vector<std::string>{"team1"});
  struct {
    const char* name;
    lang::Context ctx;
    std::string provider, user;
    std::vector<std::string> want;
  } cases[] = {
      {"user and team", withTeams, "default_native_auth_backend", "u1", {editKey, viewKey}},
      {"user only", lang::Background(), "default_native_auth_backend", "u1", {editKey}},
      {"team only", withTeams, "default_native_auth_backend", "nobody", {viewKey}},
      {"managed login", withTeams, "cloud", "u1", {}},
  };
  for (const auto& c : cases) {
    auto keys = backend.GetPermissionKeysByUserID(c.ctx, c.provider, c.user, c.user);
    std::sort(keys.begin(), keys.end());
    auto want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(keys, want) << c.name;
  }

  // Before any record was written its index does not exist: no keys, no failure.
  orm_->FailNext("search", framework::core::errors::New("[404] index_not_found_exception: no such index"));
  EXPECT_TRUE(backend.GetPermissionKeysByUserID(lang::Background(), "default_native_auth_backend", "u1", "u1").empty());
  orm_->FailNext("search", framework::core::errors::New("connection refused"));
  EXPECT_THROW(backend.GetPermissionKeysByUserID(lang::Background(), "default_native_auth_backend", "u1", "u1"),
               lang::Panic);
}

}  // namespace
}  // namespace framework::plugins::enterprise
