// File: oauth.h
// Single sign-on through outside OAuth 2.0 providers: the profile a
// provider returns, the registry of profile providers by provider type
// ("github", "google", "cloud"), the registry of callbacks that turn a
// profile into a login, and the resolution of a login configuration
// (`web.security.authentication.oauth`).
//
//   RegisterOAuthProvider("github", std::make_shared<GitHubProfileAPI>());
//   RegisterOAuthCallback("*", nullptr, [](auto& w, auto& r, auto& ps, auto profile) {
//     ...                 // log the user in and answer
//     return false;       // the chain ends here
//   });
//
// Both registries share one lock, taken by every operation and released
// before it returns; GetOAuthCallbacks hands out a copy, so callbacks run
// without it. Nothing is ever removed.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/api/router/router.h"
#include "framework/core/config/system_config.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/lang/value.h"
#include "framework/core/orm/context.h"
#include "framework/core/orm/object_base.h"
#include "framework/lib/httpserver/request.h"
#include "framework/lib/httpserver/response_writer.h"
#include "framework/modules/security/oauth_client.h"

namespace framework::modules::security {

namespace config = framework::core::config;
namespace httpserver = framework::lib::httpserver;
namespace orm = framework::core::orm;
using Params = framework::core::api::router::Params;

// The profile of an outside account. Its id is GetExternalUserProfileID of
// the provider type and the account's id; its owner id is the account's id.
struct UserExternalProfile : orm::ORMObjectBase {
  std::string AuthProvider;
  std::string Login;
  std::string Name;
  std::string Email;
  std::string Avatar;
  lang::Value Payload;
};
DECLARE_RECORD(UserExternalProfile);
using UserExternalProfilePtr = std::shared_ptr<UserExternalProfile>;

// Reads the profile of the token's account. Providers are shared by every
// request thread and keep no per-request state.
class OAuthProvider {
 public:
  virtual ~OAuthProvider() = default;
  // A login configuration of the provider's own; none for every provider here.
  virtual std::optional<config::OAuthConfig> GetOauthConfig() = 0;
  // The profile; failures throw lang::Panic.
  virtual UserExternalProfilePtr GetProfile(const orm::ContextRef& ctx, const config::OAuthConfig& cfg,
                                            const OAuth2Config& client, const OAuthToken& token) = 0;
};
using OAuthProviderRef = std::shared_ptr<OAuthProvider>;

// Whether a callback applies to the login's tag.
using OAuthCallbackMatchFunc = std::function<bool(std::string_view tag)>;
// True lets the next callback run; false ends the chain, and the callback
// has then written the reply itself.
using OAuthCallbackFunc = std::function<bool(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps,
                                             const UserExternalProfilePtr& profile)>;
struct OAuthCallback {
  OAuthCallbackMatchFunc MatchFunc;
  OAuthCallbackFunc CallbackFunc;
};

// Stores the provider under the name, replacing an earlier one.
void RegisterOAuthProvider(const std::string& name, OAuthProviderRef provider);
// The provider, or "invalid provider: %v".
lang::Result<OAuthProviderRef> GetOAuthProvider(const std::string& name);
// The same; the error is thrown as lang::Panic.
OAuthProviderRef MustGetOAuthProvider(const std::string& name);
// Appends the callback to the name's list ("*": every provider type); a
// missing match function applies to every tag.
void RegisterOAuthCallback(const std::string& name, OAuthCallbackMatchFunc match, OAuthCallbackFunc callback);
// The name's callbacks, then those of "*", each in registration order.
std::vector<OAuthCallback> GetOAuthCallbacks(const std::string& name);

// "%v::%v" of the provider type and the account id.
std::string GetExternalUserProfileID(std::string_view provider, std::string_view id);
// "oauth-session": the session that holds a login's state.
std::string GetOauthSessionKey();

// A login configuration and the client settings built from it.
struct AuthConfig {
  config::OAuthConfig Config;
  OAuth2Config Client;
};
// The provider's own configuration or the enabled entry of the provider id
// (a copy), with an empty client id replaced by `cluster.name`, else the
// instance id. Throws lang::Panic "invalid provider: %v" for an unknown
// type, "oauth config %v/%v not found" for a missing or disabled entry.
AuthConfig MustGetAuthConfig(const std::string& providerType, const std::string& providerID);

namespace internal {
// Empties both registries (tests only).
void ResetOAuthRegistriesForTest();
}  // namespace internal

}  // namespace framework::modules::security
