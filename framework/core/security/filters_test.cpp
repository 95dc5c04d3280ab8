/*
 * Tests the login and permission filters together, through the same sorting and wrapping helpers
 * the web server uses. The fixture installs a backend that grants two keys to one role; Token
 * makes a signed token for a user with given roles, and Call sends one request through a freshly
 * wrapped route. The final handler records which user it saw, so a test can tell a refused request
 * from one that ran anonymously.
 */
#include "framework/core/security/filters.h"

#include <gtest/gtest.h>

#include "framework/core/api/options.h"
#include "framework/core/lang/json.h"
#include "framework/core/security/backends.h"
#include "framework/core/security/node_test_support.h"
#include "framework/lib/httpserver/recorder.h"

namespace framework::core::security {
namespace {

namespace httpserver = framework::lib::httpserver;

// Grants fixed keys to the role "granted".
class RoleGrants : public AuthorizationBackend {
 public:
  // Read anew on each lookup, so a test can change the grants after the backend is registered.
  std::vector<PermissionKey> keys;
  std::vector<PermissionKey> GetPermissionKeysByRoles(const lang::Context&,
                                                      const std::vector<std::string>& roles) override {
    return std::find(roles.begin(), roles.end(), "granted") != roles.end() ? keys : std::vector<PermissionKey>{};
  }
  // Grants nothing by user, so whatever a test user holds comes from the roles alone.
  std::vector<PermissionKey> GetPermissionKeysByUserID(const lang::Context&, const std::string&, const std::string&,
                                                       const std::string&) override {
    return {};
  }
};

struct Reply {
  int status;
  std::string body;
  std::string seenUser;  // the handler's user key, "-" when it ran without one, "" when it did not run
};

class FilterTest : public testing::NodeTest {
 protected:
  // The reset comes first, because backends are process-wide and could be left over from another
  // test; the destructor clears them again for the next one.
  FilterTest() {
    internal::ResetBackendsForTest();
    RegisterLoginMethods();
    grants_ = std::make_shared<RoleGrants>();
    grants_->keys = {kA, kB};
    RegisterAuthorizationProvider("grants", grants_);
    GetOrInitPermissionKey(kA);
    GetOrInitPermissionKey(kB);
    // The third key is registered but not granted, so its refusals come from a missing grant and
    // not from an unknown key.
    GetOrInitPermissionKey(kC);
  }
  ~FilterTest() override { internal::ResetBackendsForTest(); }

  // Provider, login and user id are fixed, which is why the tests expect the user key
  // "test-fil-f1". On failure it returns an empty string, which Call would send as an anonymous
  // request.
  static std::string Token(std::vector<std::string> roles) {
    UserSessionInfo u;
    u.Provider = "test";
    u.Login = "fil";
    u.UserID = "f1";
    u.Roles = std::move(roles);
    auto reply = GenerateJWTAccessToken(u);
    EXPECT_TRUE(reply.has_value());
    return reply ? reply->at("access_token").AsString() : std::string();
  }

  // The route wrapped as the web server wraps it, called once.
  static Reply Call(const api::HandlerOptions& options, const std::string& token) {
    // The route is wrapped again on every call, so a changed security setting takes effect in the
    // next Call.
    auto filters = api::internal::SortedUIFilters(
        {std::make_shared<AuthFilter>(), std::make_shared<PermissionFilter>()});
    Reply out{0, "", ""};
    // Capturing out by reference is sound because the handle is called and dropped before this
    // function returns.
    api::router::Handle handle = api::internal::WrapWithUIFilters(
        filters, "GET", "/x", &options,
        [&out](httpserver::ResponseWriter& w, httpserver::Request& r, const api::router::Params&) {
          auto user = GetUserFromContext(&r.Context());
          out.seenUser = user ? (*user)->GetKey() : "-";
          w.WriteHeader(200);
        });
    httpserver::Request r;
    // An empty token means no Authorization header at all, which differs from sending a bad one.
    if (!token.empty()) r.Header.Set("Authorization", "Bearer " + token);
    httpserver::ResponseRecorder w;
    handle(w, r, api::router::Params{});
    out.status = w.Code;
    out.body = w.Body;
    return out;
  }

