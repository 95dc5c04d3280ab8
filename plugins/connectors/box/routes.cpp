// The connect and redirect routes of a Box connection.
#include <mutex>

#include "framework/core/api/options.h"
#include "framework/core/api/registration.h"
#include "framework/core/errors/errors.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/pipeline/processor.h"
#include "framework/core/util/cert/crypto.h"
#include "framework/lib/httpserver/handler.h"
#include "framework/core/util/url.h"
#include "framework/modules/security/oauth_client.h"
#include "modules/connector/connector_lookup.h"
#include "plugins/connectors/box/box.h"
#include "plugins/connectors/common/oauth.h"
#include "plugins/connectors/common/oauth_routes.h"

namespace plugins::connectors::box {

namespace api = framework::core::api;
namespace errors = framework::core::errors;
namespace httpserver = framework::lib::httpserver;
namespace cert = framework::core::util::cert;
namespace security = framework::modules::security;
namespace util = framework::core::util;

namespace {

// 1 << 20 is 1,048,576 bytes, a tighter cap than the client's, since the reply describes a single
// user.
constexpr size_t kMaxProfileBytes = 1 << 20;

// RedirectURL holds a server-relative path at first; both routes pass it through
// ResolveRedirectURL before giving it to Box.
struct OAuthConfig {
  std::string ClientID;
  std::string ClientSecret;
  std::string RedirectURL;
  std::string APIBase;
};

// A missing connector record is not an error here: the settings come back
// without credentials, which the routes answer with 503.
lang::Result<OAuthConfig> getOAuthConfigFromConnector(const std::string& connectorID) {
  if (connectorID.empty()) return lang::Fail(errors::New("connector id is empty"));
  OAuthConfig cfg;
  // This path must stay equal to the route that Register sets up for oAuthRedirect, or Box would
  // send the browser to an address with no handler.
  cfg.RedirectURL = lang::Sprintf("/connector/%s/box/oauth_redirect", connectorID);
  cfg.APIBase = std::string(kDefaultAPIHost);
  lang::Result<core::Connector> connector = modules::connector::GetConnectorByID(connectorID);
  if (!connector) return cfg;
  cfg.ClientID = common::TextSetting(connector->Config, "client_id");
  cfg.ClientSecret = common::TextSetting(connector->Config, "client_secret");
  // An api_host that cannot be used is an error and does not fall back to the default host, so the
  // code and client secret are not sent to a host other than the one configured.
  lang::Result<std::string> api = APIBaseOf(connector->Config);
  if (!api) return lang::Fail(api.error());
  cfg.APIBase = *api;
  return cfg;
}

// Works with a bare access token because it runs before a BoxClient exists. There is no renewal on
// a 401 here: a token granted a moment ago that is refused ends the connection attempt.
lang::Result<BoxUserProfile> getUserProfile(const lang::Context& ctx, httpclient::HTTPClient& http,
                                            const std::string& apiBase, const std::string& accessToken) {
  httpclient::Request req;
  req.URL = apiBase + "/2.0/users/me";
  req.Header = {{"Authorization", "Bearer " + accessToken}, {"Accept", "application/json"}};
  auto [rc, cancel] = lang::WithTimeout(ctx, lang::Duration::Seconds(30));
  lang::Result<httpclient::Response> res = security::DoLimited(rc, http, req, kMaxProfileBytes);
  cancel();
  if (!res) return lang::Fail(lang::Errorf("failed to execute request: %w", res.error()));
  if (res->StatusCode != 200) {
    return lang::Fail(errors::Errorf("get user profile failed with status %d: %s", res->StatusCode, res->Body));
  }
  BoxUserProfile profile;
  if (lang::error err = lang::json::Decode(res->Body, profile)) {
    return lang::Fail(lang::Errorf("failed to decode profile response: %w", err));
  }
  return profile;
}

// Sends the browser to Box's consent page. The credentials are checked before a state is made, so
// a connector that is not set up leaves no pending flow behind. The state ties the flow to the
// logged-in user and this connector, and oAuthRedirect checks it against the same two.
void connect(httpserver::ResponseWriter& w, httpserver::Request& r, const api::router::Params& ps) {
  const std::string id(ps.ByName("id"));
  lang::Result<OAuthConfig> cfg = getOAuthConfigFromConnector(id);
  if (!cfg) return httpserver::Error(w, lang::Sprintf("OAuth config error: %v", cfg.error()), 400);
  if (cfg->ClientID.empty() || cfg->ClientSecret.empty()) {
    return httpserver::Error(w, common::kOAuthNotConfigured, 503);
  }
  lang::Result<std::string> state = common::NewOAuthState(common::LoggedInUserID(r), id, lang::Now());
  if (!state) return httpserver::Error(w, "Failed to start the OAuth flow.", 500);
  util::Values query;
  query.Set("client_id", cfg->ClientID);
  // OAuth requires the redirect_uri of the token request to equal the one sent here, so both
  // handlers derive it by the same call from the same setting.
  query.Set("redirect_uri", common::ResolveRedirectURL(r, cfg->RedirectURL));
  query.Set("response_type", "code");
  query.Set("state", *state);
  // The consent page is on the account host, which the api_host setting does not change; that
  // setting affects token and API requests.
  const std::string url = lang::Sprintf("%s?%s", std::string(kAccountHost) + "/api/oauth2/authorize", query.Encode());
  LOG_INFOF("[box connector] Redirecting to Box OAuth: %s", url);
  httpserver::Redirect(w, r, url, 302);
}

// Finishes the flow: checks the state, trades the code for tokens, reads the profile, proves the
// tokens with a ping, then saves the datasource and caches its client. Saving comes after all the
// checks, so a failure before it leaves neither a datasource nor a cached client behind.
void oAuthRedirect(httpserver::ResponseWriter& w, httpserver::Request& r, const api::router::Params& ps) {
  const std::string connectorID(ps.ByName("id"));
  lang::Result<OAuthConfig> cfg = getOAuthConfigFromConnector(connectorID);
  if (!cfg) return httpserver::Error(w, lang::Sprintf("Failed to get OAuth config: %v", cfg.error()), 500);
  if (cfg->ClientID.empty() || cfg->ClientSecret.empty()) {
    return httpserver::Error(w, common::kOAuthNotConfigured, 503);
  }
  const std::string redirectURL = common::ResolveRedirectURL(r, cfg->RedirectURL);
  // Comes before the code is looked at, so a callback whose state does not belong to this user and
  // connector cannot set off a token request.
  if (!common::ConsumeOAuthState(api::GetParameter(r, "state"), common::LoggedInUserID(r), connectorID, lang::Now())) {
    return httpserver::Error(w, "Invalid or expired OAuth state.", 400);
  }
  const std::string code = api::GetParameter(r, "code");
  if (code.empty()) return httpserver::Error(w, "Missing authorization code.", 400);
  LOG_DEBUG("[box connector] Received authorization code");

  std::shared_ptr<httpclient::HTTPClient> http = httpclient::GetHttpClient(std::string(kName));
  util::Values form;
  form.Set("grant_type", "authorization_code");
  form.Set("code", code);
  form.Set("client_id", cfg->ClientID);
  form.Set("client_secret", cfg->ClientSecret);
  form.Set("redirect_uri", redirectURL);
  lang::Result<TokenResponse> token = RequestToken(r.Context(), *http, cfg->APIBase, form.Encode());
  if (!token) {
    LOG_ERRORF("[box connector] Failed to exchange code for token: %v", token.error());
    return httpserver::Error(w, "Failed to exchange authorization code for token.", 500);
  }
  // Both tokens are needed. The access token serves the next two requests, and without a refresh
  // token Authenticate would fail for a free account as soon as the access token ran out.
  if (token->AccessToken.empty() || token->RefreshToken.empty()) {
    LOG_ERROR("[box connector] Received empty tokens from Box");
    return httpserver::Error(w, "Received invalid tokens from Box", 500);
  }
  lang::Result<BoxUserProfile> profile = getUserProfile(r.Context(), *http, cfg->APIBase, token->AccessToken);
  if (!profile) {
    LOG_ERRORF("[box connector] Failed to get user profile: %v", profile.error());
    return httpserver::Error(w, "Failed to get user profile information.", 500);
  }
  // Without the account's id every such account would share one datasource.
  if (profile->ID.empty()) {
    LOG_ERROR("[box connector] The user profile carries no id");
    return httpserver::Error(w, "unable to read Box user profile", 400);
  }
  LOG_INFOF("[box connector] Successfully authenticated user: %v", *profile);

  // The digest covers the connector name and the Box user id, so connecting the same account again
  // gives the same digest, while the display name may change freely. The connector id is not part
  // of it. ExpiresIn is relative, so token_expiry is stored as a point in time: 3600 seconds
  // granted at 10:00:00 becomes 11:00:00.
  core::DataSource ds = common::NewConnectedDatasource(
      cert::MD5digest(lang::Sprintf("%s,%s", kName, profile->ID)),
      profile->Name.empty() ? "My box" : lang::Sprintf("%s's box", profile->Name), connectorID,
      lang::Value(lang::Map{
          {"is_enterprise", lang::Value(std::string(kFreeAccount))},
          {"client_id", lang::Value(cfg->ClientID)},
          {"client_secret", lang::Value(cfg->ClientSecret)},
          {"access_token", lang::Value(token->AccessToken)},
          {"refresh_token", lang::Value(token->RefreshToken)},
          {"token_expiry",
           lang::Value(lang::FormatTime(lang::Now() + std::chrono::seconds(token->ExpiresIn), lang::kRFC3339))},
          {"profile", lang::Value(lang::Map{{"id", lang::Value(profile->ID)},
                                            {"type", lang::Value(profile->Type)},
                                            {"name", lang::Value(profile->Name)},
                                            {"login", lang::Value(profile->Login)}})},
      }));

  LOG_INFO("[box connector] Verifying connection with obtained tokens...");
  // Describes a free account, whose grant reads the client id, the client secret and the refresh
  // token; the enterprise id and download count play no part in the ping and are left blank.
  Config clientCfg{.IsEnterprise = std::string(kFreeAccount),
                   .ClientID = cfg->ClientID,
                   .ClientSecret = cfg->ClientSecret,
                   .RefreshToken = token->RefreshToken,
                   .EnterpriseID = "",
                   .ConcurrentDownloads = 0};
  // Given the tokens just received, the client can ping without a grant. That matters because a
  // grant would use up the refresh token already copied into ds.
  std::shared_ptr<BoxClient> client =
      NewBoxClientWithTokens(clientCfg, cfg->APIBase, http, token->AccessToken, token->RefreshToken, token->ExpiresIn);
  if (lang::error err = client->Ping(r.Context())) {
    LOG_ERRORF("[box connector] Failed to verify connection: %v", err);
    return httpserver::Error(w, lang::Sprintf("Failed to verify connection: %v", err), 500);
  }
  LOG_INFO("[box connector] Connection verified successfully");
  // Passed by pointer, and ds.ID is read again afterwards for the cache key and the final
  // redirect.
  if (lang::error err = common::SaveConnectedDatasource(r, &ds)) {
    LOG_ERRORF("[box connector] Failed to save datasource: %v", err);
    return httpserver::Error(w, "Failed to save datasource.", 500);
  }
  LOG_INFOF("[box connector] Successfully created datasource: %s", ds.ID);
  // Done after the save, so the cache gets no entry for a datasource that could not be stored.
  // Later lookups by this id find a client that already holds tokens.
  CacheClient(ds.ID, client);
  httpserver::Redirect(w, r, lang::Sprintf("/#/data-source/detail/%v", ds.ID), 307);
}

}  // namespace

// The once_flag makes repeated calls harmless: the processor and the two routes are registered a
// single time per process. Both routes require a login because the OAuth state is made and checked
// with the logged-in user's id.
void Register() {
  static std::once_flag once;
  std::call_once(once, [] {
    pipeline::RegisterProcessorPlugin(kName, New);
    api::HandleUIMethod(api::GET, "/connector/:id/box/connect", connect, api::RequireLogin());
    api::HandleUIMethod(api::GET, "/connector/:id/box/oauth_redirect", oAuthRedirect, api::RequireLogin());
  });
}

}  // namespace plugins::connectors::box
