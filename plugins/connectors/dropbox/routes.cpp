// The connect and redirect routes of a Dropbox connection.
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
#include "framework/modules/security/oauth_client.h"
#include "modules/connector/connector_lookup.h"
#include "plugins/connectors/common/oauth.h"
#include "plugins/connectors/common/oauth_routes.h"
#include "plugins/connectors/dropbox/dropbox.h"

namespace plugins::connectors::dropbox {

namespace api = framework::core::api;
namespace errors = framework::core::errors;
namespace httpserver = framework::lib::httpserver;
namespace cert = framework::core::util::cert;
namespace security = framework::modules::security;

namespace {

// One budget covers the whole callback: oAuthRedirect makes a single context from it and uses it
// for the code exchange and then the account request. If the exchange takes 50 seconds, the
// account request has 10 left.
constexpr lang::Duration kExchangeTimeout = lang::Duration::Seconds(60);
// 1 << 20 is 1,048,576 bytes, the limit handed to DoLimited for the account answer.
constexpr size_t kMaxAccountBytes = 1 << 20;

struct AccountName {
  std::string DisplayName;
};
DECLARE_RECORD(AccountName);
DESCRIBE_RECORD(AccountName, NO_BASES, (DisplayName, R"(json:"display_name")"));

// The answer of users/get_current_account, as far as it is read.
struct Account {
  std::string AccountID;
  // The display name sits one level down in the answer, in an object under "name", hence a record
  // of its own.
  AccountName Name;
  std::string Email;
  std::string ProfilePhotoURL;
};
DECLARE_RECORD(Account);
DESCRIBE_RECORD(Account, NO_BASES, (AccountID, R"(json:"account_id")"), (Name, R"(json:"name")"),
                (Email, R"(json:"email")"), (ProfilePhotoURL, R"(json:"profile_photo_url")"));

// The result must match the route pattern in Register, or the browser comes back to an address
// without a handler. Connector "abc" gives "/connector/abc/dropbox/oauth_redirect", a path without
// a host, which the handlers pass through ResolveRedirectURL before use.
std::string RedirectPath(const std::string& connectorID) {
  return lang::Sprintf("/connector/%s/dropbox/oauth_redirect", connectorID);
}

// Call it only after RedirectURL has been resolved, because the value is copied as it stands.
// APIBase is left out: it serves the account request, not the OAuth exchange.
common::OAuthConfig ClientOf(const OAuthSettings& s) {
  return common::OAuthConfig{.ClientID = s.ClientID,
                             .ClientSecret = s.ClientSecret,
                             .AuthURL = s.AuthURL,
                             .TokenURL = s.TokenURL,
                             .RedirectURL = s.RedirectURL,
                             .Scopes = s.Scopes};
}

// Starts the login. The state is made from the user, the connector id and the time, and
// oAuthRedirect hands the same user and id to ConsumeOAuthState when the browser returns.
void connect(httpserver::ResponseWriter& w, httpserver::Request& r, const api::router::Params& ps) {
  const std::string id(ps.ByName("id"));
  lang::Result<OAuthSettings> settings = getOAuthConfig(id);
  if (!settings) return httpserver::Error(w, lang::Sprintf("OAuth config error: %v", settings.error()), 400);
  if (settings->ClientID.empty() || settings->ClientSecret.empty())
    return httpserver::Error(w, common::kOAuthNotConfigured, 503);
  // oAuthRedirect resolves the address in the same way, since OAuth wants the redirect address of
  // the code exchange to equal the one sent with the authorization request.
  settings->RedirectURL = common::ResolveRedirectURL(r, settings->RedirectURL);
  lang::Result<std::string> state = common::NewOAuthState(common::LoggedInUserID(r), id, lang::Now());
  if (!state) return httpserver::Error(w, "Failed to start the OAuth flow.", 500);
  // Dropbox grants a refresh token only for offline access. Without this parameter the datasource
  // would be saved with an empty refresh_token.
  const std::string url = common::OAuthAuthCodeURL(ClientOf(*settings), *state, {{"token_access_type", "offline"}});
  LOG_INFOF("[dropbox connector] Redirecting to Dropbox OAuth: %s", url);
  httpserver::Redirect(w, r, url, 302);
}

// Finishes the login in a fixed order: settings, state, code, token, account, datasource. Each
// step needs the one before it, and a failure answers the browser at once, so nothing is saved
// unless the account could be read.
void oAuthRedirect(httpserver::ResponseWriter& w, httpserver::Request& r, const api::router::Params& ps) {
  const std::string connectorID(ps.ByName("id"));
  lang::Result<OAuthSettings> settings = getOAuthConfig(connectorID);
  if (!settings) return httpserver::Error(w, lang::Sprintf("Failed to get OAuth config: %v", settings.error()), 500);
  if (settings->ClientID.empty() || settings->ClientSecret.empty())
    return httpserver::Error(w, common::kOAuthNotConfigured, 503);
  settings->RedirectURL = common::ResolveRedirectURL(r, settings->RedirectURL);
  // The state is checked before the code is looked at, so a callback that does not belong to this
  // user and connector never reaches the token exchange.
  if (!common::ConsumeOAuthState(api::GetParameter(r, "state"), common::LoggedInUserID(r), connectorID, lang::Now())) {
    return httpserver::Error(w, "Invalid or expired OAuth state.", 400);
  }
  const std::string code = api::GetParameter(r, "code");
  if (code.empty()) return httpserver::Error(w, "Missing authorization code.", 400);
  LOG_DEBUG("[dropbox connector] Received authorization code");

  auto [ctx, cancel] = lang::WithTimeout(r.Context(), kExchangeTimeout);
  auto client = httpclient::GetHttpClient(std::string(kName));
  lang::Result<common::OAuthToken> token =
      common::ExchangeOAuthCode(ctx, *client, ClientOf(*settings), code, lang::Now());
  if (!token) {
    // The context is still open on this early return, so it has to be released here as well as
    // after the account request.
    cancel();
    LOG_ERRORF("[dropbox connector] Failed to exchange code for token: %v", token.error());
    return httpserver::Error(w, "Failed to exchange authorization code for token.", 500);
  }

  httpclient::Request req;
  req.Method = "POST";
  req.URL = settings->APIBase + "/users/get_current_account";
  req.Header = {{"Authorization", "Bearer " + token->AccessToken}, {"Content-Type", "application/json"}};
  // The endpoint takes no arguments, and Dropbox expects the JSON text null as the body of such a
  // call when the content type is JSON.
  req.Body = "null";
  lang::Result<httpclient::Response> res = security::DoLimited(ctx, *client, req, kMaxAccountBytes);
  // Both requests are over, so one call here covers the returns below, whether the request worked
  // or not.
  cancel();
  if (!res) {
    LOG_ERRORF("[dropbox connector] Failed to fetch user info: %v", res.error());
    return httpserver::Error(w, "Failed to fetch user info.", 500);
  }
  // Any status but 200 ends the login, other 2xx codes included, because the account fields are
  // needed for the datasource.
  if (res->StatusCode != 200) {
    LOG_ERRORF("[dropbox connector] Unexpected status code fetching user info: %d, body: %s", res->StatusCode,
               res->Body);
    return httpserver::Error(w, "Failed to fetch user info.", 500);
  }
  Account account;
  if (lang::error err = lang::json::Decode(res->Body, account)) {
    LOG_ERRORF("[dropbox connector] Failed to parse user info: %v", err);
    return httpserver::Error(w, "Failed to parse user info.", 500);
  }
  LOG_DEBUGF("dropbox authenticated user: ID=%s, Email=%s", account.AccountID, account.Email);

  // The digest covers the connector kind, connector id, account id and email, so connecting the
  // same account again through the same connector gives the same value, while a changed email
  // gives another. An account named "Ann" is titled "Ann's Dropbox"; without a display name the
  // title is "My Dropbox". The settings keep the refresh token but not the access token.
  core::DataSource ds = common::NewConnectedDatasource(
      cert::MD5digest(lang::Sprintf("%v,%v,%v,%v", kName, connectorID, account.AccountID, account.Email)),
      account.Name.DisplayName.empty() ? "My Dropbox" : account.Name.DisplayName + "'s Dropbox", connectorID,
      lang::Value(lang::Map{
          {"client_id", lang::Value(settings->ClientID)},
          {"client_secret", lang::Value(settings->ClientSecret)},
          {"refresh_token", lang::Value(token->RefreshToken)},
          {"profile", lang::Value(lang::Map{{"account_id", lang::Value(account.AccountID)},
                                            {"email", lang::Value(account.Email)},
                                            {"name", lang::Value(account.Name.DisplayName)},
                                            {"picture", lang::Value(account.ProfilePhotoURL)}})},
      }));
  ds.Icon = "default";
  // A missing refresh token is only logged; the datasource is still saved, with an empty
  // refresh_token.
  if (token->RefreshToken.empty()) LOG_WARNF("refresh token was not granted for: %v", ds.Name);
  if (lang::error err = common::SaveConnectedDatasource(r, &ds)) {
    LOG_ERRORF("[dropbox connector] Failed to save datasource: %v", err);
    return httpserver::Error(w, "Failed to save datasource.", 500);
  }
  LOG_INFOF("[dropbox connector] Successfully created datasource: %s", ds.ID);
  // Status 303 makes the browser fetch the datasource page with GET.
  httpserver::Redirect(w, r, lang::Sprintf("/#/data-source/detail/%v", ds.ID), 303);
}

}  // namespace

// Missing credentials are not an error here: ClientID and ClientSecret may come back empty, and
// both handlers test for that and answer 503. An empty id, a connector that cannot be loaded or
// bad host settings do fail.
lang::Result<OAuthSettings> getOAuthConfig(const std::string& connectorID) {
  if (connectorID.empty()) return lang::Fail(errors::New("connector id is empty"));
  lang::Result<core::Connector> connector = modules::connector::GetConnectorByID(connectorID);
  if (!connector) return lang::Fail(errors::Errorf("failed to load connector: %v", connector.error()));
  lang::Result<Hosts> hosts = HostsOf(connector->Config);
  if (!hosts) return lang::Fail(hosts.error());
  OAuthSettings s;
  s.ClientID = common::TextSetting(connector->Config, "client_id");
  s.ClientSecret = common::TextSetting(connector->Config, "client_secret");
  // The login page is on the fixed web host, while the token and API hosts come from the
  // connector's settings through HostsOf.
  s.AuthURL = std::string(kWebHost) + "/oauth2/authorize";
  s.TokenURL = hosts->Token + "/oauth2/token";
  s.APIBase = hosts->API + "/2";
  s.RedirectURL = RedirectPath(connectorID);
  s.Scopes = {"files.content.read", "files.metadata.read", "sharing.read", "account_info.read", "team_data.member"};
  return s;
}

// The once flag makes a repeated call do nothing, so the processor and the routes are registered a
// single time.
void Register() {
  static std::once_flag once;
  std::call_once(once, [] {
    pipeline::RegisterProcessorPlugin(kName, New);
    // The ":id" part is what the handlers read with ByName("id"). Login is required because the
    // state is tied to the logged-in user.
    api::HandleUIMethod(api::GET, "/connector/:id/dropbox/connect", connect, api::RequireLogin());
    api::HandleUIMethod(api::GET, "/connector/:id/dropbox/oauth_redirect", oAuthRedirect, api::RequireLogin());
  });
}

}  // namespace plugins::connectors::dropbox
