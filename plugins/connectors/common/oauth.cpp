/*
 * Runs the client side of an OAuth connect: it builds the authorization URL, trades a code or
 * refresh token for an access token, and makes and redeems the state value that links the redirect
 * to a user and connector. Both grants fill a form and share one token request, which adds the
 * client credentials and turns the reply into a token. A pending state lives in the key-value
 * store under its own value, so creating and consuming it must agree on bucket, format and
 * lifetime. Callers pass the current time in, and expiry is judged against that.
 */
#include "plugins/connectors/common/oauth.h"

#include <strings.h>

#include "framework/core/kv/kv.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/util/cert/crypto.h"
#include "framework/core/util/url.h"
#include "framework/modules/security/oauth_client.h"
#include "plugins/connectors/common/oauth_error.h"

namespace plugins::connectors::common {

namespace httpserver = framework::lib::httpserver;
namespace kv = framework::core::kv;
namespace cert = framework::core::util::cert;
namespace security_module = framework::modules::security;
namespace util = framework::core::util;

DESCRIBE_RECORD(OAuthTokenAnswer, NO_BASES, (AccessToken, R"(json:"access_token")"),
                (TokenType, R"(json:"token_type")"), (RefreshToken, R"(json:"refresh_token")"),
                (ExpiresIn, R"(json:"expires_in")"), (Error, R"(json:"error")"),
                (ErrorDescription, R"(json:"error_description")"));

namespace {

// Retires a token slightly early, so that one judged valid does not run out while a request is on
// its way.
constexpr auto kExpiryMargin = std::chrono::seconds(10);

// What a pending state remembers.
struct PendingState {
  std::string UserID;
  std::string ConnectorID;
  int64_t ExpiresAt = 0;  // Unix seconds
};
DECLARE_RECORD(PendingState);
DESCRIBE_RECORD(PendingState, NO_BASES, (UserID, R"(json:"user_id")"), (ConnectorID, R"(json:"connector_id")"),
                (ExpiresAt, R"(json:"expires_at")"));

int64_t UnixSeconds(lang::Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Two lowercase digits per byte, high half first: byte 0x3f gives "3f". The loop variable is
// unsigned because a negative char would index outside the digit table.
std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Accepts just the form NewOAuthState produces: 32 bytes times 2 digits is 64, in lowercase.
bool IsHexState(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The form arrives by value with the grant's own fields, and the credentials are added to that
// copy. The steps go from transport error to status to JSON to token, so an error page that is not
// JSON is still reported with its status and body.
lang::Result<OAuthToken> TokenRequest(const lang::Context& ctx, httpclient::HTTPClient& client, const OAuthConfig& cfg,
                                      util::Values form, lang::Time now) {
  form.Set("client_id", cfg.ClientID);
  form.Set("client_secret", cfg.ClientSecret);
  httpclient::Request req;
  req.Method = "POST";
  req.URL = cfg.TokenURL;
  req.Header = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  req.Body = form.Encode();
  lang::Result<httpclient::Response> res =
      security_module::DoLimited(ctx, client, req, security_module::kMaxOAuthReplyBytes);
  if (!res) return lang::Fail(res.error());
  if (res->StatusCode < 200 || res->StatusCode > 299) {
    return lang::Fail(lang::error(std::make_shared<const OAuthRetrieveError>(res->StatusCode, res->Body)));
  }
  OAuthTokenAnswer answer;
  if (lang::error err = lang::json::Decode(res->Body, answer)) {
    return lang::Fail(lang::Errorf("oauth2: cannot parse json: %v", err));
  }
  if (answer.AccessToken.empty()) return lang::Fail(lang::NewError("oauth2: server response missing access_token"));
  OAuthToken token;
  token.AccessToken = answer.AccessToken;
  token.TokenType = answer.TokenType;
  token.RefreshToken = answer.RefreshToken;
  // A missing, zero or negative lifetime leaves the zero time, which Valid reads as no known
  // expiry. With 3600 received at 12:00:00 the expiry is 13:00:00, and the token counts as valid
  // until just before 12:59:50.
  if (answer.ExpiresIn > 0) token.Expiry = now + std::chrono::seconds(answer.ExpiresIn);
  return token;
}

}  // namespace

bool OAuthToken::Valid(lang::Time now) const {
  if (AccessToken.empty()) return false;
  return Expiry == lang::Time{} || Expiry - kExpiryMargin > now;
}

std::string OAuthAuthCodeURL(const OAuthConfig& cfg, std::string_view state,
                             const std::vector<std::pair<std::string, std::string>>& extra) {
  // The secret is left blank because this URL travels through the user's browser; it is needed
  // only in the token request.
  security_module::OAuth2Config base{.ClientID = cfg.ClientID,
                                     .ClientSecret = "",
                                     .AuthURL = cfg.AuthURL,
                                     .TokenURL = cfg.TokenURL,
                                     .RedirectURL = cfg.RedirectURL,
                                     .Scopes = cfg.Scopes};
  std::string url = security_module::AuthCodeURL(base, state);
  util::Values more;
  for (const auto& [name, value] : extra) more.Set(name, value);
  // Joined with "&" because the URL already has a query holding the standard parameters.
  if (!more.empty()) url += "&" + more.Encode();
  return url;
}

lang::Result<OAuthToken> ExchangeOAuthCode(const lang::Context& ctx, httpclient::HTTPClient& client,
                                           const OAuthConfig& cfg, std::string_view code, lang::Time now) {
  util::Values form;
  form.Set("grant_type", "authorization_code");
  form.Set("code", code);
  // RFC 6749 wants the same redirect address here as in the authorization request, so both take it
  // from the configuration.
  if (!cfg.RedirectURL.empty()) form.Set("redirect_uri", cfg.RedirectURL);
  return TokenRequest(ctx, client, cfg, std::move(form), now);
}

lang::Result<OAuthToken> RefreshOAuthToken(const lang::Context& ctx, httpclient::HTTPClient& client,
                                           const OAuthConfig& cfg, const std::string& refreshToken, lang::Time now) {
  util::Values form;
  form.Set("grant_type", "refresh_token");
  form.Set("refresh_token", refreshToken);
  lang::Result<OAuthToken> token = TokenRequest(ctx, client, cfg, std::move(form), now);
  // A provider may leave out the refresh token when the old one stays in use. Carrying it over
  // lets a caller store the result whole without losing the ability to refresh.
  if (token && token->RefreshToken.empty()) token->RefreshToken = refreshToken;
  return token;
}

// The status is not examined here, so a refusal such as 401 is a successful Result and the caller
// has to look at StatusCode.
lang::Result<httpclient::Response> OAuthGet(const lang::Context& ctx, httpclient::HTTPClient& client,
                                            const std::string& accessToken, const std::string& url, size_t limit) {
  httpclient::Request req;
  req.URL = url;
  req.Header = {{"Authorization", "Bearer " + accessToken}, {"Accept", "application/json"}};
  return security_module::DoLimited(ctx, client, req, limit);
}

lang::Result<std::string> NewOAuthState(const std::string& userID, const std::string& connectorID, lang::Time now) {
  lang::Result<std::string> bytes = cert::RandomBytes(32);
  if (!bytes) return lang::Fail(bytes.error());
  std::string state = Hex(*bytes);
  // Expiry is stored in whole seconds: with now at 1000 and a lifetime of ten minutes, expires_at
  // is 1600.
  PendingState pending{userID, connectorID,
                       UnixSeconds(now + std::chrono::duration_cast<lang::Time::duration>(kOAuthStateLifetime))};
  lang::Result<std::string> text = lang::json::Encode(pending);
  if (!text) return lang::Fail(text.error());
  if (lang::error err = kv::AddValue(kOAuthStateBucket, state, *text)) return lang::Fail(err);
  return state;
}

bool ConsumeOAuthState(const std::string& state, const std::string& userID, const std::string& connectorID,
                       lang::Time now) {
  // Checked before the store is touched, so text of another shape is never used as a key.
  if (!IsHexState(state)) return false;
  lang::Result<kv::OptionalBytes> stored = kv::GetValue(kOAuthStateBucket, state);
  // An empty value is a state that another request has claimed but not yet deleted, so it counts
  // as used.
  if (!stored || !*stored || (*stored)->empty()) return false;
  // Claim it: of two requests carrying the same state only one swaps.
  lang::Result<bool> claimed = kv::CompareAndSwap(kOAuthStateBucket, state, *stored, "");
  (void)kv::DeleteKey(kOAuthStateBucket, state);
  if (!claimed || !*claimed) return false;
  PendingState pending;
  if (lang::json::Decode(**stored, pending)) return false;
  // The comparison follows the claim, so a state presented by the wrong user is spent as well. The
  // end is exclusive: with expires_at 1600, second 1599 passes and 1600 does not.
  return pending.UserID == userID && pending.ConnectorID == connectorID && UnixSeconds(now) < pending.ExpiresAt;
}

bool AllowedEndpointURL(std::string_view url) {
  lang::Result<util::URL> parsed = util::ParseRequestURI(url);
  if (!parsed || parsed->Host.empty()) return false;
  if (strcasecmp(parsed->Scheme.c_str(), "https") == 0) return true;
  if (strcasecmp(parsed->Scheme.c_str(), "http") != 0) return false;
  std::string host = parsed->Host;
  // Bracketed IPv6 hosts are handled before the port is cut, since their address contains colons
  // itself.
  if (host.starts_with('[')) {
    return host.starts_with("[::1]");
  }
  // Drops the port, so "localhost:8080" is compared as "localhost".
  if (const size_t colon = host.find(':'); colon != std::string::npos) host.resize(colon);
  if (host == "localhost") return true;
  // A dotted IPv4 address in 127.0.0.0/8, nothing else.
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

}  // namespace plugins::connectors::common
