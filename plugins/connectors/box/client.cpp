// The Box API client: token grants, authenticated GETs, folder items, users.
#include <mutex>
#include <unordered_map>

#include "framework/core/errors/errors.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/util/url.h"
#include "framework/modules/security/oauth_client.h"
#include "plugins/connectors/box/box.h"
#include "plugins/connectors/common/oauth_routes.h"

namespace plugins::connectors::box {

namespace errors = framework::core::errors;
namespace httpserver = framework::lib::httpserver;
namespace security = framework::modules::security;
namespace util = framework::core::util;

// The quoted keys, not the C++ member names, are what settings and JSON are matched against, so
// renaming a member is harmless while changing a key cuts off settings already stored.
DESCRIBE_RECORD(Config, NO_BASES, (IsEnterprise, R"(config:"is_enterprise" json:"is_enterprise")"),
                (ClientID, R"(config:"client_id" json:"client_id")"),
                (ClientSecret, R"(config:"client_secret" json:"client_secret")"),
                (RefreshToken, R"(config:"refresh_token" json:"refresh_token")"),
                (EnterpriseID, R"(config:"enterprise_id" json:"enterprise_id")"),
                (ConcurrentDownloads, R"(config:"concurrent_downloads" json:"concurrent_downloads")"));
// The refresh_token key is optional: Authenticate takes a reply without it as a success for both
// account types, while oAuthRedirect insists on having one.
DESCRIBE_RECORD(TokenResponse, NO_BASES, (AccessToken, R"(json:"access_token")"),
                (RefreshToken, R"(json:"refresh_token,omitempty")"), (ExpiresIn, R"(json:"expires_in")"),
                (TokenType, R"(json:"token_type")"));
DESCRIBE_RECORD(BoxUserProfile, NO_BASES, (ID, R"(json:"id")"), (Type, R"(json:"type")"), (Name, R"(json:"name")"),
                (Login, R"(json:"login")"));
DESCRIBE_RECORD(UsersResponse, NO_BASES, (TotalCount, R"(json:"total_count")"), (Offset, R"(json:"offset")"),
                (Limit, R"(json:"limit")"), (Entries, R"(json:"entries")"));
DESCRIBE_RECORD(BoxFile, NO_BASES, (ID, R"(json:"id")"), (Type, R"(json:"type")"), (Name, R"(json:"name")"),
                (ItemSize, R"(json:"item_size")"), (Description, R"(json:"description")"), (Date, R"(json:"date")"),
                (LastUpdatedByName, R"(json:"last_updated_by_name")"), (Extension, R"(json:"extension")"),
                (URL, R"(json:"url")"), (ParentFolderID, R"(json:"parentFolderID")"),
                (ParentFolderName, R"(json:"parentFolderName")"));
DESCRIBE_RECORD(FolderItemsResponse, NO_BASES, (TotalCount, R"(json:"total_count")"), (Offset, R"(json:"offset")"),
                (Limit, R"(json:"limit")"), (Entries, R"(json:"entries")"));

namespace {

constexpr lang::Duration kRequestTimeout = lang::Duration::Seconds(30);
// 32 << 20 is 33,554,432 bytes. Send applies this cap to token replies, pings and listings alike,
// so a page of folder items or users has to fit in it.
constexpr size_t kMaxReplyBytes = 32 << 20;
// Sent as the fields parameter of a folder listing. Box then returns the attributes asked for in
// place of its standard set, so an attribute missing from this list will not arrive even if
// BoxFile has a member for it.
constexpr std::string_view kItemFields =
    "id,type,name,item_size,description,date,url,last_updated_by_name,parent,extension,parent_folder_id,"
    "parent_folder_name";

// Gives each request its own 30 seconds below the caller's context. A call that meets a 401 can
// therefore take about three times as long: first try, token request, second try. An HTTP error
// status still comes back as a successful Result, so callers must look at StatusCode themselves.
lang::Result<httpclient::Response> Send(const lang::Context& ctx, httpclient::HTTPClient& http,
                                        const httpclient::Request& req) {
  auto [rc, cancel] = lang::WithTimeout(ctx, kRequestTimeout);
  lang::Result<httpclient::Response> res = security::DoLimited(rc, http, req, kMaxReplyBytes);
  // Runs on success and failure alike, so the derived context is released before the result is
  // looked at.
  cancel();
  return res;
}

std::string Encode(const BoxClient::Pairs& pairs) {
  util::Values values;
  for (const auto& [k, v] : pairs) values.Add(k, v);
  return values.Encode();
}

// A function-local static is built on first use, and C++ makes that step thread-safe, so the lock
// works whatever order translation units are initialised in.
std::mutex& CacheMu() {
  static std::mutex mu;
  return mu;
}

// The map is allocated once and deliberately not deleted, so it stays valid while other statics
// are being destroyed at exit. The function returns a bare reference, so callers must hold
// CacheMu() for as long as they use the map or an iterator into it.
std::unordered_map<std::string, std::shared_ptr<BoxClient>>& Cache() {
  static auto* cache = new std::unordered_map<std::string, std::shared_ptr<BoxClient>>();
  return *cache;
}

}  // namespace

// Serves each grant type, because the grant lies wholly in the encoded form: Authenticate passes
// refresh_token or client_credentials, oAuthRedirect passes authorization_code. Any status but 200
// is an error that carries the reply's body. Whether the tokens themselves are present is left to
// the caller.
lang::Result<TokenResponse> RequestToken(const lang::Context& ctx, httpclient::HTTPClient& http,
                                         const std::string& apiBase, const std::string& form) {
  httpclient::Request req;
  req.Method = "POST";
  req.URL = apiBase + "/oauth2/token";
  req.Header = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.Body = form;
  lang::Result<httpclient::Response> res = Send(ctx, http, req);
  if (!res) return lang::Fail(lang::Errorf("failed to execute token request: %w", res.error()));
  if (res->StatusCode != 200) {
    return lang::Fail(errors::Errorf("token request failed with status %d: %s", res->StatusCode, res->Body));
  }
  TokenResponse token;
  if (lang::error err = lang::json::Decode(res->Body, token)) {
    return lang::Fail(lang::Errorf("failed to decode token response: %w", err));
  }
  return token;
}

lang::Result<std::string> APIBaseOf(const core::JSONObject& connectorSettings) {
  return common::HostSetting(connectorSettings, "api_host", kDefaultAPIHost);
}

BoxClient::BoxClient(Config cfg, std::string apiBase, std::shared_ptr<httpclient::HTTPClient> http)
    : cfg_(std::move(cfg)), apiBase_(std::move(apiBase)), http_(std::move(http)) {}

// For a free account the configured refresh token is put into the token store, where Authenticate
// looks for it. No access token is set, so the first request has to fetch one. For other account
// types a configured refresh token is ignored, since their grant uses the enterprise id.
std::shared_ptr<BoxClient> NewBoxClient(const Config& cfg, const std::string& apiBase,
                                        std::shared_ptr<httpclient::HTTPClient> http) {
  auto client = std::make_shared<BoxClient>(cfg, apiBase, std::move(http));
  if (cfg.IsEnterprise == kFreeAccount && !cfg.RefreshToken.empty()) client->Tokens().SetRefreshToken(cfg.RefreshToken);
  return client;
}

// Starts from tokens already granted, so requests can go out without a grant of their own until
// the lifetime ends. The lifetime is in seconds from now, as in the expires_in of a token reply.
std::shared_ptr<BoxClient> NewBoxClientWithTokens(const Config& cfg, const std::string& apiBase,
                                                  std::shared_ptr<httpclient::HTTPClient> http,
                                                  const std::string& accessToken, const std::string& refreshToken,
                                                  int64_t lifetimeSeconds) {
  auto client = std::make_shared<BoxClient>(cfg, apiBase, std::move(http));
  client->Tokens().SetForLifetime(accessToken, refreshToken, lifetimeSeconds);
  return client;
}

// Fetches a new access token with the grant that suits the account type and puts it in tokens_.
// Every type other than kFreeAccount takes the enterprise path. The store is written after a
// successful reply, so a failed grant leaves the earlier refresh token in place for another
// attempt.
lang::error BoxClient::Authenticate(const lang::Context& ctx) {
  LOG_DEBUGF("[box client] Generating an access token for account type: %s", cfg_.IsEnterprise);
  const bool free = cfg_.IsEnterprise == kFreeAccount;
  util::Values form;
  if (free) {
    // Read from the token store and not from cfg_, because Box refresh tokens are good for one
    // use: after the first renewal the configured one is spent and the store holds its successor.
    const std::string refresh = tokens_.GetRefreshToken();
    if (refresh.empty()) return errors::New("refresh_token is required for Box Free Account");
    form.Set("grant_type", "refresh_token");
    form.Set("refresh_token", refresh);
  } else {
    if (cfg_.EnterpriseID.empty()) return errors::New("enterprise_id is required for Box Enterprise Account");
    form.Set("grant_type", "client_credentials");
    form.Set("box_subject_type", "enterprise");
    form.Set("box_subject_id", cfg_.EnterpriseID);
  }
  form.Set("client_id", cfg_.ClientID);
  form.Set("client_secret", cfg_.ClientSecret);
  lang::Result<TokenResponse> token = RequestToken(ctx, *http_, apiBase_, form.Encode());
  if (!token) return token.error();
  // Callers get the new token by reading tokens_ again, not from a return value, so this must
  // happen before Authenticate reports success.
  tokens_.SetForLifetime(token->AccessToken, token->RefreshToken, token->ExpiresIn);
  if (!free) {
    LOG_DEBUGF("[box client] Successfully authenticated (Enterprise Account), token expires in %d seconds",
               token->ExpiresIn);
  } else if (!token->RefreshToken.empty()) {
    LOG_DEBUGF(
        "[box client] Successfully authenticated (Free Account), token expires in %d seconds, "
        "refresh_token updated",
        token->ExpiresIn);
  } else {
    LOG_DEBUGF("[box client] Successfully authenticated (Free Account), token expires in %d seconds", token->ExpiresIn);
  }
  return nullptr;
}

// Uses the stored token while the store reports it valid, and otherwise runs a grant first. A
// failed grant reaches the caller unchanged.
lang::Result<std::string> BoxClient::GetAccessToken(const lang::Context& ctx) {
  if (auto [token, ok] = tokens_.Get(); ok) return token;
  LOG_DEBUG("[box client] No valid token cache found; fetching new token");
  if (lang::error err = Authenticate(ctx)) return lang::Fail(err);
  return tokens_.Get().first;
}

lang::Result<httpclient::Response> BoxClient::Get(const lang::Context& ctx, const std::string& path,
                                                  const Pairs& query) {
  return GetWithHeaders(ctx, path, query, {});
}

// Sends an authenticated GET and, on a 401, renews the token and tries exactly once more. A token
// revoked early gives 401, then a grant, then a second GET. If that one is also refused, the 401
// is returned as an ordinary response, which keeps bad credentials from looping.
lang::Result<httpclient::Response> BoxClient::GetWithHeaders(const lang::Context& ctx, const std::string& path,
                                                             const Pairs& query, const Pairs& headers) {
  lang::Result<std::string> token = GetAccessToken(ctx);
  if (!token) return lang::Fail(token.error());
  httpclient::Request req;
  req.URL = apiBase_ + path;
  // The question mark is added here, so path must not bring a query string of its own.
  if (!query.empty()) req.URL += "?" + Encode(query);
  // Replaces the whole header list, so the second attempt does not carry the old Authorization
  // line next to the new one. The caller's extra headers, such as as-user, are put back both
  // times.
  auto withToken = [&](const std::string& accessToken) {
    req.Header = {{"Authorization", "Bearer " + accessToken}, {"Accept", "application/json"}};
    req.Header.insert(req.Header.end(), headers.begin(), headers.end());
  };
  withToken(*token);
  lang::Result<httpclient::Response> res = Send(ctx, *http_, req);
  if (!res) return lang::Fail(lang::Errorf("failed to execute request: %w", res.error()));
  if (res->StatusCode != 401) return res;
  // Dropped before the grant, so that if the grant fails, later calls do not send the refused
  // token again. The refresh token has to survive this step, as a free account needs it in
  // Authenticate.
  tokens_.ClearAccessToken();
  LOG_WARN("[box client] Received 401, re-authenticating...");
  if (lang::error err = Authenticate(ctx)) return lang::Fail(lang::Errorf("re-authentication failed: %w", err));
  withToken(tokens_.Get().first);
  res = Send(ctx, *http_, req);
  if (!res) return lang::Fail(lang::Errorf("failed to retry request: %w", res.error()));
  return res;
}

// Goes through Get, so an expired token is renewed before the check can fail on it. An error
// therefore means that the request, the grant or the account lookup failed.
lang::error BoxClient::Ping(const lang::Context& ctx) {
  lang::Result<httpclient::Response> res = Get(ctx, "/2.0/users/me", {});
  if (!res) return lang::Errorf("failed to execute ping request: %w", res.error());
  if (res->StatusCode != 200) return errors::Errorf("ping failed with status %d: %s", res->StatusCode, res->Body);
  LOG_DEBUG("[box client] Successfully pinged Box API");
  return nullptr;
}

// Fetches a single page; the caller advances offset and compares it with TotalCount. With asUserID
// set, the as-user header makes Box answer on behalf of that user; when it is empty, the listing
// is what the token's own account can see.
lang::Result<FolderItemsResponse> BoxClient::GetFolderItems(const lang::Context& ctx, const std::string& folderID,
                                                            int64_t offset, int64_t limit,
                                                            const std::string& asUserID) {
  Pairs headers;
  if (!asUserID.empty()) headers.emplace_back("as-user", asUserID);
  lang::Result<httpclient::Response> res = GetWithHeaders(
      ctx, lang::Sprintf("/2.0/folders/%s/items", util::internal::escapePath(folderID)),
      {{"offset", std::to_string(offset)}, {"limit", std::to_string(limit)}, {"fields", std::string(kItemFields)}},
      headers);
  if (!res) return lang::Fail(lang::Errorf("failed to get folder items: %w", res.error()));
  if (res->StatusCode != 200) {
    return lang::Fail(errors::Errorf("get folder items failed with status %d: %s", res->StatusCode, res->Body));
  }
  FolderItemsResponse items;
  if (lang::error err = lang::json::Decode(res->Body, items)) {
    return lang::Fail(lang::Errorf("failed to decode folder items response: %w", err));
  }
  return items;
}

// Gathers the pages into one list. An error on a later page discards what was read before it, so a
// caller does not mistake part of the users for all of them.
lang::Result<std::vector<BoxUser>> BoxClient::GetUsers(const lang::Context& ctx) {
  if (cfg_.IsEnterprise != kEnterpriseAccount) {
    return lang::Fail(errors::New("GetUsers is only available for Enterprise accounts"));
  }
  std::vector<BoxUser> users;
  for (int64_t offset = 0;;) {
    lang::Result<httpclient::Response> res =
        Get(ctx, "/2.0/users", {{"offset", std::to_string(offset)}, {"limit", std::to_string(kPageLimit)}});
    if (!res) return lang::Fail(lang::Errorf("failed to get users: %w", res.error()));
    if (res->StatusCode != 200) {
      return lang::Fail(errors::Errorf("get users failed with status %d: %s", res->StatusCode, res->Body));
    }
    UsersResponse page;
    if (lang::error err = lang::json::Decode(res->Body, page)) {
      return lang::Fail(lang::Errorf("failed to decode users response: %w", err));
    }
    users.insert(users.end(), page.Entries.begin(), page.Entries.end());
    // Moves by the size asked for, not by the number of entries received. With a total of
    // kPageLimit + 1 the requests use offsets 0 and kPageLimit; after the second, offset is twice
    // kPageLimit, which passes the total and ends the loop.
    offset += kPageLimit;
    // An empty page ends the listing too: a total that never comes is not awaited.
    if (offset >= page.TotalCount || page.Entries.empty()) break;
  }
  LOG_DEBUGF("[box client] Retrieved %d users from enterprise", users.size());
  return users;
}

// The shared_ptr is copied under the lock, so the caller's client stays alive even if the entry is
// replaced or cleared right after.
std::optional<std::shared_ptr<BoxClient>> GetCachedClient(const std::string& datasourceID) {
  std::lock_guard lock(CacheMu());
  auto it = Cache().find(datasourceID);
  if (it == Cache().end()) return std::nullopt;
  return it->second;
}

// An existing entry for the same datasource is replaced, so a reconnected account is served with
// its new tokens. Whoever still holds the old client keeps it until they let go.
void CacheClient(const std::string& datasourceID, std::shared_ptr<BoxClient> client) {
  {
    // The inner block ends the lock before the log call, so other threads do not wait for logging.
    std::lock_guard lock(CacheMu());
    Cache()[datasourceID] = std::move(client);
  }
  LOG_DEBUGF("[box connector] Cached client for datasource: %s", datasourceID);
}

namespace internal {
void ResetClientCacheForTest() {
  std::lock_guard lock(CacheMu());
  Cache().clear();
}
}  // namespace internal

}  // namespace plugins::connectors::box
