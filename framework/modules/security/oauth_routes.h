// File: oauth_routes.h
// The two single sign-on routes of the web server and the default login
// callback:
//
//   GET /sso/login/:provider_type/:provider_id     remembers the login in the
//       session "oauth-session" and sends the browser (303) to the provider
//   GET /sso/callback/:provider_type/:provider_id  checks the state, trades
//       the code for a token, reads the profile and hands it to the callbacks
//
// Redirect targets taken from a request (`redirect_url`, `oauth_proxy_prefix`)
// are followed only when they are paths of this server; anything else ends
// at "/" (or, for the prefix, at no prefix).
//
//   RegisterOAuth();   // once, from the security module's registration
//
// Handlers run on request threads; all per-login state is in the browser's
// session cookie.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/error.h"
#include "framework/core/security/session_user.h"
#include "framework/modules/security/account_routes.h"
#include "framework/modules/security/oauth.h"

namespace framework::modules::security {

void AuthHandler(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps);
void CallbackHandler(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps);

// The callback for "*" when the managed mode is off: stores the profile (KV
// bucket "user_profile" under the session info's key), logs the user in and
// redirects (301). Always answers false.
bool DefaultOAuthCallback(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps,
                          const UserExternalProfilePtr& profile);

// The last step of a login callback: 301 to the login's `redirect_url` (a
// path of this server, else "/"), under the callback request's
// `oauth_proxy_prefix` when that is such a path too. Throws lang::Panic
// "session is nil" without a login session.
void RedirectAfterOAuthLogin(httpserver::ResponseWriter& w, httpserver::Request& r);

// Copies a non-empty "teams_id" list of strings of the profile into the
// record's system field and the session's parameter of that name; answers
// the ids copied (none when the profile has no such list).
std::vector<std::string> CopyProfileTeams(const UserExternalProfile& profile, UserProfile& record,
                                          framework::core::security::UserSessionInfo& info);

// The URL unchanged without an error, else followed by "?err=" and the
// query-escaped message (appended as it is, even after a query).
std::string joinError(std::string_view url, const lang::error& err);
// Whether the text is a path of this server: one leading "/" (not "//" or
// "/\"), no scheme or host, no control characters.
bool IsLocalPath(std::string_view target);
// The prefix joined with the target as a URL path (dot segments resolved).
std::string JoinProxyPath(std::string_view prefix, std::string_view target);

// Registers the "github" and "google" providers, the authorization backend
// "oauth", the two routes and, unless `web.security.managed`, the default
// callback. Later calls do nothing.
void RegisterOAuth();

}  // namespace framework::modules::security
