// File: cloud_login.h
// The managed mode's login through the identity service: the profile
// provider "cloud" (user, tenant and teams from `profile_url`), the login
// callback that turns such a profile into a session of its tenant and
// stores the user's profile (KV bucket "user_profile", key "tenant:user"),
// and the GET "/account/profile" that answers that stored profile.
//
// Everything runs on the request's thread; nothing is shared beyond the
// key-value store and the session cookie.
#pragma once

#include "framework/core/security/session_user.h"
#include "framework/modules/security/oauth.h"

namespace framework::plugins::enterprise {

namespace modsec = framework::modules::security;
namespace orm = framework::core::orm;
namespace lang = framework::core::lang;
namespace core_security = framework::core::security;
namespace httpserver = framework::lib::httpserver;
using Params = framework::core::api::router::Params;

class CloudProfileAPI final : public modsec::OAuthProvider {
 public:
  std::optional<framework::core::config::OAuthConfig> GetOauthConfig() override { return std::nullopt; }
  // Throws lang::Panic "invalid profile URL", "failed to fetch user info: %w",
  // or, with status 401, "unexpected status code fetching user info: %d, %v",
  // "failed to parse user info: %v", "invalid tenant info", "invalid user id".
  modsec::UserExternalProfilePtr GetProfile(const orm::ContextRef& ctx, const framework::core::config::OAuthConfig& cfg,
                                            const modsec::OAuth2Config& client,
                                            const modsec::OAuthToken& token) override;
};

// The login callback of the managed mode; always answers false (it wrote
// the redirect). Throws lang::Panic "invalid oauth callback, tenant id or
// user id can't be empty" for a profile without tenant or owner.
bool ManagedOAuthCallback(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps,
                          const modsec::UserExternalProfilePtr& profile);

// What the profile route answers for a user whose login stored no profile.
enum class MissingProfile {
  Fail,   // an unrecoverable failure, as decoding nothing fails
  Empty,  // an empty profile carrying only the permission keys
};

// The stored profile of the session's tenant and user with the session's
// permission keys; 401 "invalid user" without a user, tenant or owner.
void AnswerStoredProfile(httpserver::ResponseWriter& w, httpserver::Request& r, MissingProfile missing);

// GET "/account/profile": AnswerStoredProfile failing on a missing profile.
void Profile(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps);

// The key of a stored profile: tenant ":" user.
std::string ProfileKey(const std::string& tenantID, const std::string& userID);

}  // namespace framework::plugins::enterprise
