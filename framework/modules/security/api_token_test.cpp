/*
 * Tests tokens from issue to revocation: the text's form, what is stored, login by header, the
 * index, ownership, the HTTP handlers and the permissions granted at use. Most cases run with
 * native token mode off and issue through the fixture, then look the token up by its text or
 * fingerprint. One case switches native mode on and registers the native backends to follow a
 * token while its owner's role, and then the owner, changes. The mode is shared by the whole
 * process, so the fixture resets it around each test.
 */
#include "framework/modules/security/api_token.h"

#include <chrono>
#include <regex>
#include <thread>

#include "framework/core/kv/kv.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/json.h"
#include "framework/core/orm/facade.h"
#include "framework/core/security/permission.h"
#include "framework/modules/security/api_token_routes.h"
#include "framework/modules/security/native.h"
#include "framework/modules/security/security_test_support.h"
#include "framework/modules/security/static_backend.h"

namespace framework::modules::security {
namespace {

namespace kv = framework::core::kv;
namespace lang = framework::core::lang;

// Reads lang::Now rather than the system clock directly, the same source the issue handler
// computes expiries from.
int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(lang::Now().time_since_epoch()).count();
}

// The mode is cleared both before and after a test, so a test that turns it on and stops early at
// an ASSERT cannot affect the next one.
class APITokenTest : public testing::ModuleTest {
 protected:
  APITokenTest() { SetNativeTokenMode(false); }
  ~APITokenTest() override { SetNativeTokenMode(false); }

