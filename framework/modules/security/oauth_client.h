// File: oauth_client.h
// A small OAuth 2.0 client for the authorization-code flow (RFC 6749): the
// authorization request URL, the code exchange at the token endpoint and
// requests authorised by the token obtained. The HTTP work goes through a
// named client of framework/core/api/httpclient, so its limits, TLS and
// proxy settings apply.
//
//   OAuth2Config cfg{.ClientID = "id", .ClientSecret = "s", .AuthURL = ..., .TokenURL = ...};
//   std::string url = AuthCodeURL(cfg, state);        // send the browser there
//   auto token = Exchange(ctx, *client, cfg, code);   // back at the callback
//   if (token && token->Valid()) AuthorizedGet(ctx, *client, *token, profileURL);
//
// The token request authenticates the client with HTTP Basic first and, when
// the endpoint refuses that, with the id and secret in the form; what worked
// is remembered per token URL for the life of the process (under a lock), so
// later exchanges send one request.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/api/httpclient/http_client.h"
#include "framework/core/lang/context.h"
#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"

namespace framework::modules::security {

namespace lang = framework::core::lang;
namespace httpclient = framework::core::api::httpclient;

// The client's settings for one login configuration.
struct OAuth2Config {
  std::string ClientID;
  std::string ClientSecret;
  std::string AuthURL;
  std::string TokenURL;
  std::string RedirectURL;
  std::vector<std::string> Scopes;
};

// What the token endpoint answered.
struct OAuthToken {
  std::string AccessToken;
  std::string TokenType;
  std::string RefreshToken;
  // Absent when the endpoint gave no "expires_in".
  std::optional<lang::Time> Expiry;

  // Has an access token and has not expired.
  bool Valid() const;
};

// The authorization URL followed by "?" (or "&" when it already has a query)
// and response_type "code", client_id, redirect_uri (when set), scope (the
// scopes joined by blanks, when there are any) and state, URL-encoded.
std::string AuthCodeURL(const OAuth2Config& cfg, std::string_view state);

// Exchanges the code at the token URL. The reply may be JSON or form
// encoded. Errors: the transport's, "oauth2: cannot fetch token: %v\nResponse: %s"
// for a status outside 2xx, "oauth2: cannot parse json: %v",
// "oauth2: server response missing access_token".
lang::Result<OAuthToken> Exchange(const lang::Context& ctx, httpclient::HTTPClient& client, const OAuth2Config& cfg,
                                  std::string_view code);

// GET of the URL with "Authorization: <type> <access token>" (type "Bearer"
// unless the token names another) and the extra header lines.
lang::Result<httpclient::Response> AuthorizedGet(const lang::Context& ctx, httpclient::HTTPClient& client,
                                                 const OAuthToken& token, const std::string& url,
                                                 std::vector<std::pair<std::string, std::string>> header = {});

// The most a provider's reply may hold (token and profile replies are small).
inline constexpr size_t kMaxOAuthReplyBytes = 1 << 20;

// client.Do, reading at most `limit` bytes of the reply body; a longer one
// is the error "reply of %v is larger than %v bytes" (the URL, the limit).
lang::Result<httpclient::Response> DoLimited(const lang::Context& ctx, httpclient::HTTPClient& client,
                                             const httpclient::Request& req, size_t limit);

namespace internal {
// Forgets the remembered client authentication of every token URL (tests).
void ResetAuthStylesForTest();
}  // namespace internal

}  // namespace framework::modules::security