  static constexpr const char* kA = "generic#filtertest:a/read";
  static constexpr const char* kB = "generic#filtertest:b/read";
  static constexpr const char* kC = "generic#filtertest:c/read";
  // Shared with the registered backend, so edits to its keys through this pointer reach the
  // filters.
  std::shared_ptr<RoleGrants> grants_;
};

// Sets the login flag as well, so an anonymous request would be stopped by AuthFilter before the
// permission check.
api::HandlerOptions Requiring(std::vector<PermissionKey> keys) {
  api::HandlerOptions o;
  o.RequireLogin = true;
  o.RequirePermission = std::move(keys);
  return o;
}

// An empty wantUser means the handler must not have run, and "-" that it ran without a user. The
// case with keys a and c shows that holding one of two keys is not enough.
TEST_F(FilterTest, LoginAndPermissionTable) {
  api::HandlerOptions optional;
  optional.OptionLogin = true;
  api::HandlerOptions login;
  login.RequireLogin = true;
  const std::string granted = Token({"granted"});
  struct {
    const char* name;
    api::HandlerOptions options;
    std::string token;
    int wantStatus;
    std::string wantUser;
    std::string wantReason;
  } cases[] = {
      {"open route", api::HandlerOptions{}, "", 200, "-", ""},
      {"optional, anonymous", optional, "", 200, "-", ""},
      {"optional, bearer", optional, granted, 200, "test-fil-f1", ""},
      {"login, anonymous", login, "", 401, "", "invalid login"},
      {"login, bad token", login, "nonsense", 401, "", "invalid login"},
      {"a and b held", Requiring({kA, kB}), granted, 200, "test-fil-f1", ""},
      {"a and c", Requiring({kA, kC}), granted, 403, "",
       std::string("permission [[") + kA + " " + kC + "]] not allowed"},
      {"single key refused", Requiring({kC}), granted, 403, "", std::string("permission [[") + kC + "]] not allowed"},
      {"admin passes", Requiring({kC}), Token({"admin"}), 200, "test-fil-f1", ""},
      {"administrator does not", Requiring({kC}), Token({"administrator"}), 403, "", ""},
  };
  for (const auto& c : cases) {
    Reply got = Call(c.options, c.token);
    EXPECT_EQ(got.status, c.wantStatus) << c.name << ": " << got.body;
    EXPECT_EQ(got.seenUser, c.wantUser) << c.name;
    // An empty wantReason skips the body check, as for "administrator does not", where only the
    // status and the handler matter.
    if (!c.wantReason.empty()) {
      auto body = lang::json::Parse(got.body);
      ASSERT_TRUE(body.has_value()) << c.name;
      const lang::Value* error = body->Find("error");
      // The ASSERT stops the test before a null pointer is dereferenced on the next line.
      ASSERT_NE(error, nullptr) << c.name << ": " << got.body;
      EXPECT_EQ(error->Find("reason")->AsString(), c.wantReason) << c.name;
    }
  }
}

TEST_F(FilterTest, SecurityOffAtStartSkipsBothFilters) {
  // Must come before Call, since the filters read the setting while wrapping. The route then runs
  // without a user although it demands a login and a key.
  SetSecurity(false);
  Reply got = Call(Requiring({kC}), "");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.seenUser, "-");
}

// Both calls use the same token, so the change from 403 to 200 comes from the added grant and the
// version bump, not from a new login.
TEST_F(FilterTest, VersionBumpRecomputesBeforeTheCheck) {
  const std::string token = Token({"granted"});
  EXPECT_EQ(Call(Requiring({kC}), token).status, 403);
  grants_->keys.push_back(kC);
  IncreasePermissionVersion();
  EXPECT_EQ(Call(Requiring({kC}), token).status, 200);
}

}  // namespace
}  // namespace framework::core::security