  // Issues a key-value token for the user; the text.
  std::string Issue(const core_security::UserPtr& user, std::vector<std::string> keys, int64_t expireIn) {
    // `expireIn` is an absolute time in seconds despite its name, or 0 for no expiry. The empty
    // name and description are accepted here.
    auto issued = CreateAPIToken(user.get(), "", "", "general", expireIn, std::move(keys));
    // EXPECT is used since ASSERT cannot return from a function with a result; on failure the
    // caller gets an empty text.
    EXPECT_TRUE(issued) << (issued ? "" : issued.error().Error());
    return issued ? issued->Find("access_token")->AsString() : "";
  }
  // An empty result means the token was not found, so tests that depend on the id check for that
  // or compare against real ids.
  std::string IDOf(const std::string& text) {
    auto token = GetToken(text);
    return token ? token->ID : "";
  }
};

TEST_F(APITokenTest, TextsAndNames) {
  const std::string text = GenerateTokenText();
  // The pattern must match the whole text, so both the length of 84 and the alphabet of lower-case
  // letters and digits are pinned.
  EXPECT_TRUE(std::regex_match(text, std::regex("[a-z0-9]{84}"))) << text;
  EXPECT_NE(text, GenerateTokenText());
  // An empty prefix falls back to "token"; a given one such as "ci" takes its place. The number
  // and the eight random characters follow in both cases.
  EXPECT_TRUE(std::regex_match(GenerateApiTokenName(""), std::regex("token_[0-9]+_[a-z0-9]{8}")));
  EXPECT_TRUE(std::regex_match(GenerateApiTokenName("ci"), std::regex("ci_[0-9]+_[a-z0-9]{8}")));
}

TEST_F(APITokenTest, TheTextIsKeptNowhere) {
  const std::string text = Issue(User("u1"), {"generic#t:a/read"}, UnixNow() + 100);
  ASSERT_FALSE(text.empty());
  const std::string id = IDOf(text);
  ASSERT_FALSE(id.empty());
  // Covers the three entries an issue leaves: the token under its fingerprint, the index entry
  // under its id, and the list of ids. None may contain the text.
  for (const auto& [bucket, key] : std::vector<std::pair<std::string_view, std::string>>{
           {kTokenBucket, Fingerprint(text)}, {kTokenIndexBucket, id}, {kTokenIndexBucket, std::string(kTokenIDsKey)}}) {
    // GetValue has two layers, a result and an optional value; testing both tells a present entry
    // from a read error and from a missing key.
    auto v = kv::GetValue(bucket, key);
    ASSERT_TRUE(v && *v) << bucket << "/" << key;
    EXPECT_EQ((*v)->find(text), std::string::npos) << bucket << "/" << key;
  }
  EXPECT_FALSE(*kv::GetValue(kTokenBucket, text)) << "no entry under the text itself";
  auto token = GetToken(text);
  ASSERT_TRUE(token);
  // The field named AccessToken holds the fingerprint once stored, so a loaded token cannot give
  // the text back.
  EXPECT_EQ(token->AccessToken, Fingerprint(text));
  EXPECT_EQ(token->GetOwnerID(), "u1");
  EXPECT_EQ(token->Type, "general");
}

TEST_F(APITokenTest, LoginByHeader) {
  // Three expiries: 100 seconds ahead, 0 for a token that does not expire, and one second in the
  // past, which must already be refused.
  const std::string live = Issue(User("u1"), {"generic#t:a/read"}, UnixNow() + 100);
  const std::string forever = Issue(User("u2"), {"generic#t:b/read"}, 0);
  const std::string expired = Issue(User("u3"), {}, UnixNow() - 1);
  struct {
    const char* name;
    std::string header;
    std::string wantError;
    std::string wantUser;
  } cases[] = {
      {"live token", live, "", "u1"},
      {"never expires", forever, "", "u2"},
      {"expired a second ago", expired, "token expired", ""},
      {"unknown", "nope", "invalid X-API-TOKEN", ""},
      {"missing", "", "API token not provided", ""},
  };
  for (const auto& c : cases) {
    httpserver::Request r = httpserver::NewRequest("GET", "/x");
    // The "missing" case leaves the header unset instead of sending an empty one.
    if (!c.header.empty()) r.Header.Set(kAPITokenHeader, c.header);
    httpserver::ResponseRecorder w;
    auto got = byAPITokenHeader(w, r);
    EXPECT_EQ(got ? "" : got.error().Error(), c.wantError) << c.name;
    // Refused cases end here; the remaining checks read the session, which exists only after a
    // successful login.
    if (c.wantUser.empty()) continue;
    ASSERT_TRUE(got && *got) << c.name;
    EXPECT_EQ((*got)->UserID, c.wantUser) << c.name;
    EXPECT_EQ((*got)->Provider, "access_token") << c.name;
    EXPECT_EQ((*got)->Login, Fingerprint(c.header)) << c.name << ": the session keeps no token text";
    // A token session has no roles of its own, so role checks such as the one for "admin" cannot
    // succeed through it.
    EXPECT_TRUE((*got)->Roles.empty()) << c.name;
  }
}

TEST_F(APITokenTest, IndexRemovalAndListing) {
  const std::string a = Issue(User("u1"), {}, 0);
  const std::string b = Issue(User("u2"), {}, 0);
  const std::string idA = IDOf(a), idB = IDOf(b);
  auto listed = ListTokens("u1");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Find("_id")->AsString(), idA);
  // An empty user id lists the tokens of all users, here both; the call for "u1" above returned
  // only one.
  EXPECT_EQ(ListTokens("")->size(), 2u);

  auto [fingerprint, err] = RemoveTokenFromIndex(idA);
  EXPECT_FALSE(err);
  EXPECT_EQ(fingerprint, Fingerprint(a));
  // The second removal must fail, naming the id, and the look-up by id must give the same error.
  auto again = RemoveTokenFromIndex(idA);
  ASSERT_TRUE(again.second);
  EXPECT_EQ(again.second.Error(), "access token not found: " + idA);
  auto found = FindTokenByID(idA);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().Error(), "access token not found: " + idA);
  auto ids = kv::GetValue(kTokenIndexBucket, kTokenIDsKey);
  // Compared as raw JSON: after idA is removed, the list is exactly an array holding idB, with no
  // empty slot left.
  EXPECT_EQ(**ids, "[\"" + idB + "\"]");
}

