// File: oauth_providers.h
// The profile providers of the public identity services: GitHub (the
// authenticated user of its REST API) and Google (the OAuth 2.0 user-info
// endpoint, version 3). The service addresses are constructor arguments so
// that a test harness can register providers against a stand-in; the
// defaults are the services' own.
//
//   RegisterOAuthProvider("github", std::make_shared<GitHubProfileAPI>());
//
// Requests go through the named HTTP client "oauth_" + the provider type.
// Providers keep no per-request state and may serve many threads.
#pragma once

#include <string>

#include "framework/modules/security/oauth.h"

namespace framework::modules::security {

inline constexpr std::string_view kGitHubAPIBase = "https://api.github.com/";
inline constexpr std::string_view kGoogleUserInfoURL = "https://www.googleapis.com/oauth2/v3/userinfo";

class GitHubProfileAPI final : public OAuthProvider {
 public:
  explicit GitHubProfileAPI(std::string apiBase = std::string(kGitHubAPIBase));
  std::optional<config::OAuthConfig> GetOauthConfig() override { return std::nullopt; }
  // Throws lang::Panic "failed to fetch user info: %v,%v" when the call
  // fails or the user has no login.
  UserExternalProfilePtr GetProfile(const orm::ContextRef& ctx, const config::OAuthConfig& cfg,
                                    const OAuth2Config& client, const OAuthToken& token) override;

 private:
  std::string apiBase_;  // ends with "/"
};

class GoogleProfileAPI final : public OAuthProvider {
 public:
  explicit GoogleProfileAPI(std::string userInfoURL = std::string(kGoogleUserInfoURL));
  std::optional<config::OAuthConfig> GetOauthConfig() override { return std::nullopt; }
  // Throws lang::Panic "failed to fetch user info: %w", "unexpected status
  // code fetching user info: %d" or "failed to parse user info: %w".
  UserExternalProfilePtr GetProfile(const orm::ContextRef& ctx, const config::OAuthConfig& cfg,
                                    const OAuth2Config& client, const OAuthToken& token) override;

 private:
  std::string userInfoURL_;
};

// The named client of a provider type: "oauth_" + the type.
std::shared_ptr<httpclient::HTTPClient> OAuthHTTPClient(std::string_view providerType);
// A profile with the common members set: id, owner, provider, login,
// created and updated (now).
UserExternalProfilePtr NewExternalProfile(std::string_view provider, const std::string& userID,
                                          const std::string& login);

}  // namespace framework::modules::security
