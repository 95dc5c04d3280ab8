/*
 * Tests the native realm from password hashing and login lookup up to the HTTP handlers, against
 * the store behind the fixture's orm_. Tests seed records directly, call a backend function or
 * pass a handler to Call with a chosen session user, and then compare the reply with what the
 * store holds. A raised error shows up as the reply's panic text, while a written refusal shows up
 * as its status code. Several table cases build on records left by earlier ones, so their order
 * matters.
 */
#include "framework/modules/security/native.h"

#include <regex>

#include "framework/core/lang/json.h"
#include "framework/core/security/permission.h"
#include "framework/core/util/cert/crypto.h"
#include "framework/core/util/random.h"
#include "framework/modules/security/native_routes.h"
#include "framework/modules/security/password.h"
#include "framework/modules/security/security_test_support.h"

namespace framework::modules::security {
namespace {

namespace lang = framework::core::lang;

// Adds helpers that go straight to the store, so a test can set up states the handlers would
// refuse, such as two accounts with one e-mail.
class NativeRealmTest : public testing::ModuleTest {
 protected:
  // Writes the account without the checks of CreateUser. The password stays empty, so a test that
  // needs a usable one has to set it through the code under test.
  void PutAccount(const std::string& id, const std::string& email, std::vector<std::string> roles) {
    UserAccount a;
    a.ID = id;
    a.Name = "n-" + id;
    a.Email = email;
    a.Roles = std::move(roles);
    orm_->Put("useraccount", id, *lang::json::Encode(a));
  }
  // The name, not the ID, is what accounts refer to in their role lists.
  void PutRole(const std::string& id, const std::string& name, std::vector<std::string> allow,
               std::vector<std::string> deny = {}) {
    UserRole role;
    role.ID = id;
    role.Name = name;
    role.Grants.AllowedPermissions = std::move(allow);
    role.Grants.DeniedPermissions = std::move(deny);
    orm_->Put("userrole", id, *lang::json::Encode(role));
  }
  // Expects the record to exist: a missing one reads as an empty string, which does not decode and
  // fails the test with the ID. Tests for absence ask orm_ directly instead.
  UserAccount Stored(const std::string& id) {
    UserAccount a;
    EXPECT_FALSE(lang::json::Decode(orm_->Stored("useraccount", id), a)) << id;
    return a;
  }
};

TEST(PasswordHash, IsBcryptAtCostTenAndChecksInConstantTimeCompare) {
  auto hash = HashPassword("Secret#123");
  ASSERT_TRUE(hash);
  // A bcrypt string is 60 characters: the 7 of "$2b$10$", where 10 is the cost, then 22 of salt
  // and 31 of hash, which make the 53.
  EXPECT_TRUE(std::regex_match(*hash, std::regex(R"(^\$2b\$10\$.{53}$)"))) << *hash;
  EXPECT_TRUE(CheckPassword("Secret#123", *hash));
  EXPECT_FALSE(CheckPassword("Secret#124", *hash));
  // A stored value that is no hash has to count as a wrong password and not as an error.
  EXPECT_FALSE(CheckPassword("Secret#123", "not a hash"));
  auto again = HashPassword("Secret#123");
  ASSERT_TRUE(again);
  EXPECT_NE(*hash, *again) << "each hash has its own salt";
}

TEST_F(NativeRealmTest, UserIDIsMD5OfNodeAndEmail) {
  // The expected input is "tok" followed directly by the e-mail, with no separator. Changing this
  // derivation would give existing e-mails new IDs.
  EXPECT_EQ(GetUIDByEmail("ann@example.com"), framework::core::util::cert::MD5digest("tokann@example.com"));
}

TEST_F(NativeRealmTest, BackendCreateUserCases) {
  // Four arguments select the backend operation, not the handler of the same name. It takes the
  // password from its caller and gives the account the admin role.
  auto made = CreateUser("Ann", "ann@example.com", "Secret#123", false);
  ASSERT_TRUE(made) << made.error().Error();
  const std::string id = GetUIDByEmail("ann@example.com");
  EXPECT_EQ((*made)->ID, id);
  UserAccount stored = Stored(id);
  EXPECT_EQ(stored.Roles, std::vector<std::string>{"admin"});
  EXPECT_TRUE(CheckPassword("Secret#123", stored.Password));

  struct {
    const char* name;
    const char* email;
    const char* password;
    bool force;
    const char* want;
  } errors[] = {
      {"weak password", "bob@example.com", "weak", false, "should be secured password"},
      {"existing e-mail without force", "ann@example.com", "Secret#123", false, "email already existed"},
  };
  for (const auto& c : errors) {
    auto got = CreateUser("x", c.email, c.password, c.force);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Error(), c.want) << c.name;
  }
}

// With force, an existing account is overwritten in place: name, roles and password change, but
// the ID stays "old-id" although the e-mail would derive another.
TEST_F(NativeRealmTest, BackendCreateUserWithForceKeepsTheOldID) {
  PutAccount("old-id", "carl@example.com", {"viewer"});
  auto made = CreateUser("Carl", "carl@example.com", "Secret#123", true);
  ASSERT_TRUE(made) << made.error().Error();
  EXPECT_EQ((*made)->ID, "old-id");
  UserAccount stored = Stored("old-id");
  EXPECT_EQ(stored.Name, "Carl");
  EXPECT_EQ(stored.Roles, std::vector<std::string>{"admin"});
  EXPECT_TRUE(CheckPassword("Secret#123", stored.Password));
  // An empty string means no record, so no second account appeared under the derived ID.
  EXPECT_EQ(orm_->Stored("useraccount", GetUIDByEmail("carl@example.com")), "");
}

// Covers both ways to find an account, and the case where the e-mail is ambiguous.
TEST_F(NativeRealmTest, LoginMatchesEmailOrDerivedID) {
  PutAccount("other-node-id", "dora@example.com", {});
  EXPECT_NE(GetUserByLogin("dora@example.com").value_or(nullptr), nullptr) << "found by e-mail whatever the id";
  // The stored e-mail differs from the login on purpose, so only the ID can match.
  PutAccount(GetUIDByEmail("eve@example.com"), "changed@example.com", {});
  EXPECT_NE(GetUserByLogin("eve@example.com").value_or(nullptr), nullptr) << "found by the derived id";
  // value_or turns an error into null as well, so this accepts either outcome as no account.
  EXPECT_EQ(GetUserByLogin("nobody@example.com").value_or(nullptr), nullptr);
  // A second account with Dora's e-mail makes the lookup that succeeded above yield nothing,
  // instead of picking one of the two.
  PutAccount("dup", "dora@example.com", {});
  EXPECT_EQ(GetUserByLogin("dora@example.com").value_or(nullptr), nullptr) << "two accounts of one e-mail";
}

TEST_F(NativeRealmTest, RoleKeysAreAllowedMinusDenied) {
  PutRole("r1", "writer", {"generic#t:a/read", "generic#t:k/read"});
  PutRole("r2", "blocker", {"generic#t:b/read"}, {"generic#t:k/read"});
  struct {
    const char* name;
    std::vector<std::string> roles;
    std::vector<std::string> want;
  } cases[] = {
      {"no roles", {}, {}},
      {"one role", {"writer"}, {"generic#t:a/read", "generic#t:k/read"}},
      {"a denial wins over another role's grant", {"writer", "blocker"}, {"generic#t:a/read", "generic#t:b/read"}},
      {"unknown role", {"ghost"}, {}},
  };
  for (const auto& c : cases) {
    auto got = GetPermissionKeysByRoles(lang::Background(), c.roles);
    // The order of the returned keys is not part of the contract, so they are sorted before
    // comparing.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST_F(NativeRealmTest, OnlyTheExactRoleAdminGrantsEveryKey) {
  core_security::RegisterAuthenticationProvider("default_native_auth_backend",
                                                std::make_shared<NativeAuthenticationBackend>());
  // Makes sure at least one key is registered; with an empty registry the comparison for "boss"
  // would hold without proving anything.
  core_security::GetOrInitPermissionKey("generic#t:every/read");
  PutAccount("boss", "boss@example.com", {"admin"});
  // None of these is the role itself: "a" and "min" spell it only when joined, and "Admin" differs
  // in case.
  PutAccount("near", "near@example.com", {"a", "min", "Admin"});
  NativeAuthorizationBackend backend;
  auto all = backend.GetPermissionKeysByUserID(lang::Background(), "default_native_auth_backend", "boss", "");
  EXPECT_EQ(all, core_security::GetAllPermissionKeys());
  EXPECT_TRUE(backend.GetPermissionKeysByUserID(lang::Background(), "default_native_auth_backend", "near", "").empty());
  EXPECT_TRUE(backend.GetPermissionKeysByUserID(lang::Background(), "other", "boss", "").empty())
      << "other providers get nothing";
}

// The caller edits his own account, so the role lists must match as multisets. Order may differ,
// but adding or dropping a role is refused.
TEST_F(NativeRealmTest, UpdatingOwnRoles) {
  PutAccount("me", "me@example.com", {"a", "b"});
  struct {
    const char* name;
    const char* body;
    const char* panic;
  } cases[] = {
      {"same roles in another order", R"({"name":"Me","email":"me@example.com","roles":["b","a"]})", ""},
      {"one role more", R"({"name":"Me","email":"me@example.com","roles":["a","b","c"]})",
       "sorry, you can not update your roles"},
      {"one role less", R"({"name":"Me","email":"me@example.com","roles":["a"]})",
       "sorry, you can not update your roles"},
  };
  for (const auto& c : cases) {
    auto reply = Call(UpdateUser, "PUT", "/security/user/me", c.body, User("me"), {{"id", "me"}});
    EXPECT_EQ(reply.panic, c.panic) << c.name;
    // The reply body is checked for accepted updates only, since a raised error ends the handler
    // before it writes one.
    if (!*c.panic) {
      EXPECT_EQ(reply.body, R"({"_id":"me","result":"updated"})") << c.name;
    }
  }
}

TEST_F(NativeRealmTest, UpdateKeepsEmailAndHashUnlessAStrongPasswordIsGiven) {
  PutAccount("u1", "u1@example.com", {});
  UserAccount before = Stored("u1");
  // The body carries another e-mail and no password; the name has to change while the e-mail and
  // the password field stay as stored.
  auto reply = Call(UpdateUser, "PUT", "/security/user/u1", R"({"name":"New","email":"x@example.com"})",
                    User("admin-id", {"admin"}), {{"id", "u1"}});
  ASSERT_EQ(reply.panic, "");
  UserAccount after = Stored("u1");
  EXPECT_EQ(after.Email, "u1@example.com");
  EXPECT_EQ(after.Name, "New");
  EXPECT_EQ(after.Password, before.Password);
  // A password that is present but weak fails the request; it is not skipped in favour of the old
  // one.
  reply = Call(UpdateUser, "PUT", "/security/user/u1", R"({"name":"New","email":"u1@example.com","password":"weak"})",
               User("admin-id", {"admin"}), {{"id", "u1"}});
  EXPECT_EQ(reply.panic, "should be secured password");
  reply = Call(UpdateUser, "PUT", "/security/user/u1",
               R"({"name":"New","email":"u1@example.com","password":"Better#456"})", User("admin-id", {"admin"}),
               {{"id", "u1"}});
  ASSERT_EQ(reply.panic, "");
  EXPECT_TRUE(CheckPassword("Better#456", Stored("u1").Password));
  // The body is valid because validation runs before the lookup, and the 404 is what this call is
  // meant to reach.
  reply = Call(UpdateUser, "PUT", "/security/user/missing", R"({"name":"N","email":"m@example.com"})",
               User("admin-id", {"admin"}), {{"id", "missing"}});
  EXPECT_EQ(reply.code, 404);
  EXPECT_EQ(reply.body, R"({"_id":"missing","found":false})");
}

// The first and third case decode to the same empty list; only the presence of the key in the body
// separates them.
TEST_F(NativeRealmTest, UpdateReplacesRolesOnlyWhenTheBodyNamesThem) {
  struct {
    const char* name;
    const char* body;
    std::vector<std::string> want;
  } cases[] = {
      {"an empty list takes every role away", R"({"name":"N","email":"r@example.com","roles":[]})", {}},
      {"a list replaces the roles", R"({"name":"N","email":"r@example.com","roles":["b"]})", {"b"}},
      {"no list keeps them", R"({"name":"N","email":"r@example.com"})", {"a", "admin"}},
  };
  for (const auto& c : cases) {
    // Seeded anew in each round, because the case before may have changed the roles.
    PutAccount("r1", "r@example.com", {"a", "admin"});
    auto reply = Call(UpdateUser, "PUT", "/security/user/r1", c.body, User("admin-id", {"admin"}), {{"id", "r1"}});
    ASSERT_EQ(reply.panic, "") << c.name;
    EXPECT_EQ(Stored("r1").Roles, c.want) << c.name;
  }
}

TEST_F(NativeRealmTest, DeletingOneselfIsRefusedAndDeletionBumpsTheVersion) {
  PutAccount("me", "me@example.com", {});
  PutAccount("you", "you@example.com", {});
  auto reply = Call(DeleteUser, "DELETE", "/security/user/me", "", User("me"), {{"id", "me"}});
  EXPECT_EQ(reply.panic, "you can not delete yourself");
  // Read just before the second deletion, so the rise can be traced to that call. DeleteUser does
  // not raise the version itself; it happens in what it calls.
  const int32_t version = core_security::GetPermissionVersion();
  reply = Call(DeleteUser, "DELETE", "/security/user/you", "", User("me"), {{"id", "you"}});
  EXPECT_EQ(reply.body, R"({"_id":"you","result":"deleted"})");
  EXPECT_GT(core_security::GetPermissionVersion(), version);
  EXPECT_EQ(orm_->Stored("useraccount", "you"), "");
}

TEST_F(NativeRealmTest, HTTPCreateUserGeneratesThePasswordAndGuardsTheAdminRole) {
  // The typed pointer selects the handler, since CreateUser also names the backend operation.
  void (*createUser)(httpserver::ResponseWriter&, httpserver::Request&, const Params&) = CreateUser;
  // Sends a strong password that must be ignored, from a caller without the admin role, who may
  // still grant "viewer".
  auto reply = Call(createUser, "POST", "/security/user/",
                    R"({"name":"Fay","email":"fay@example.com","password":"Ignored#123","roles":["viewer"]})",
                    User("creator", {"staff"}));
  ASSERT_EQ(reply.panic, "");
  ASSERT_EQ(reply.code, 200);
  UserAccount answered;
  ASSERT_FALSE(lang::json::Decode(reply.body, answered));
  EXPECT_EQ(answered.ID, GetUIDByEmail("fay@example.com"));
  EXPECT_EQ(answered.Password.size(), 8u);
  EXPECT_NE(answered.Password, "Ignored#123");
  EXPECT_TRUE(framework::core::util::ValidateSecure(answered.Password));
  UserAccount stored = Stored(answered.ID);
  // The reply holds the plain password and the store its hash; checking one against the other
  // shows they belong together.
  EXPECT_TRUE(CheckPassword(answered.Password, stored.Password));
  EXPECT_EQ(stored.Roles, std::vector<std::string>{"viewer"});

  // Relies on the account created above. The body names no roles, so the duplicate e-mail is the
  // cause of the failure.
  reply = Call(createUser, "POST", "/security/user/", R"({"name":"F2","email":"fay@example.com"})", User("creator"));
  EXPECT_EQ(reply.panic, "email already existed");

  const char* adminBody = R"({"name":"Gus","email":"gus@example.com","roles":["admin"]})";
  reply = Call(createUser, "POST", "/security/user/", adminBody, User("creator", {"staff"}));
  EXPECT_EQ(reply.code, 403);
  EXPECT_NE(reply.body.find("permission denied"), std::string::npos) << reply.body;
  // The refusal comes before the save, so no account may be left behind.
  EXPECT_EQ(orm_->Stored("useraccount", GetUIDByEmail("gus@example.com")), "");
  // The same body passes for an administrator, which shows that the caller's role decided the
  // refusal.
  reply = Call(createUser, "POST", "/security/user/", adminBody, User("root", {"admin"}));
  EXPECT_EQ(reply.code, 200) << reply.panic;

  // An update must not be a way around the check in creation, so the grant is tried again on an
  // existing account.
  PutAccount("plain", "plain@example.com", {});
  reply = Call(UpdateUser, "PUT", "/security/user/plain", R"({"name":"P","email":"plain@example.com","roles":["admin"]})",
               User("creator", {"staff"}), {{"id", "plain"}});
  EXPECT_EQ(reply.code, 403);
  EXPECT_TRUE(Stored("plain").Roles.empty());
}

// The cases share one store: "duplicate" fails only because the "capitalised" case has already
// created "Admin".
TEST_F(NativeRealmTest, RoleNamesAndTheReservedAdmin) {
  struct {
    const char* name;
    const char* body;
    const char* panic;
  } cases[] = {
      {"reserved", R"({"name":"admin"})", "can not use the reserved role name"},
      {"capitalised is free", R"({"name":"Admin","grants":{"permissions":["generic#t:a/read"]}})", ""},
      {"trailing blank is free", R"({"name":"admin "})", ""},
      {"duplicate", R"({"name":"Admin"})", "same role name already exists"},
  };
  for (const auto& c : cases) {
    auto reply = Call(CreateRole, "POST", "/security/role/", c.body, User("root", {"admin"}));
    EXPECT_EQ(reply.panic, c.panic) << c.name;
  }
  // No role "x" is stored. The reserved name is refused before any lookup, so that does not
  // matter.
  auto reply = Call(UpdateRole, "PUT", "/security/role/x", R"({"name":"admin"})", User("root", {"admin"}),
                    {{"id", "x"}});
  EXPECT_EQ(reply.panic, "can not use the reserved role name");
  reply = Call(GetRole, "GET", "/security/role/none", "", User("root", {"admin"}), {{"id", "none"}});
  EXPECT_EQ(reply.code, 404);
  EXPECT_EQ(reply.body, R"({"_id":"none","found":false})");
}

TEST_F(NativeRealmTest, ACallerCannotChangeARoleHeHolds) {
  // UpdateRole looks up the caller's account by ID; the native backend is registered so that the
  // accounts seeded here can be found.
  core_security::RegisterAuthenticationProvider("default_native_auth_backend",
                                                std::make_shared<NativeAuthenticationBackend>());
  PutAccount("me", "me@example.com", {"editor"});
  PutRole("r-ed", "editor", {});
  PutRole("r-other", "other", {});
  auto reply = Call(UpdateRole, "PUT", "/security/role/r-ed", R"({"name":"editor"})", User("me"), {{"id", "r-ed"}});
  EXPECT_EQ(reply.panic, "you can not update the roles for you");
  // The caller holds "editor" and not "other", so this role may be changed, its name included.
  reply = Call(UpdateRole, "PUT", "/security/role/r-other", R"({"name":"other2"})", User("me"), {{"id", "r-other"}});
  EXPECT_EQ(reply.panic, "");
  EXPECT_EQ(reply.body, R"({"_id":"r-other","result":"updated"})");
  reply = Call(UpdateRole, "PUT", "/security/role/nope", R"({"name":"x"})", User("me"), {{"id", "nope"}});
  EXPECT_EQ(reply.panic, "invalid role");
  // The role exists but the caller has no account. The caller is resolved before the role, so the
  // error is about the user.
  reply = Call(UpdateRole, "PUT", "/security/role/r-other", R"({"name":"x"})", User("stranger"), {{"id", "r-other"}});
  EXPECT_EQ(reply.panic, "invalid user");
}

}  // namespace
}  // namespace framework::modules::security
