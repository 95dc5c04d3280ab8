// The connect and redirect routes of the Google Drive connection.
#include "framework/core/api/options.h"
#include "framework/core/api/registration.h"
#include "framework/core/errors/errors.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/pipeline/processor.h"
#include "framework/core/util/cert/crypto.h"
#include "framework/lib/httpserver/handler.h"
#include "framework/core/util/url.h"
#include "plugins/connectors/common/oauth_routes.h"
#include "plugins/connectors/google_drive/google_drive.h"

namespace plugins::connectors::google_drive {

namespace api = framework::core::api;
namespace errors = framework::core::errors;
namespace httpclient = framework::core::api::httpclient;
namespace httpserver = framework::lib::httpserver;
namespace cert = framework::core::util::cert;
namespace util = framework::core::util;

namespace {

// 1,048,576 bytes, the limit handed to OAuthGet for the user-info answer.
constexpr size_t kMaxProfileBytes = 1 << 20;

// Sends the user to the provider's consent page. The settings are read first, so a connector with
// a bad configuration raises before a state is created. The state ties together the user, the
// connector id and the current time, and oAuthRedirect passes the same three when it consumes it.
void connect(httpserver::ResponseWriter& w, httpserver::Request& r, const api::router::Params& ps) {
  const std::string id(ps.ByName("id"));
  const OAuthSettings oauth = getOAuthConfig(id);
  lang::Result<std::string> state = common::NewOAuthState(common::LoggedInUserID(r), id, lang::Now());
  if (!state) throw lang::Panic(state.error());
  // Offline access asks Google for a refresh token besides the access token.
  const std::string authURL = common::OAuthAuthCodeURL(oauth.Client, *state, {{"access_type", "offline"}});
  lang::Result<util::URL> parsed = util::ParseRequestURI(authURL);
  if (!parsed) throw lang::Panic(errors::New("Failed to parse auth URL"));
  // Google tends to give a refresh token only on first consent; "prompt=consent" shows the page
  // again, so a user who reconnects gets a new one. The address is parsed and its query encoded
  // again so that the parameters already there are kept.
  util::Values query = parsed->Query();
  query.Set("prompt", "consent");
  parsed->RawQuery = query.Encode();
  httpserver::Redirect(w, r, parsed->String(), 302);
}

lang::Value ProfileValue(const Profile& p) {
  return lang::Value(lang::Map{{"sub", lang::Value(p.Sub)},
                               {"email", lang::Value(p.Email)},
                               {"email_verified", lang::Value(p.EmailVerified)},
                               {"name", lang::Value(p.Name)},
                               {"picture", lang::Value(p.Picture)}});
}

// Finishes the connection in a fixed order: state, code, token, profile, datasource. Nothing is
// saved until all earlier steps have succeeded, so a failure on the way leaves no half-filled
// datasource.
void oAuthRedirect(httpserver::ResponseWriter& w, httpserver::Request& r, const api::router::Params& ps) {
  const std::string connectorID(ps.ByName("id"));
  const OAuthSettings oauth = getOAuthConfig(connectorID);
  // The state is consumed before the code is looked at, so a return without a code, as when the
  // user declines, uses it up too and the user must start again at the connect route.
  if (!common::ConsumeOAuthState(api::GetParameter(r, "state"), common::LoggedInUserID(r), connectorID,
                                 lang::Now())) {
    throw lang::Panic(errors::NewWithHTTPCode(400, "invalid state"));
  }
  const std::string code = api::GetParameter(r, "code");
  if (code.empty()) return api::WriteError(w, "invalid 'code' parameter", 400);

  auto client = httpclient::GetHttpClient(std::string(kName));
  lang::Result<common::OAuthToken> token = common::ExchangeOAuthCode(r.Context(), *client, oauth.Client, code,
                                                                     lang::Now());
  if (!token) throw lang::Panic(token.error());

  // The 30 seconds cover only the profile request; the token exchange above runs under the
  // request's own context. Cancelling comes before the checks, so the throws below can't skip it.
  auto [rc, cancel] = lang::WithTimeout(r.Context(), lang::Duration::Seconds(30));
  lang::Result<httpclient::Response> res = common::OAuthGet(rc, *client, token->AccessToken, oauth.UserInfoURL,
                                                            kMaxProfileBytes);
  cancel();
  if (!res) throw lang::Panic(lang::Errorf("failed to fetch user info: %w", res.error()));
  if (res->StatusCode != 200) {
    throw lang::Panic(errors::Errorf("unexpected status code fetching user info: %d", res->StatusCode));
  }
  Profile profile;
  if (lang::error err = lang::json::Decode(res->Body, profile)) {
    throw lang::Panic(lang::Errorf("failed to parse user info: %w", err));
  }
  LOG_DEBUGF("google drive authenticated user: ID=%s, Email=%s", profile.Sub, profile.Email);

  core::DataSource ds = common::NewConnectedDatasource(
      cert::MD5digest(lang::Sprintf("%v,%v,%v,%v", kName, connectorID, profile.Sub, profile.Email)),
      profile.Name.empty() ? "My Google Drive" : profile.Name + "'s Google Drive", connectorID,
      lang::Value(lang::Map{
          {"access_token", lang::Value(token->AccessToken)},
          {"refresh_token", lang::Value(token->RefreshToken)},
          {"token_expiry",
           lang::Value(token->Expiry == lang::Time{} ? std::string("0001-01-01T00:00:00Z")
                                                     : lang::FormatTime(token->Expiry, lang::kRFC3339))},
          {"profile", ProfileValue(profile)},
      }));
  ds.Icon = "default";
  // A missing refresh token is only logged; the connection is still saved with the access token it
  // has.
  if (token->RefreshToken.empty()) {
    LOG_WARNF("refresh token was not granted for: %v", ds.Name);
    LOG_WARN("This may cause issues with automatic token refresh. Consider re-authorizing with prompt=consent "
             "parameter.");
  }
  // Saving comes before the redirect because the page opened next shows this datasource; 303 makes
  // the browser fetch it with GET.
  if (lang::error err = common::SaveConnectedDatasource(r, &ds)) throw lang::Panic(err);
  httpserver::Redirect(w, r, lang::Sprintf("/#/data-source/detail/%v", ds.ID), 303);
}

}  // namespace

// Further calls do nothing, so the processor and routes are registered once. Both routes require a
// login because the state is bound to the user's id.
void Register() {
  static std::once_flag once;
  std::call_once(once, [] {
    pipeline::RegisterProcessorPlugin(kName, New);
    api::HandleUIMethod(api::GET, "/connector/:id/oauth_connect", connect, api::RequireLogin());
    api::HandleUIMethod(api::GET, "/connector/:id/oauth_redirect", oAuthRedirect, api::RequireLogin());
  });
}

}  // namespace plugins::connectors::google_drive