// Both issues add to the same stored id list. If they read and rewrote it without excluding each
// other, one id could be lost and the comparison would fail.
TEST_F(APITokenTest, ConcurrentIssuesListBothIDs) {
  std::string first, second;
  {
    // The threads join at the end of the block, so `first` and `second` are complete before they
    // are read below.
    std::jthread t1([&] { first = Issue(User("u1"), {}, 0); });
    std::jthread t2([&] { second = Issue(User("u1"), {}, 0); });
  }
  std::vector<std::string> ids;
  ASSERT_FALSE(lang::json::Decode(**kv::GetValue(kTokenIndexBucket, kTokenIDsKey), ids));
  // Either thread may finish first, so both lists are sorted before they are compared.
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> want{IDOf(first), IDOf(second)};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);
}

// The "no owner" case pairs an empty user id with an empty owner id: the two are equal, yet access
// must be refused. The null user and null token cases pin that neither is dereferenced.
TEST_F(APITokenTest, WhoMayOperateAToken) {
  AccessToken owned;
  owned.SetOwnerID("u1");
  AccessToken orphan;
  struct {
    const char* name;
    core_security::UserPtr user;
    const AccessToken* token;
    bool want;
  } cases[] = {
      {"owner", User("u1"), &owned, true},
      {"someone else", User("u2"), &owned, false},
      {"administrator", User("root", {"admin"}), &owned, true},
      {"no owner", User(""), &orphan, false},
      {"no user", nullptr, &owned, false},
      {"no token", User("u1"), nullptr, false},
  };
  for (const auto& c : cases) EXPECT_EQ(canOperateToken(c.user.get(), c.token), c.want) << c.name;
}

// Walks one token through the handlers: refused issue, issue, three refused changes, revoke and
// repeated revoke. The steps depend on each other, as all of them after the issue use its id.
TEST_F(APITokenTest, KeyValueIssueRefusesKeysTheIssuerLacks) {
  core_security::RegisterAuthorizationProvider("access_token", std::make_shared<AccessTokenBackend>());
  auto user = User("u1");
  user->UserAssignedPermission = core_security::NewUserAssignedPermission({"generic#t:a/read"}, {});
  auto reply = Call(RequestAccessToken, "POST", "/auth/access_token", R"({"permissions":["generic#t:b/read"]})", user);
  EXPECT_NE(reply.panic.find("invalid permissions"), std::string::npos) << reply.panic;
  // No permissions are asked for, so the token must receive the single key the user holds, checked
  // further down.
  reply = Call(RequestAccessToken, "POST", "/auth/access_token", R"({"name":"ci"})", user);
  ASSERT_EQ(reply.code, 200) << reply.panic;
  auto answer = lang::json::Parse(reply.body);
  ASSERT_TRUE(answer);
  const std::string text = answer->Find("access_token")->AsString();
  EXPECT_EQ(text.size(), 84u);
  const double expiry = answer->Find("expire_in")->AsFloat();
  // The tolerance of 5 seconds allows for the time passing between the issue and this second
  // reading of the clock.
  EXPECT_NEAR(expiry, static_cast<double>(UnixNow() + 31536000), 5);
  auto token = GetToken(text);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->Permissions, std::vector<std::string>{"generic#t:a/read"});
  EXPECT_EQ(token->Name, "ci");

  const std::string id = token->ID;
  // The id is passed twice: in the path and as the route parameter, the latter being what the
  // handler reads.
  reply = Call(UpdateAccessToken, "PUT", "/auth/access_token/" + id, R"({"name":"ci2","permissions":["generic#t:b/read"]})",
               user, {{"token_id", id}});
  EXPECT_EQ(reply.panic, "invalid permissions");
  // Refused for the missing name alone, before the token is looked up.
  reply = Call(UpdateAccessToken, "PUT", "/auth/access_token/" + id, R"({"description":"d"})", user, {{"token_id", id}});
  EXPECT_EQ(reply.code, 400);
  reply = Call(UpdateAccessToken, "PUT", "/auth/access_token/" + id, R"({"name":"ci2"})", User("u2"), {{"token_id", id}});
  EXPECT_EQ(reply.code, 404) << "another user's token";
  reply = Call(DeleteAccessToken, "DELETE", "/auth/access_token/" + id, "", user, {{"token_id", id}});
  EXPECT_EQ(reply.body, R"({"_id":")" + id + R"(","result":"deleted"})");
  // Revoking must also end look-ups by the text, not only those by id.
  EXPECT_FALSE(GetToken(text));
  reply = Call(DeleteAccessToken, "DELETE", "/auth/access_token/" + id, "", user, {{"token_id", id}});
  // The revoke handler answers an id that cannot be found with 500, unlike the change above, where
  // the status is 404.
  EXPECT_EQ(reply.code, 500);
  EXPECT_NE(reply.body.find("access token not found: " + id), std::string::npos) << reply.body;
}

