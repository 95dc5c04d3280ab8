// The connect and redirect routes of a Feishu or Lark connection.
#include <atomic>
#include <mutex>

#include "framework/core/api/options.h"
#include "framework/core/api/registration.h"
#include "framework/core/credential/secret.h"
#include "framework/core/errors/errors.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/orm/facade.h"
#include "framework/core/orm/object_base.h"
#include "framework/core/pipeline/processor.h"
#include "framework/core/util/cert/crypto.h"
#include "framework/core/util/url_escape.h"
#include "framework/lib/httpserver/handler.h"
#include "modules/common/app_config.h"
#include "modules/connector/connector_lookup.h"
#include "plugins/connectors/common/oauth_routes.h"
#include "plugins/connectors/feishu/feishu.h"
#include "plugins/connectors/feishu/oauth_state.h"

namespace plugins::connectors::feishu {

namespace api = framework::core::api;
namespace errors = framework::core::errors;
namespace httpserver = framework::lib::httpserver;
namespace cert = framework::core::util::cert;
namespace orm = framework::core::orm;

namespace {

// Runs the OAuth authorization code flow that turns a Feishu or Lark login into a stored
// datasource. The connect handler merges the connector's settings with the type's endpoints, makes
// a state from the server secret, user, connector and type, and sends the browser to the provider.
// The redirect handler rebuilds the same settings, checks that state, trades the code for a token,
// reads the profile and saves both as a datasource. No flow data is held in memory between the two
// requests; the state parameter and the credential secret link them. The datasource id derives
// from the account, so connecting it again addresses the same record.
constexpr std::string_view kScope = "drive:drive space:document:retrieve offline_access";

// The settings of one request, built afresh from the connector. RedirectURL may still be a bare
// path until resolveRedirectURL has run, so call that before sending it to the provider.
struct OAuthConfig {
  std::string AuthURL;
  std::string TokenURL;
  std::string RedirectURL;
  std::string ClientID;
  std::string ClientSecret;
  APIConfig API;
};

// Builds the settings in layers: the connector's own text wins, and an empty address falls back to
// the type's endpoint. The lookup and endpoint errors are replaced by short fixed ones, so the
// underlying cause does not reach the caller.
lang::Result<OAuthConfig> getOAuthConfigFromConnector(const std::string& connectorID, const PluginType& type) {
  if (connectorID.empty()) return lang::Fail(errors::New("connector id is empty"));
  lang::Result<core::Connector> connector = modules::connector::GetConnectorByID(connectorID);
  if (!connector) return lang::Fail(errors::New("invalid connector config"));
  lang::Result<APIConfig> endpoints = getAPIConfig(type, connector->Config);
  if (!endpoints) return lang::Fail(errors::New("invalid oauth config parse from connector"));
  OAuthConfig cfg;
  cfg.API = *endpoints;
  cfg.AuthURL = common::TextSetting(connector->Config, "auth_url");
  if (cfg.AuthURL.empty()) cfg.AuthURL = endpoints->AuthURL;
  cfg.TokenURL = common::TextSetting(connector->Config, "token_url");
  if (cfg.TokenURL.empty()) cfg.TokenURL = endpoints->TokenURL;
  cfg.RedirectURL = common::TextSetting(connector->Config, "redirect_url");
  // The default must match the route made in Register: connector c1 and type t give
  // /connector/c1/t/oauth_redirect. Change both together, or the provider returns the browser to
  // an address without a handler.
  if (cfg.RedirectURL.empty()) cfg.RedirectURL = lang::Sprintf("/connector/%s/%s/oauth_redirect", connectorID, type);
  cfg.ClientID = common::TextSetting(connector->Config, "client_id");
  cfg.ClientSecret = common::TextSetting(connector->Config, "client_secret");
  // The credentials have no fallback, so one missing value ends the flow here, before the browser
  // leaves for the provider.
  if (cfg.ClientID.empty() || cfg.ClientSecret.empty()) {
    return lang::Fail(errors::Errorf("missing %s OAuth credentials", type));
  }
  // The secret is masked by hand in this text; a field added to the line is logged as it is.
  LOG_INFOF("oauthConfig: %v", lang::Sprintf("{auth_url:%s token_url:%s redirect_url:%s client_id:%s client_secret:***}",
                                             cfg.AuthURL, cfg.TokenURL, cfg.RedirectURL, cfg.ClientID));
  return cfg;
}

// An absolute redirect_url stays; a path goes on the server's endpoint, or,
// only when none is set, on the scheme and host the request claims.
void resolveRedirectURL(OAuthConfig& cfg, const httpserver::Request& r) {
  if (cfg.RedirectURL.starts_with("http://") || cfg.RedirectURL.starts_with("https://")) return;
  std::shared_ptr<const core::Config> settings = modules::common::AppConfig();
  // Missing settings or a missing ServerInfo count as an empty endpoint, which leads to the
  // request-based address below.
  const std::string endpoint = settings && settings->ServerInfo ? settings->ServerInfo->Endpoint : std::string();
  if (endpoint.empty()) {
    // Shared by both handlers and all request threads. The exchange returns the old value, so just
    // the first caller sees false and logs; later requests stay quiet.
    static std::atomic<bool> warned{false};
    if (!warned.exchange(true)) {
      LOG_WARN("[feishu connector] server endpoint not set: OAuth redirect addresses follow the request's Host header");
    }
  }
  cfg.RedirectURL = common::ResolveRedirectURL(endpoint, r, cfg.RedirectURL);
}

// Ties a state to one user, one connector and one plugin type. Both handlers must build this text
// identically, part order and newlines included, or the check in the redirect handler fails.
std::string StateSubject(const httpserver::Request& r, const std::string& connectorID, const PluginType& type) {
  return common::LoggedInUserID(r) + "\n" + connectorID + "\n" + type;
}

// Returns the handler that starts the flow. The type is captured by value because the handler
// lives on in the router after this call has returned.
api::router::Handle handleOAuthConnect(PluginType type) {
  return [type](httpserver::ResponseWriter& w, httpserver::Request& r, const api::router::Params& ps) {
    const std::string id(ps.ByName("id"));
    lang::Result<OAuthConfig> cfg = getOAuthConfigFromConnector(id, type);
    if (!cfg) return httpserver::Error(w, lang::Sprintf("Failed to get OAuth config: %v", cfg.error()), 500);
    resolveRedirectURL(*cfg, r);
    // Connecting may create the secret on first use; the redirect handler merely reads it, since
    // without a secret no state can have been issued.
    lang::Result<std::string> secret = framework::core::credential::GetOrInitSecret();
    if (!secret) {
      LOG_ERRORF("[%s connector] no credential secret for the OAuth state: %v", type, secret.error());
      return httpserver::Error(w, "Failed to start the OAuth flow.", 500);
    }
    const std::string state = NewOAuthState(*secret, StateSubject(r, id, type), lang::Now());
    // The redirect address is escaped because it is a whole URL inside a query value; its own
    // colon, slashes or ampersands could otherwise be misread as parts of the outer address.
    const std::string url =
        lang::Sprintf("%s?client_id=%s&redirect_uri=%s&scope=%s&state=%s", cfg->AuthURL, cfg->ClientID,
                      framework::core::util::QueryEscape(cfg->RedirectURL), kScope, state);
    LOG_DEBUGF("[%s connector] Redirecting to OAuth URL: %s", type, url);
    httpserver::Redirect(w, r, url, 307);
  };
}

// The key of the connected account; empty when the profile names none.
std::string UserKey(const lang::Value& profile) {
  // The order is the preference: user_id wins over email. Values that are not strings or are empty
  // are skipped, so a profile with an empty user_id and an email yields the email. Swapping the
  // order would change the datasource ids of existing accounts.
  for (std::string_view key : {"user_id", "email"}) {
    const lang::Value* v = profile.IsMapLike() ? profile.Find(key) : nullptr;
    if (v && v->IsString() && !v->AsString().empty()) return v->AsString();
  }
  return {};
}

// Whether a datasource with this id belongs to a local user other than
// `userID`.
bool OwnedByOther(const std::string& id, const std::string& userID) {
  core::DataSource stored;
  stored.ID = id;
  orm::ContextRef octx = orm::NewContext();
  octx->DirectAccess();
  lang::Result<bool> found = orm::GetWithSystemFields(octx, &stored);
  if (!found || !*found) return false;
  const std::string owner = stored.GetOwnerID();
  // A record without an owner does not count as another user's.
  return !owner.empty() && owner != userID;
}

// Returns the handler that finishes the flow. Its steps run from cheap checks to remote calls to
// the write, and each failure answers the browser and returns, so nothing is saved unless all
// earlier steps succeeded.
api::router::Handle handleOAuthRedirect(PluginType type) {
  return [type](httpserver::ResponseWriter& w, httpserver::Request& r, const api::router::Params& ps) {
    const std::string id(ps.ByName("id"));
    lang::Result<OAuthConfig> cfg = getOAuthConfigFromConnector(id, type);
    if (!cfg) return httpserver::Error(w, lang::Sprintf("Failed to get OAuth config: %v", cfg.error()), 500);
    // OAuth requires the redirect_uri of the token exchange to equal the one sent when connecting,
    // so both handlers resolve it in the same way.
    resolveRedirectURL(*cfg, r);
    lang::Result<std::string> secret = framework::core::credential::GetSecret();
    // This comes before the code is read or spent. A missing secret and a failed check get the
    // same 400 answer.
    if (!secret ||
        !VerifyOAuthState(*secret, StateSubject(r, id, type), api::GetParameter(r, "state"), lang::Now())) {
      return httpserver::Error(w, "Invalid state parameter.", 400);
    }
    const std::string code = api::GetParameter(r, "code");
    if (code.empty()) return httpserver::Error(w, "Missing authorization code.", 400);
    LOG_DEBUGF("[%s connector] Received authorization code", type);

    OAuthHandler handler(type, cfg->API);
    lang::Result<Token> token =
        handler.exchangeCodeForToken(r.Context(), cfg->TokenURL, cfg->ClientID, cfg->ClientSecret, code, cfg->RedirectURL);
    if (!token) {
      LOG_ERRORF("[%s connector] Failed to exchange code for token: %v", type, token.error());
      return httpserver::Error(w, "Failed to exchange authorization code for token.", 500);
    }
    // The token response is not used to identify the account; the profile read with the new access
    // token supplies the key and the display name.
    lang::Result<lang::Value> profile = handler.getUserProfile(r.Context(), token->AccessToken);
    if (!profile) {
      LOG_ERRORF("[%s connector] Failed to get user profile: %v", type, profile.error());
      return httpserver::Error(w, "Failed to get user profile information.", 500);
    }
    LOG_INFOF("[%s connector] Successfully authenticated user: %v", type, *profile);
    const std::string key = UserKey(*profile);
    if (key.empty()) {
      // A shared "unknown" key would let every such account replace the
      // others' datasource.
      LOG_ERRORF("[%s connector] Failed to get user profile: %v", type, "profile without user_id or email");
      return httpserver::Error(w, "Failed to get user profile information.", 502);
    }

    // One reading of the clock serves both expiry times. At 10:00:00 an ExpiresIn of 7200 is
    // stored as 12:00:00 in RFC 3339 form.
    const lang::Time now = lang::Now();
    lang::Map settings{
        {"access_token", lang::Value(token->AccessToken)},
        {"refresh_token", lang::Value(token->RefreshToken)},
        {"token_expiry", lang::Value(lang::FormatTime(now + std::chrono::seconds(token->ExpiresIn), lang::kRFC3339))},
        {"profile", *profile},
    };
    // With a lifetime of zero or less the setting is left out, rather than stored as a time that
    // has already passed.
    if (token->RefreshTokenExpiresIn > 0) {
      settings["refresh_token_expiry"] = lang::Value(
          lang::FormatTime(now + std::chrono::seconds(token->RefreshTokenExpiresIn), lang::kRFC3339));
    }
    // Find needs no map check here: a non-empty key from UserKey proves that the profile is
    // map-like.
    const lang::Value* name = profile->Find("name");
    const std::string dsName = name && name->IsString() && !name->AsString().empty()
                                   ? lang::Sprintf("%s's %s", name->AsString(), type)
                                   : lang::Sprintf("My %s", type);
    // The id is a digest of type and account key, without the local user or the connector. The
    // same account therefore gives the same id from any login, which is why ownership is compared
    // before saving.
    core::DataSource ds = common::NewConnectedDatasource(cert::MD5digest(lang::Sprintf("%v,%v", type, key)), dsName,
                                                         type, lang::Value(std::move(settings)));
    // Not an error: the datasource is still saved, with an empty refresh_token.
    if (token->RefreshToken.empty()) LOG_WARNF("refresh token was not granted for: %v", ds.Name);
    // Must stay ahead of the save, since two local users connecting the same account arrive at the
    // same id.
    if (OwnedByOther(ds.ID, common::LoggedInUserID(r))) {
      LOG_WARNF("[%s connector] datasource %s belongs to another user", type, ds.ID);
      return httpserver::Error(w, "This account is already connected by another user.", 409);
    }
    if (lang::error err = common::SaveConnectedDatasource(r, &ds)) {
      LOG_ERRORF("[%s connector] Failed to save datasource: %v", type, err);
      return httpserver::Error(w, "Failed to save datasource.", 500);
    }
    LOG_INFOF("[%s connector] Successfully created datasource: %s", type, ds.ID);
    httpserver::Redirect(w, r, lang::Sprintf("/#/data-source/detail/%v", ds.ID), 307);
  };
}

}  // namespace

void Register() {
  static std::once_flag once;
  // Repeated calls of Register do nothing after the first has completed, so processors and routes
  // are not registered twice.
  std::call_once(once, [] {
    pipeline::RegisterProcessorPlugin(std::string(kFeishu), NewFeishu);
    pipeline::RegisterProcessorPlugin(std::string(kLark), NewLark);
    for (std::string_view type : {kFeishu, kLark}) {
      const std::string t(type);
      // The type is a fixed path segment and the connector id a parameter. Both routes require a
      // login because the state is bound to the logged-in user's id.
      api::HandleUIMethod(api::GET, "/connector/:id/" + t + "/connect", handleOAuthConnect(t), api::RequireLogin());
      api::HandleUIMethod(api::GET, "/connector/:id/" + t + "/oauth_redirect", handleOAuthRedirect(t),
                          api::RequireLogin());
    }
  });
}

}  // namespace plugins::connectors::feishu
