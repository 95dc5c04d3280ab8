// File: oauth.h
// The OAuth 2.0 client of the cloud-drive connectors (RFC 6749,
// authorization-code grant and refresh grant) and the store of pending
// state values of their connect routes.
//
//   OAuthConfig cfg{.ClientID = id, .ClientSecret = s, .AuthURL = a, .TokenURL = t, .RedirectURL = r};
//   std::string state = *NewOAuthState(userID, connectorID);
//   std::string url = OAuthAuthCodeURL(cfg, state, {{"access_type", "offline"}});
//   ... back at the redirect route:
//   if (!ConsumeOAuthState(state, userID, connectorID)) -> 400 "invalid state"
//   auto token = ExchangeOAuthCode(ctx, *client, cfg, code);
//
// Token requests send the client id and secret in the form body (the
// providers of these connectors expect them there). Replies are read up to
// a small limit; a claimed length is not trusted.
//
// Threads: every function may be called from any thread; the state store
// is the local key-value store, whose compare-and-set makes a state usable
// exactly once even when two requests race for it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/core/api/httpclient/http_client.h"
#include "framework/core/lang/context.h"
#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"

namespace plugins::connectors::common {

namespace lang = framework::core::lang;
namespace httpclient = framework::core::api::httpclient;

struct OAuthConfig {
  std::string ClientID;
  std::string ClientSecret;
  std::string AuthURL;
  std::string TokenURL;
  std::string RedirectURL;
  std::vector<std::string> Scopes;
};

// A token endpoint's JSON answer, and the token made from it.
struct OAuthTokenAnswer {
  std::string AccessToken;
  std::string TokenType;
  std::string RefreshToken;
  int64_t ExpiresIn = 0;
  std::string Error;
  std::string ErrorDescription;
};
DECLARE_RECORD(OAuthTokenAnswer);

struct OAuthToken {
  std::string AccessToken;
  std::string TokenType;
  std::string RefreshToken;
  // The zero time: no expiry known (the token counts as never expiring).
  lang::Time Expiry{};

  // An access token that is not within ten seconds of its expiry.
  bool Valid(lang::Time now) const;
};

// The authorization URL with response_type "code", client_id, redirect_uri,
// scope (blank-separated), state and the extra parameters, URL-encoded.
std::string OAuthAuthCodeURL(const OAuthConfig& cfg, std::string_view state,
                             const std::vector<std::pair<std::string, std::string>>& extra = {});

// The code grant. Errors: the transport's, "oauth2: cannot fetch token: %v\nResponse: %s"
// (status outside 2xx: an OAuthRetrieveError of oauth_error.h with the endpoint's error code),
// "oauth2: cannot parse json: %v", "oauth2: server response missing access_token".
lang::Result<OAuthToken> ExchangeOAuthCode(const lang::Context& ctx, httpclient::HTTPClient& client,
                                           const OAuthConfig& cfg, std::string_view code, lang::Time now);
// The refresh grant; the answer's refresh token, or `refreshToken` when the
// answer carries none. Errors as ExchangeOAuthCode.
lang::Result<OAuthToken> RefreshOAuthToken(const lang::Context& ctx, httpclient::HTTPClient& client,
                                           const OAuthConfig& cfg, const std::string& refreshToken, lang::Time now);

// GET with "Authorization: Bearer <token>", the reply read up to `limit`.
lang::Result<httpclient::Response> OAuthGet(const lang::Context& ctx, httpclient::HTTPClient& client,
                                            const std::string& accessToken, const std::string& url, size_t limit);

// How long a state value stays usable.
inline constexpr std::chrono::minutes kOAuthStateLifetime{10};
// The key-value bucket of pending state values.
inline constexpr std::string_view kOAuthStateBucket = "connector_oauth_state";

// A new state value (32 random bytes, hex) remembered for the user and
// connector until `now` + kOAuthStateLifetime.
lang::Result<std::string> NewOAuthState(const std::string& userID, const std::string& connectorID, lang::Time now);
// True once for a state made by NewOAuthState for the same user and
// connector and not yet expired; the value is forgotten on first use,
// whatever the outcome. Missing, reused, expired or foreign: false.
bool ConsumeOAuthState(const std::string& state, const std::string& userID, const std::string& connectorID,
                       lang::Time now);

// Whether the URL may be used as an endpoint: "https", or "http" to a
// loopback host only.
bool AllowedEndpointURL(std::string_view url);

}  // namespace plugins::connectors::common
