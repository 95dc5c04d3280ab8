/*
 * Ends a user's login and reports who the caller is. RegisterAccountRoutes binds both handlers to
 * their paths, and each handler then takes the user from the request's context and keeps no state
 * between requests. The record descriptions supply the JSON names under which the profile is
 * written.
 */
#include "framework/modules/security/account_routes.h"

#include <mutex>

#include "framework/core/api/handler.h"
#include "framework/core/api/options.h"
#include "framework/core/api/registration.h"
#include "framework/core/api/session.h"
#include "framework/core/api/writers.h"
#include "framework/core/security/present_user.h"
#include "framework/core/security/session_user.h"

namespace framework::modules::security {

DESCRIBE_RECORD(Preferences, NO_BASES,
  (Theme,    R"(json:"theme,omitempty")"),
  (Language, R"(json:"language,omitempty")"));

DESCRIBE_RECORD(UserProfile, BASES(framework::core::orm::ORMObjectBase),
  (Name,        R"(json:"name,omitempty")"),
  (Email,       R"(json:"email,omitempty")"),
  (Phone,       R"(json:"phone,omitempty")"),
  (Avatar,      R"(json:"avatar,omitempty")"),
  (Roles,       R"(json:"roles,omitempty")"),
  (Preferences, R"(json:"preferences")"),
  (Payload,     R"(json:"payload,omitempty")"),
  (Permissions, R"(json:"permissions,omitempty")"));

namespace {
namespace api = framework::core::api;
namespace lang = framework::core::lang;
namespace core_security = framework::core::security;
namespace util = framework::core::util;
}  // namespace

void Logout(httpserver::ResponseWriter& w, httpserver::Request& r, const Params&) {
  // Only a POST ends anything: a GET can be sent by any page the user
  // visits (an image is enough).
  if (r.Method == "POST") {
    // Login is optional on this route, so there may be no user; the HTTP session below is
    // destroyed even then.
    if (auto user = core_security::GetUserFromContext(&r.Context()); user && *user) {
      // Runs before DestroySession: if it fails, the reply is the error and that call is not
      // reached, so the client can repeat the logout.
      if (lang::error err = core_security::EndUserSessions((*user)->Provider, (*user)->UserID))
        return api::Error(w, err);
    }
    api::DestroySession(w, r);
  }
  // A GET gets this reply too, although it ended nothing.
  api::WriteJSON(w, util::MapStr{{"status", "ok"}}, 200);
}

void Profile(httpserver::ResponseWriter& w, httpserver::Request& r, const Params&) {
  if (!api::IsAuthEnable()) return api::WriteError(w, "auth is not enabled", 500);
  auto user = core_security::GetUserFromContext(&r.Context());
  if (!user || !*user) return api::WriteError(w, "invalid user", 401);
  UserProfile profile;
  // Just the id, name and permissions are filled in, the name from the login; the other members
  // stay at their defaults.
  profile.ID = (*user)->UserID;
  profile.Name = (*user)->Login;
  profile.Permissions = (*user)->GetPermissionKeys();
  api::WriteJSON(w, profile, 200);
}

void RegisterAccountRoutes() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const api::Method& method : {api::GET, api::POST}) {
      api::HandleUIMethod(method, "/account/logout", Logout, api::OptionLogin(), api::Feature("feature_cors"),
                          api::AllowOPTIONSS());
    }
    api::HandleUIMethod(api::GET, "/account/profile", Profile, api::RequireLogin(), api::Feature("feature_cors"),
                        api::AllowOPTIONSS());
  });
}

}  // namespace framework::modules::security
