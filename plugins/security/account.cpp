/*
 * Serves password login, password change and the profile of the signed-in user over HTTP, and
 * registers these routes. There are two kinds of user: accounts of the native provider, found by
 * e-mail, and one default user without an account record, whose hash lies in the key-value store.
 * Login asks the throttle first, checks the password, records the outcome and then opens a
 * session; a password change also ends by opening one. In managed mode no route is registered, and
 * the handlers refuse to run.
 */
#include "plugins/security/account.h"

#include <mutex>

#include "framework/core/api/options.h"
#include "framework/core/api/readers.h"
#include "framework/core/api/registration.h"
#include "framework/core/api/writers.h"
#include "framework/core/errors/errors.h"
#include "framework/core/global/global.h"
#include "framework/core/kv/kv.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/lang/strings.h"
#include "framework/core/orm/facade.h"
#include "framework/core/security/access_token.h"
#include "framework/core/security/backends.h"
#include "framework/core/security/present_user.h"
#include "framework/core/security/session_user.h"
#include "framework/core/util/random.h"
#include "framework/core/util/strings.h"
#include "framework/core/util/url.h"
#include "framework/core/util/url_escape.h"
#include "framework/modules/security/account_routes.h"
#include "framework/modules/security/native.h"
#include "framework/modules/security/password.h"
#include "framework/modules/security/records.h"
#include "plugins/security/login_throttle.h"

