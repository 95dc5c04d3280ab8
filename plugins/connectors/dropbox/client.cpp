// The Dropbox API client: token renewal, authenticated POSTs, listings.
#include "framework/core/errors/errors.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/modules/security/oauth_client.h"
#include "plugins/connectors/common/oauth.h"
#include "plugins/connectors/common/oauth_routes.h"
#include "plugins/connectors/dropbox/dropbox.h"

namespace plugins::connectors::dropbox {

namespace errors = framework::core::errors;
namespace security = framework::modules::security;

// Each field is bound to its key twice because the record is used both as datasource settings and
// as JSON, the latter when Fetch logs a masked copy.
DESCRIBE_RECORD(Config, NO_BASES, (ClientID, R"(config:"client_id" json:"client_id")"),
                (ClientSecret, R"(config:"client_secret" json:"client_secret")"),
                (RefreshToken, R"(config:"refresh_token" json:"refresh_token")"),
                (Profile, R"(config:"profile" json:"profile")"), (Path, R"(config:"path" json:"path")"));
DESCRIBE_RECORD(ListFolderArg, NO_BASES, (Path, R"(json:"path")"), (Recursive, R"(json:"recursive")"),
                (Limit, R"(json:"limit")"));
DESCRIBE_RECORD(ListFolderContinueArg, NO_BASES, (Cursor, R"(json:"cursor")"));
// The tag's key really begins with a dot. It tells folders from files in MakeEntryDocument, so a
// changed key would turn each folder into a file.
DESCRIBE_RECORD(Metadata, NO_BASES, (Tag, R"(json:".tag")"), (ID, R"(json:"id")"), (Name, R"(json:"name")"),
                (PathDisplay, R"(json:"path_display")"), (PathLower, R"(json:"path_lower")"),
                (ClientModified, R"(json:"client_modified")"), (ServerModified, R"(json:"server_modified")"),
                (Rev, R"(json:"rev")"), (Size, R"(json:"size")"), (ContentHash, R"(json:"content_hash")"));
DESCRIBE_RECORD(ListFolderResult, NO_BASES, (Entries, R"(json:"entries")"), (Cursor, R"(json:"cursor")"),
                (HasMore, R"(json:"has_more")"));

namespace {

// Bounds one exchange, not a whole Post. A Post that first needs a token and then meets a 401
// makes four exchanges (renewal, request, renewal, request), so it can last about 120 s.
constexpr lang::Duration kRequestTimeout = lang::Duration::Seconds(30);
// A page of 100 entries is far below this; a peer sending more is cut off.
constexpr size_t kMaxReplyBytes = 32 << 20;

}  // namespace

// The two settings are independent: giving only `api_host` leaves token requests at the default
// host instead of following it. The first setting that fails ends the call, so a caller gets both
// hosts or an error.
lang::Result<Hosts> HostsOf(const core::JSONObject& connectorSettings) {
  Hosts hosts;
  lang::Result<std::string> api = common::HostSetting(connectorSettings, "api_host", kDefaultAPIHost);
  if (!api) return lang::Fail(api.error());
  lang::Result<std::string> token = common::HostSetting(connectorSettings, "token_host", kDefaultAPIHost);
  if (!token) return lang::Fail(token.error());
  hosts.API = *api;
  hosts.Token = *token;
  return hosts;
}

DropboxClient::DropboxClient(Config cfg, Hosts hosts, lang::Context ctx, std::shared_ptr<httpclient::HTTPClient> http)
    : cfg_(std::move(cfg)), hosts_(std::move(hosts)), ctx_(std::move(ctx)), http_(std::move(http)) {
  // From here on the cache is the source of the refresh token. When none is configured it stays
  // without one, and Authenticate fails before sending anything.
  if (!cfg_.RefreshToken.empty()) tokens_.SetRefreshToken(cfg_.RefreshToken);
}

std::unique_ptr<DropboxClient> NewDropboxClient(const Config& cfg, const Hosts& hosts, lang::Context ctx,
                                                std::shared_ptr<httpclient::HTTPClient> http) {
  return std::make_unique<DropboxClient>(cfg, hosts, std::move(ctx), std::move(http));
}

// Trades the cached refresh token for a new access token and stores the outcome in `tokens_`.
// Callers get only success or failure from it and read the token from the cache afterwards.
lang::error DropboxClient::Authenticate() {
  const std::string refresh = tokens_.GetRefreshToken();
  if (refresh.empty()) return errors::New("refresh_token is required");
  LOG_DEBUG("[dropbox client] Refreshing access token");
  // Only the client pair and the token URL are filled in; the fields for the authorization page,
  // the redirect and the scopes stay empty for a renewal.
  common::OAuthConfig oauth{.ClientID = cfg_.ClientID,
                            .ClientSecret = cfg_.ClientSecret,
                            .AuthURL = "",
                            .TokenURL = hosts_.Token + "/oauth2/token",
                            .RedirectURL = "",
                            .Scopes = {}};
  // The deadline is derived from `ctx_`, so cancelling the run also ends a renewal in progress.
  // `cancel` is called before the result is examined, so the success and the failure path both
  // release it.
  auto [rc, cancel] = lang::WithTimeout(ctx_, kRequestTimeout);
  lang::Result<common::OAuthToken> token = common::RefreshOAuthToken(rc, *http_, oauth, refresh, lang::Now());
  cancel();
  if (!token) return lang::Errorf("failed to refresh token: %w", token.error());
  // A token without a known expiry is used for one margin's length at most.
  const lang::Time expiry =
      token->Expiry == lang::Time{} ? lang::Now() + common::kTokenExpiryMargin * 2 : token->Expiry;
  // Must happen before success is returned, since GetAccessToken and Post read the new token back
  // from the cache.
  tokens_.Set(token->AccessToken, token->RefreshToken, expiry);
  LOG_DEBUGF("[dropbox client] Successfully refreshed token, expires in %v", lang::Duration(expiry - lang::Now()));
  return nullptr;
}

// A hit costs no request. A miss runs one renewal, and its failure is passed on unchanged.
lang::Result<std::string> DropboxClient::GetAccessToken() {
  if (auto [token, ok] = tokens_.Get(); ok) return token;
  if (lang::error err = Authenticate()) return lang::Fail(err);
  return tokens_.Get().first;
}

lang::Result<httpclient::Response> DropboxClient::Post(const std::string& url, const std::string& contentType,
                                                       const std::string& body) {
  lang::Result<std::string> token = GetAccessToken();
  if (!token) return lang::Fail(token.error());
  httpclient::Request req;
  req.Method = "POST";
  req.URL = url;
  req.Body = body;
  // Replaces the whole header map on each call, so the second attempt carries only the new token.
  // URL, method and body stay as set above.
  auto send = [&](const std::string& accessToken) {
    req.Header = {{"Authorization", "Bearer " + accessToken}, {"Content-Type", contentType}};
    // Each attempt gets its own deadline, so a replay is not cut short by the time the refused
    // request took.
    auto [rc, cancel] = lang::WithTimeout(ctx_, kRequestTimeout);
    lang::Result<httpclient::Response> res = security::DoLimited(rc, *http_, req, kMaxReplyBytes);
    cancel();
    // The failure is wrapped in the full result type because a lambda without a declared return
    // type must deduce the same type from both of its returns.
    if (!res)
      return lang::Result<httpclient::Response>(lang::Fail(lang::Errorf("failed to execute request: %w", res.error())));
    return res;
  };
  lang::Result<httpclient::Response> res = send(*token);
  // Transport failures and all statuses but 401 go straight to the caller; only a refused token is
  // worth a second attempt.
  if (!res || res->StatusCode != 401) return res;
  LOG_WARN("[dropbox client] Received 401, re-authenticating...");
  // The refused token may still look unexpired to the cache. Clearing it first means that, if the
  // renewal below fails, a later call tries to renew instead of sending the refused token again.
  tokens_.ClearAccessToken();
  if (lang::error err = Authenticate()) return lang::Fail(lang::Errorf("re-authentication failed: %w", err));
  // The body is held in memory, so the refused request can be sent again.
  return send(tokens_.Get().first);
}

// Common tail of the two listing calls: send, require status 200, decode. `isContinue` affects
// only the wording of the error, which also carries the reply's status and body.
lang::Result<ListFolderResult> DropboxClient::list(const std::string& path, const std::string& body, bool isContinue) {
  lang::Result<httpclient::Response> res = Post(hosts_.API + path, "application/json", body);
  if (!res) return lang::Fail(res.error());
  if (res->StatusCode != 200) {
    return lang::Fail(isContinue ? errors::Errorf("list folder continue error: %d, %s", res->StatusCode, res->Body)
                                 : errors::Errorf("list folder error: %d, %s", res->StatusCode, res->Body));
  }
  ListFolderResult result;
  if (lang::error err = lang::json::Decode(res->Body, result)) return lang::Fail(err);
  return result;
}

lang::Result<ListFolderResult> DropboxClient::ListFolder(const std::string& path, bool recursive, int limit) {
  // The values are matched to the fields by position, so this line depends on the order path,
  // recursive, limit in ListFolderArg.
  lang::Result<std::string> body = lang::json::Encode(ListFolderArg{path, recursive, limit});
  if (!body) return lang::Fail(body.error());
  return list("/2/files/list_folder", *body, false);
}

lang::Result<ListFolderResult> DropboxClient::ListFolderContinue(const std::string& cursor) {
  // Sends the cursor alone. Path, recursion and page size were given in the first call and are not
  // repeated.
  lang::Result<std::string> body = lang::json::Encode(ListFolderContinueArg{cursor});
  if (!body) return lang::Fail(body.error());
  return list("/2/files/list_folder/continue", *body, true);
}

}  // namespace plugins::connectors::dropbox
