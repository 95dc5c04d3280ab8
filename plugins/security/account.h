// File: account.h
// The server's own account routes for an ordinary (not managed) deployment:
// POST "/account/login" (by e-mail and password against the native user
// store, or by password alone as the default user whose bcrypt hash is kept
// under "default_user_password" in the bucket "default_setting_bucket"),
// PUT "/account/password" and GET "/account/profile" (also OPTIONS).
//
//   plugins::security::Register();   // by the entry point, after the module registration and the framework's
//                                    // security routes, whose profile route this one replaces
//
// In managed mode none of these routes exists. The handlers run on the web
// server's threads and keep no state; passwords and hashes are never logged
// or returned.
#pragma once

#include <string>
#include <string_view>

#include "framework/core/api/router/router.h"
#include "framework/core/lang/record.h"
#include "framework/lib/httpserver/request.h"
#include "framework/lib/httpserver/response_writer.h"

namespace plugins::security {

namespace httpserver = framework::lib::httpserver;
using Params = framework::core::api::router::Params;

inline constexpr std::string_view kDefaultUserPasswordKey = "default_user_password";
inline constexpr std::string_view kDefaultUserID = "ruvo-default-user";
inline constexpr std::string_view kDefaultUserProvider = "default_simple_auth_backend";

struct LoginRequest {
  std::string Email;
  std::string Password;
};
DECLARE_RECORD(LoginRequest);

struct PasswordChange {
  std::string OldPassword;
  std::string NewPassword;
};
DECLARE_RECORD(PasswordChange);

void Login(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps);
// The new password must pass the native realm's password rule.
void UpdatePassword(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps);
void Profile(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps);

// Registers the routes (outside managed mode, as the loaded configuration
// says). Later calls do nothing.
void Register();
// The route registration itself.
void RegisterRoutes();

}  // namespace plugins::security