TEST_F(APITokenTest, NativeTokensGrantOnlyWhatTheOwnerStillHolds) {
  SetNativeTokenMode(true);
  // Permissions of a native token depend on its owner's current account and roles, so the backends
  // and the account look-up must be in place before the token is used.
  core_security::RegisterAuthenticationProvider("default_native_auth_backend",
                                                std::make_shared<NativeAuthenticationBackend>());
  core_security::RegisterAuthorizationProvider("default_native_auth_backend",
                                               std::make_shared<NativeAuthorizationBackend>());
  core_security::RegisterPresentUserLookup("default_native_auth_backend", GetPresentAccount);
  // Stores under the fixed key "r1", so a second call replaces the role and thereby changes what
  // its holders may do.
  auto putRole = [this](std::vector<std::string> allow) {
    UserRole role;
    role.ID = "r1";
    role.Name = "maker";
    role.Grants.AllowedPermissions = std::move(allow);
    orm_->Put("userrole", "r1", *lang::json::Encode(role));
  };
  putRole({"generic#t:n1/read", "generic#t:n2/read"});
  UserAccount owner;
  owner.ID = "o1";
  owner.Email = "o1@example.com";
  owner.Roles = {"maker"};
  orm_->Put("useraccount", "o1", *lang::json::Encode(owner));
  const std::string text = Issue(User("o1"), {"generic#t:n1/read", "generic#t:n2/read"}, 0);
  ASSERT_NE(orm_->Stored("accesstoken", IDOf(text)), "") << "the record is kept through the ORM";
  auto granted = TokenPermissions(Fingerprint(text));
  ASSERT_TRUE(granted);
  EXPECT_EQ(granted->second, (std::vector<std::string>{"generic#t:n1/read", "generic#t:n2/read"}));
  // The role loses n2 while the token still lists n1 and n2; what is granted is the overlap, n1
  // alone, without the token being touched.
  putRole({"generic#t:n1/read"});
  granted = TokenPermissions(Fingerprint(text));
  ASSERT_TRUE(granted);
  EXPECT_EQ(granted->second, std::vector<std::string>{"generic#t:n1/read"});
  // A token outlives nobody: once its owner is gone, it opens nothing.
  auto direct = orm::NewContext();
  direct->DirectAccess();
  // Delete returns an error value, so false means the account was removed.
  ASSERT_FALSE(orm::Delete(direct, &owner));
  granted = TokenPermissions(Fingerprint(text));
  ASSERT_FALSE(granted);
  EXPECT_EQ(granted.error().Error(), "token owner no longer exists");
  // The look-up registered above is process-wide state and has to be undone before other tests
  // run.
  core_security::internal::ResetPresentUsersForTest();
}

// The same user id is asked for under two providers. The mapping gives "u1" the role with "*", yet
// a session that came in by token must get no keys from it.
TEST_F(APITokenTest, TheStaticBackendGivesTokenSessionsNothing) {
  framework::core::config::StaticAuthorizationConfig cfg;
  cfg.Enabled = true;
  cfg.Roles = {{"all", {"*"}}};
  cfg.RoleMapping = {{"u1", {"all"}}};
  StaticBackend()->Init(cfg);
  EXPECT_FALSE(StaticBackend()->GetPermissionKeysByUserID(lang::Background(), "native", "u1", "").empty());
  EXPECT_TRUE(StaticBackend()->GetPermissionKeysByUserID(lang::Background(), "access_token", "u1", "x").empty());
}

}  // namespace
}  // namespace framework::modules::security
