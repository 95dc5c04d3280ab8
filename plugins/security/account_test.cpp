/*
 * Calls the login, password and profile handlers directly, without registering any route, and
 * checks what they write to a recorded response. The fixture puts one in-memory account behind the
 * native provider's name, and Send turns a handler call into a Reply with the status code and
 * body, or the text of a raised panic. The default user has no account there: a test must store
 * its password hash in the key-value bucket before that login can succeed. The password test also
 * reads the saved record back from the fixture's store, so it does not rest on the handler's
 * answer alone.
 */
#include "plugins/security/account.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "framework/core/kv/kv.h"
#include "framework/core/lang/json.h"
#include "framework/core/security/backends.h"
#include "framework/core/security/permission.h"
#include "framework/modules/security/password.h"
#include "framework/modules/security/records.h"
#include "framework/modules/security/security_test_support.h"

namespace plugins::security {
namespace {

namespace core_security = framework::core::security;
namespace kv = framework::core::kv;
namespace lang = framework::core::lang;
namespace native = framework::modules::security;

// One native account, found by e-mail or identifier.
class OneAccount final : public core_security::AuthenticationBackend {
 public:
  explicit OneAccount(core_security::UserAccountPtr account) : account_(std::move(account)) {}
  lang::Result<core_security::UserAccountPtr> CreateUser(const std::string&, const std::string&, const std::string&,
                                                         bool) override {
    // An error, not a null account, so a handler that tried to create a user would see a failure
    // and not an empty look-up.
    return lang::Fail(lang::NewError("not here"));
  }
  lang::Result<core_security::UserAccountPtr> GetUserByID(const std::string& id) override {
    // A miss is a successful Result that holds a null pointer, so a caller has to test the pointer
    // as well as the Result.
    if (id != account_->ID) return nullptr;
    return account_;
  }
  lang::Result<core_security::UserAccountPtr> GetUserByLogin(const std::string& login) override {
    if (login != account_->Email) return nullptr;
    return account_;
  }

 private:
  core_security::UserAccountPtr account_;
};

class AccountTest : public native::testing::ModuleTest {
 protected:
  AccountTest() {
    auto account = std::make_shared<core_security::UserAccount>();
    account->ID = "u1";
    account->Name = "Ann";
    account->Email = "ann@example.com";
    account->Roles = {"editor"};
    // The account holds a hash, as a stored one would; the plain text appears again in the
    // requests that log in as Ann.
    account->Password = *native::HashPassword("Ann!pass1");
    // gtest builds a new fixture for each test, so a freshly made account is registered each time,
    // with its first password.
    core_security::RegisterAuthenticationProvider("default_native_auth_backend", std::make_shared<OneAccount>(account));
  }

  // Runs the handler with empty route parameters. A thrown lang::Panic is caught and its text kept
  // in the reply, while code and body stay as they were initialised, so a test can tell a raised
  // failure from an answered one. The location is filled in when the handler returns normally.
  Reply Send(const std::function<void(httpserver::ResponseWriter&, httpserver::Request&, const Params&)>& fn,
             std::string_view method, std::string_view target, std::string_view type, std::string_view body,
             const core_security::UserPtr& user = nullptr, std::string* location = nullptr) {
    httpserver::Request r = httpserver::NewRequest(method, target, body);
    // An empty type sends no Content-Type header at all, which the "no content type" row needs.
    if (!type.empty()) r.Header.Set("Content-Type", type);
    // The session user travels in the request's context, so the tests need no token to act as
    // somebody.
    if (user) r = r.WithContext(core_security::AddUserToContext(r.Context(), user));
    httpserver::ResponseRecorder w;
    Reply out;
    try {
      fn(w, r, {});
      out.code = w.Code;
      out.body = w.Body;
      if (location) *location = std::string(w.SentHeader.Get("Location"));
    } catch (const lang::Panic& p) {
      out.panic = p.Text();
    }
    return out;
  }