namespace plugins::security {

// The e-mail may be left out; Login takes an empty one to mean the default user.
DESCRIBE_RECORD(LoginRequest, NO_BASES,
  (Email,    R"(json:"email,omitempty")"),
  (Password, R"(json:"password")"));

DESCRIBE_RECORD(PasswordChange, NO_BASES,
  (OldPassword, R"(json:"old_password")"),
  (NewPassword, R"(json:"new_password")"));

namespace {

namespace api = framework::core::api;
namespace global = framework::core::global;
namespace kv = framework::core::kv;
namespace lang = framework::core::lang;
namespace orm = framework::core::orm;
namespace util = framework::core::util;
namespace core_security = framework::core::security;
namespace native = framework::modules::security;

constexpr std::string_view kDefaultSettingBucket = "default_setting_bucket";
// 32 << 20 is 33554432 bytes, or 32 MiB.
constexpr int64_t kMaxFormMemory = int64_t(32) << 20;

bool ManagedMode() {
  auto cfg = global::Env()->GetSystemConfig();
  // Without a system config the answer is false.
  return cfg && cfg->WebAppConfig.Security.Managed;
}

// A second guard besides RegisterRoutes, which leaves the routes out in managed mode: a handler
// reached some other way stops here.
void RefuseInManagedMode() {
  if (ManagedMode()) throw lang::Panic("should not be invoked as in managed mode");
}

// The account's bcrypt hash matches the password.
bool AccountPasswordMatches(const core_security::UserAccountPtr& account, std::string_view password) {
  // The order matters: a null account or one without a stored hash counts as no match before
  // CheckPassword is called.
  return account && !account->Password.empty() && native::CheckPassword(password, account->Password);
}

// A bcrypt hash of the store's cost that no password matches: an unknown
// account is checked against it, so that it takes as long as a known one.
const std::string& DecoyHash() {
  // Made on first use and kept for the life of the process. Initialisation of a local static runs
  // once even when several threads arrive together, and if it throws, the next call tries again.
  static const std::string hash = [] {
    auto made = native::HashPassword(util::GenerateSecureString(24));
    if (!made) throw lang::Panic(made.error());
    return *made;
  }();
  return hash;
}

// The client's address without its port.
std::string ClientAddress(const httpserver::Request& r) {
  std::string host, port;
  // An address that cannot be split is used whole. Dropping the port lets the throttle count
  // connections of one client together, since the port usually differs between them.
  if (!util::SplitHostPort(r.RemoteAddr, host, port)) host = r.RemoteAddr;
  return host;
}

// The native session user of the account whose e-mail is `email`, or null.
std::shared_ptr<core_security::UserSessionInfo> checkPasswordForEmail(const std::string& email,
                                                                      const std::string& password) {
  auto backend = core_security::MustGetAuthenticationProvider(native::kNativeProvider);
  lang::Result<core_security::UserAccountPtr> found = backend->GetUserByLogin(email);
  // A failing store is a panic, while an unknown e-mail is a normal null result, so an outage is
  // not counted as a wrong password.
  if (!found) throw lang::Panic(found.error());
  // An account without a password hash is handled like an unknown one. The result of the check is
  // thrown away; it is made for the time it takes.
  if (!*found || (*found)->Password.empty()) {
    (void)native::CheckPassword(password, DecoyHash());
    return nullptr;
  }
  if (!AccountPasswordMatches(*found, password)) return nullptr;
  auto user = std::make_shared<core_security::UserSessionInfo>();
  user->Provider = std::string(native::kNativeProvider);
  // The session carries the e-mail as stored, not as typed by the client.
  user->Login = (*found)->Email;
  user->Roles = (*found)->Roles;
  user->UserID = (*found)->ID;
  return user;
}

// The default user's session when the password matches its stored hash,
// or null.
std::shared_ptr<core_security::UserSessionInfo> checkPassword(const std::string& password) {
  auto hash = kv::GetValue(kDefaultSettingBucket, kDefaultUserPasswordKey);
  if (!hash) throw lang::Panic(hash.error());
  // A missing hash means that the default user was never given a password. That is a setup error
  // and therefore a panic, whereas a wrong password gives null.
  if (!*hash || (*hash)->empty()) throw lang::Panic("previous password was not set");
  if (!native::CheckPassword(password, **hash)) return nullptr;
  auto user = std::make_shared<core_security::UserSessionInfo>();
  user->Provider = std::string(kDefaultUserProvider);
  user->Login = std::string(kDefaultUserID);
  user->UserID = std::string(kDefaultUserID);
  // The default user has no record to read roles from, so the role is fixed here. The lookup in
  // RegisterRoutes names the same role, and the two have to agree.
  user->Roles = {"admin"};
  return user;
}

// The account of that identifier when the old password matches, or null.
core_security::UserAccountPtr checkPasswordForUserID(const std::string& id, const std::string& oldPassword) {
  lang::Result<core_security::FoundUser> found = core_security::GetUserByID(id);
  // A failed lookup and a wrong password both give null, so the caller answers them alike.
  if (!found || !AccountPasswordMatches(found->Account, oldPassword)) return nullptr;
  return found->Account;
}

}  // namespace

void Login(httpserver::ResponseWriter& w, httpserver::Request& r, const Params&) {
  RefuseInManagedMode();
  const std::string requestID = api::GetParameter(r, "request_id");
  const std::string contentType(r.Header.Get("Content-Type"));
  // A prefix test, so that parameters may follow, as in "application/json; charset=utf-8".
  const bool json = contentType.starts_with("application/json");
  LoginRequest body;
  if (json) {
    if (api::DecodeJSON(r, body)) return api::WriteError(w, "invalid JSON format", 400);
  } else if (contentType.starts_with("application/x-www-form-urlencoded") ||
             contentType.starts_with("multipart/form-data")) {
    lang::error err = contentType.starts_with("multipart/form-data") ? r.ParseMultipartForm(kMaxFormMemory) : r.ParseForm();
    if (err) return api::WriteError(w, "failed to parse form data", 500);
    body.Password = r.PostFormValue("password");  // a form login is always the default user's
  } else {
    return api::WriteError(w, "unsupported content type", 415);
  }
  if (body.Password.empty()) return api::WriteError(w, "password is required", 400);
  // The lowered form is just the throttle's key; the account lookup below uses the e-mail as it
  // was sent. For the default user the key is empty, so form logins and JSON logins without an
  // e-mail are counted together.
  const std::string account = lang::ToLowerASCII(body.Email);  // letter case does not make another account
  const std::string address = ClientAddress(r);
  // Asked before the password is looked at, so a blocked client causes no hash check and learns
  // nothing about its guess. The number goes into Retry-After, which HTTP reads as seconds.
  if (std::optional<int64_t> wait = LoginThrottleOfProcess().Admit(account, address)) {
    w.Header().Set("Retry-After", std::to_string(*wait));
    return api::WriteError(w, "too many failed logins, try again later", 429);
  }
  std::shared_ptr<core_security::UserSessionInfo> user =
      body.Email.empty() ? checkPassword(body.Password) : checkPasswordForEmail(body.Email, body.Password);
  // Successes are recorded as well as failures, under the same account and address that Admit was
  // asked about.
  LoginThrottleOfProcess().Record(account, address, user != nullptr);
  if (!user) return api::WriteError(w, "failed to login", 403);
  auto token = core_security::AddUserToSession(w, r, user.get());
  if (!token) return api::WriteError(w, "failed to authorize user", 500);
  // A JSON client gets the token as the response body; a form login comes from a browser and is
  // redirected with the token in the query.
  if (json) return api::WriteOKJSON(w, lang::Value(*token));
  std::string code;
  // `code` stays empty when the token has no "access_token" string, and the redirect still takes
  // place.
  if (auto it = token->find("access_token"); it != token->end() && it->second.IsString()) code = it->second.AsString();
  // The request ID comes from the client. Unescaped, an "&" in it would start a new query
  // parameter.
  api::Redirect(w, r,
                lang::Sprintf("/login/success?request_id=%v&code=%v", util::QueryEscape(requestID), util::QueryEscape(code)));
}

void UpdatePassword(httpserver::ResponseWriter& w, httpserver::Request& r, const Params&) {
  RefuseInManagedMode();
  core_security::UserPtr user = core_security::MustGetUserFromContext(&r.Context());
  PasswordChange body;
  if (lang::error err = api::DecodeJSON(r, body)) return api::Error(w, err);
  const std::string& id = user->MustGetUserID();
  // The old password is asked for again although the user is logged in, so a session alone is not
  // enough to change it.
  core_security::UserAccountPtr account = checkPasswordForUserID(id, body.OldPassword);
  if (!account) return api::WriteError(w, "failed to login", 403);
  // The user store's own rule, which a password change must not get around.
  if (!util::ValidateSecure(body.NewPassword)) return api::WriteError(w, "should be secured password", 400);
  auto hash = native::HashPassword(body.NewPassword);
  if (!hash) throw lang::Panic(hash.error());
  // Works on a copy, so the record that was looked up stays as it was and the fields besides the
  // password are saved unchanged.
  core_security::UserAccount updated = *account;
  updated.Password = *hash;
  auto ctx = orm::NewContextWithParent(r.Context());
  ctx->Refresh = std::string(orm::kWaitForRefresh);
  ctx->DirectAccess();
  // Saving comes before the sessions are ended: if it fails, the panic leaves both the old
  // password and the sessions in place.
  if (lang::error err = orm::Save(ctx, &updated)) throw lang::Panic(err);
  // Every earlier session ends with the old password; the one that changed
  // it goes on under a new token.
  if (lang::error err = core_security::EndUserSessions(user->Provider, id)) throw lang::Panic(err);
  core_security::UserSessionInfo renewed = *user;
  // With the old login time kept, the new token would count as issued back then, like those just
  // ended.
  renewed.LastLogin.Timestamp.reset();  // a token counts as issued at its login time
  if (auto token = core_security::AddUserToSession(w, r, &renewed); !token) throw lang::Panic(token.error());
  api::WriteUpdatedOKJSON(w, lang::Value(id));
}

void Profile(httpserver::ResponseWriter& w, httpserver::Request& r, const Params&) {
  if (!api::IsAuthEnable()) throw lang::Panic("auth is not enabled");
  RefuseInManagedMode();
  auto user = core_security::GetUserFromContext(&r.Context());
  // Two tests are needed: the lookup itself may fail, or it may succeed with a null user.
  if (!user || !*user) return api::WriteError(w, "invalid user", 401);
  // Integration sessions are guests, so they are turned away before the user lookup.
  if ((*user)->Has("integration")) {
    LOG_TRACE("user login via INTEGRATION, guest user!");
    return api::WriteError(w, "no profile for guest user", 401);
  }
  const std::string& id = (*user)->MustGetUserID();
  lang::Result<core_security::FoundUser> found = core_security::GetUserByID(id);
  if (!found) throw lang::Panic(found.error());
  native::UserProfile profile;
  profile.ID = found->Account->ID;
  profile.Name = found->Account->Name;
  profile.Email = found->Account->Email;
  // Permissions come from the user of this session; ID, name and e-mail come from the stored
  // account.
  profile.Permissions = (*user)->GetPermissionKeys();
  api::WriteOKJSON(w, profile);
}

void RegisterRoutes() {
  if (ManagedMode()) return;
  // The default user has no account record: it is there while the server is.
  core_security::RegisterPresentUserLookup(
      std::string(kDefaultUserProvider),
      [](const std::string& id) -> lang::Result<std::optional<core_security::PresentUser>> {
        // An empty optional says that there is no such user, which is not the same as a failed
        // lookup.
        if (id != kDefaultUserID) return std::optional<core_security::PresentUser>();
        return core_security::PresentUser{{"admin"}};
      });
  api::HandleUIMethod(api::GET, "/account/profile", Profile, api::RequireLogin(), api::Feature("feature_cors"),
                      api::AllowOPTIONSS());
  // Has no RequireLogin, unlike the two other routes, because the caller has no session yet.
  api::HandleUIMethod(api::POST, "/account/login", Login);
  api::HandleUIMethod(api::PUT, "/account/password", UpdatePassword, api::RequireLogin());
}

void Register() {
  // Repeated or concurrent calls register the routes once. If RegisterRoutes throws, the flag
  // stays unset and a later call runs it again.
  static std::once_flag once;
  std::call_once(once, RegisterRoutes);
}

}  // namespace plugins::security