  void StoreDefaultHash(std::string_view password) {
    // AddValue returns an error that is null on success, hence ASSERT_FALSE. A failure here leaves
    // this helper but not the test that called it.
    ASSERT_FALSE(kv::AddValue("default_setting_bucket", kDefaultUserPasswordKey, *native::HashPassword(password)));
  }
};

constexpr std::string_view kJSON = "application/json";
constexpr std::string_view kForm = "application/x-www-form-urlencoded";

TEST_F(AccountTest, LoginAnswers) {
  StoreDefaultHash("Default!1");
  struct {
    const char* name;
    std::string_view type;
    const char* body;
    int code;
    const char* reason;  // "" for success
  } rows[] = {
      {"native account", "application/json; charset=utf-8", R"({"email":"ann@example.com","password":"Ann!pass1"})", 200, ""},
      {"wrong password", kJSON, R"({"email":"ann@example.com","password":"nope"})", 403, "failed to login"},
      {"no such account", kJSON, R"({"email":"bob@example.com","password":"Ann!pass1"})", 403, "failed to login"},
      {"default user", kJSON, R"({"password":"Default!1"})", 200, ""},
      {"default user, wrong password", kJSON, R"({"password":"Ann!pass1"})", 403, "failed to login"},
      {"empty password", kJSON, R"({"email":"ann@example.com"})", 400, "password is required"},
      {"broken JSON", kJSON, R"({"email":)", 400, "invalid JSON format"},
      {"plain text", "text/plain", "password=x", 415, "unsupported content type"},
      {"no content type", "", "{}", 415, "unsupported content type"},
  };
  // The default user's rows have no e-mail in the body, and Ann's password is wrong for that user:
  // the e-mail decides whose hash is compared.
  for (const auto& row : rows) {
    Reply reply = Send(Login, "POST", "/account/login", row.type, row.body);
    ASSERT_EQ(reply.panic, "") << row.name;
    EXPECT_EQ(reply.code, row.code) << row.name << ": " << reply.body;
    auto body = lang::json::Parse(reply.body);
    // Refusals must be JSON objects too, the 415 answers included.
    ASSERT_TRUE(body && body->IsMapLike()) << row.name << ": " << reply.body;
    // An empty reason marks a success row. The token's value differs from run to run, so its
    // presence is all that is checked.
    if (*row.reason == '\0') {
      EXPECT_EQ(body->AsMap().at("status"), lang::Value("ok")) << row.name;
      EXPECT_TRUE(body->AsMap().contains("access_token")) << row.name;
      EXPECT_TRUE(body->AsMap().contains("expire_in")) << row.name;
    } else {
      EXPECT_NE(reply.body.find(row.reason), std::string::npos) << row.name << ": " << reply.body;
    }
  }
}

TEST_F(AccountTest, FormLoginIsTheDefaultUsersAndRedirectsWithEscapedRequestID) {
  // This has to come before StoreDefaultHash: with no hash stored, the login raises a panic where
  // a wrong password would get 403.
  Reply missing = Send(Login, "POST", "/account/login", kForm, "password=Default%211");
  EXPECT_EQ(missing.panic, "previous password was not set");
  StoreDefaultHash("Default!1");
  std::string location;
  // The form names Ann but carries the default user's password ("%21" is "!"). The request_id
  // decodes to "a&b=c" and must be escaped again in the redirect, or "b=c" would become a
  // parameter of its own.
  Reply reply = Send(Login, "POST", "/account/login?request_id=a%26b%3Dc", kForm,
                     "email=ann%40example.com&password=Default%211", nullptr, &location);
  ASSERT_EQ(reply.panic, "");
  EXPECT_EQ(reply.code, 303);
  const std::string prefix = "/login/success?request_id=a%26b%3Dc&code=";
  ASSERT_TRUE(location.starts_with(prefix)) << location;
  // The code is the last parameter, so all that follows the prefix is the access token.
  auto claims = core_security::CheckAccessToken(location.substr(prefix.size()), "expired");
  ASSERT_TRUE(claims) << location;
  EXPECT_EQ((*claims)->UserID, kDefaultUserID);
  EXPECT_EQ((*claims)->Provider, kDefaultUserProvider);

  // The reverse case: Ann's own correct password fails, as it is compared with the default user's
  // hash.
  Reply ann = Send(Login, "POST", "/account/login", kForm, "email=ann%40example.com&password=Ann%21pass1");
  EXPECT_EQ(ann.code, 403) << "the e-mail of a form is never read";
  std::string empty;
  // Without a request_id the redirect still carries the parameter, with an empty value.
  Send(Login, "POST", "/account/login", kForm, "password=Default%211", nullptr, &empty);
  EXPECT_TRUE(empty.starts_with("/login/success?request_id=&code=")) << empty;
}

TEST_F(AccountTest, PasswordChange) {
  auto ann = User("u1", {"editor"});
  struct {
    const char* name;
    core_security::UserPtr user;
    const char* body;
    int code;
    const char* reason;
  } rows[] = {
      {"weak new password", ann, R"({"old_password":"Ann!pass1","new_password":"weak"})", 400,
       "should be secured password"},
      {"wrong old password", ann, R"({"old_password":"x","new_password":"N3w!passw0rd"})", 403, "failed to login"},
      {"default user has no account", User(std::string(kDefaultUserID), {"admin"}, std::string(kDefaultUserProvider)),
       R"({"old_password":"Ann!pass1","new_password":"N3w!passw0rd"})", 403, "failed to login"},
      {"changed", ann, R"({"old_password":"Ann!pass1","new_password":"N3w!passw0rd"})", 200, "updated"},
  };
  // The rows share one account and depend on their order: the first three must leave the password
  // alone, because the last one still gives "Ann!pass1" as the old password.
  for (const auto& row : rows) {
    Reply reply = Send(UpdatePassword, "PUT", "/account/password", kJSON, row.body, row.user);
    ASSERT_EQ(reply.panic, "") << row.name;
    EXPECT_EQ(reply.code, row.code) << row.name << ": " << reply.body;
    EXPECT_NE(reply.body.find(row.reason), std::string::npos) << row.name << ": " << reply.body;
  }
  core_security::UserAccount saved;
  ASSERT_FALSE(lang::json::Decode(orm_->Stored("useraccount", "u1"), saved)) << orm_->Stored("useraccount", "u1");
  // The hash cannot be compared with a fixed string, since bcrypt salts it, so the new password is
  // checked against it.
  EXPECT_TRUE(native::CheckPassword("N3w!passw0rd", saved.Password));
  EXPECT_EQ(saved.Password.find("N3w"), std::string::npos);
}

TEST_F(AccountTest, ProfileListsTheSessionsKeys) {
  auto ann = User("u1", {"editor"});
  core_security::GetOrInitPermissionKey("ruvo#system/read");
  // The permission is put on the session user, not on the account, so the list in the answer has
  // to come from the session.
  ann->UserAssignedPermission = core_security::NewUserAssignedPermission({"ruvo#system/read"}, {});
  Reply reply = Send(Profile, "GET", "/account/profile", "", "", ann);
  ASSERT_EQ(reply.panic, "");
  EXPECT_EQ(reply.code, 200);
  auto body = lang::json::Parse(reply.body);
  ASSERT_TRUE(body && body->IsMapLike()) << reply.body;
  const lang::Map& m = body->AsMap();
  EXPECT_EQ(m.at("id"), lang::Value("u1"));
  EXPECT_EQ(m.at("name"), lang::Value("Ann"));
  EXPECT_EQ(m.at("email"), lang::Value("ann@example.com"));
  ASSERT_TRUE(m.at("permissions").IsList()) << reply.body;
  ASSERT_EQ(m.at("permissions").AsList().size(), 1u) << reply.body;
  EXPECT_EQ(m.at("permissions").AsList()[0], lang::Value("ruvo#system/read"));
  EXPECT_FALSE(m.contains("roles")) << reply.body;

  auto guest = User("u1");
  // A session with an "integration" value gets 401 just like a request without a user, although u1
  // has an account.
  guest->Set("integration", lang::Value("i1"));
  EXPECT_EQ(Send(Profile, "GET", "/account/profile", "", "", guest).code, 401);
  EXPECT_EQ(Send(Profile, "GET", "/account/profile", "", "", nullptr).code, 401);
  // No account has the identifier "ghost", so the look-up gives null and the handler raises a
  // panic.
  Reply unknown = Send(Profile, "GET", "/account/profile", "", "", User("ghost"));
  EXPECT_NE(unknown.panic, "") << "a failed look-up is raised";
}

}  // namespace
}  // namespace plugins::security
