// File: box.h
// The Box connector ("box"), its API client and its client cache.
//
// A free account is walked from its root folder "0" with the account's own
// token; an enterprise account user by user, each walk on that user's
// behalf ("as-user"). Every folder and file becomes a document under an
// identifier that stays the same from run to run. A folder that several
// users see is sent once per run, with the path of the first user (in the
// enterprise's order) who reaches it.
//
// One BoxClient per datasource lives for the process (the client cache), so
// its access token outlives runs; the cached client is dropped when the
// datasource's stored refresh token changes.
//
// The API host is the connector record's setting `api_host` (default
// https://api.box.com), a scheme and host; plain "http" only to a loopback
// host.
//
// Threads: a client and the cache may be used from any thread (sync runs
// and redirect requests); a run walks on its pipeline's thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/core/api/httpclient/http_client.h"
#include "framework/core/lang/context.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "plugins/connectors/common/processor_base.h"
#include "plugins/connectors/common/token_cache.h"

namespace plugins::connectors::box {

namespace lang = framework::core::lang;
namespace pipeline = framework::core::pipeline;
namespace httpclient = framework::core::api::httpclient;

inline constexpr std::string_view kName = "box";
inline constexpr std::string_view kDefaultAPIHost = "https://api.box.com";
inline constexpr std::string_view kAccountHost = "https://account.box.com";
inline constexpr std::string_view kWebHost = "https://app.box.com";
inline constexpr std::string_view kFreeAccount = "box_free";
inline constexpr std::string_view kEnterpriseAccount = "box_enterprise";
inline constexpr int kPageLimit = 100;

// The datasource's connector settings.
struct Config {
  std::string IsEnterprise;
  std::string ClientID;
  std::string ClientSecret;
  std::string RefreshToken;
  std::string EnterpriseID;
  int ConcurrentDownloads = 0;  // accepted, not read
};
DECLARE_RECORD(Config);

struct TokenResponse {
  std::string AccessToken;
  std::string RefreshToken;
  int64_t ExpiresIn = 0;
  std::string TokenType;
};
DECLARE_RECORD(TokenResponse);

struct BoxUserProfile {
  std::string ID;
  std::string Type;
  std::string Name;
  std::string Login;
};
DECLARE_RECORD(BoxUserProfile);
using BoxUser = BoxUserProfile;

struct UsersResponse {
  int64_t TotalCount = 0;
  int64_t Offset = 0;
  int64_t Limit = 0;
  std::vector<BoxUser> Entries;
};
DECLARE_RECORD(UsersResponse);

struct BoxFile {
  std::string ID;
  std::string Type;
  std::string Name;
  int64_t ItemSize = 0;
  std::string Description;
  std::optional<lang::Time> Date;
  std::string LastUpdatedByName;
  std::string Extension;
  std::string URL;
  std::string ParentFolderID;
  std::string ParentFolderName;
};
DECLARE_RECORD(BoxFile);

struct FolderItemsResponse {
  int64_t TotalCount = 0;
  int64_t Offset = 0;
  int64_t Limit = 0;
  std::vector<BoxFile> Entries;
};
DECLARE_RECORD(FolderItemsResponse);

// POSTs a token form to `apiBase` + "/oauth2/token" under `ctx` and 30 s.
// Errors "failed to execute token request: %w", "token request failed with
// status %d: %s", "failed to decode token response: %w".
lang::Result<TokenResponse> RequestToken(const lang::Context& ctx, httpclient::HTTPClient& http,
                                         const std::string& apiBase, const std::string& form);

// One account's access to the Box API. Every request is bounded by 30 s
// and by the caller's context.
class BoxClient {
 public:
  using Pairs = std::vector<std::pair<std::string, std::string>>;

  BoxClient(Config cfg, std::string apiBase, std::shared_ptr<httpclient::HTTPClient> http);
  BoxClient(const BoxClient&) = delete;
  BoxClient& operator=(const BoxClient&) = delete;

  // A new access token: the refresh grant for a free account, the
  // client-credentials grant of the enterprise otherwise.
  lang::error Authenticate(const lang::Context& ctx);
  lang::Result<std::string> GetAccessToken(const lang::Context& ctx);
  // Errors "failed to execute ping request: %w", "ping failed with status %d: %s".
  lang::error Ping(const lang::Context& ctx);
  lang::Result<httpclient::Response> Get(const lang::Context& ctx, const std::string& path, const Pairs& query);
  // An authenticated GET; after a 401 the token is renewed and the request
  // sent once more, whose answer is returned whatever its status.
  lang::Result<httpclient::Response> GetWithHeaders(const lang::Context& ctx, const std::string& path,
                                                    const Pairs& query, const Pairs& headers);
  lang::Result<FolderItemsResponse> GetFolderItems(const lang::Context& ctx, const std::string& folderID,
                                                   int64_t offset, int64_t limit, const std::string& asUserID);
  // Every user of the enterprise, in the order received.
  lang::Result<std::vector<BoxUser>> GetUsers(const lang::Context& ctx);

  // The stored refresh token the client was made from (not the one it may
  // have received since): the cache tells by it whether the datasource's
  // tokens changed.
  const std::string& ConfiguredRefreshToken() const { return cfg_.RefreshToken; }
  common::TokenCache& Tokens() { return tokens_; }

 private:
  Config cfg_;
  std::string apiBase_;
  std::shared_ptr<httpclient::HTTPClient> http_;
  common::TokenCache tokens_;
};

// A client with a new cache, seeded with the refresh token of a free
// account; contacts no one.
std::shared_ptr<BoxClient> NewBoxClient(const Config& cfg, const std::string& apiBase,
                                        std::shared_ptr<httpclient::HTTPClient> http);
// A client whose cache already holds the tokens.
std::shared_ptr<BoxClient> NewBoxClientWithTokens(const Config& cfg, const std::string& apiBase,
                                                  std::shared_ptr<httpclient::HTTPClient> http,
                                                  const std::string& accessToken, const std::string& refreshToken,
                                                  int64_t lifetimeSeconds);

// The API base URL of a connector record's settings; "invalid endpoint %v".
lang::Result<std::string> APIBaseOf(const core::JSONObject& connectorSettings);

// The process-wide client cache, keyed by datasource identifier.
std::optional<std::shared_ptr<BoxClient>> GetCachedClient(const std::string& datasourceID);
void CacheClient(const std::string& datasourceID, std::shared_ptr<BoxClient> client);
// The cached client of the datasource while the stored refresh token is the
// one it was made from; else a new one that passed the connection test,
// then cached. Error "failed to connect to Box: %v".
lang::Result<std::shared_ptr<BoxClient>> ClientForDatasource(const lang::Context& ctx, const std::string& datasourceID,
                                                             const Config& cfg, const std::string& apiBase,
                                                             std::shared_ptr<httpclient::HTTPClient> http);
namespace internal {
void ResetClientCacheForTest();
}  // namespace internal

std::string getIconTypeFromExtension(std::string_view extension);
// The Box web link "/<type>/<id>".
std::string getUrl(std::string_view type, std::string_view id);

// The folder being walked.
struct FolderContext {
  std::string ID;
  std::string Name;
  std::vector<std::string> PathParts;
  int64_t Size = 0;
  std::string Type;
  std::string URL;
  std::string AsUserID;
};

// The document of a file in `folder`.
core::Document MakeFileDocument(const core::DataSource& datasource, const BoxFile& item, const FolderContext& folder);
// The document of the folder `folder` itself.
core::Document MakeFolderDocument(const core::DataSource& datasource, const FolderContext& folder);

// Takes each document of a walk; may raise (a failed push).
using Collector = std::function<void(core::Document)>;

// One run's walk over an account: the free account's root, or each
// enterprise user's root in turn, depth first. Folder documents are sent
// once per walk; a folder that cannot be listed is logged and skipped with
// its subtree.
class Walk {
 public:
  Walk(lang::Context ctx, BoxClient& client, const core::DataSource& datasource, Collector collect)
      : ctx_(std::move(ctx)), client_(client), datasource_(datasource), collect_(std::move(collect)) {}
  // The tree of one user ("" for a free account).
  void startIndexingFilesForUser(const std::string& userID, const std::string& userName);
  void processFolderRecursively(const FolderContext& folder);
  // Folders that could not be listed.
  int Failures() const { return failures_; }

 private:
  void processItem(const BoxFile& item, const FolderContext& parent);

  lang::Context ctx_;
  BoxClient& client_;
  const core::DataSource& datasource_;
  Collector collect_;
  std::set<std::string> sentFolders_;    // folder documents sent in this run
  std::set<std::string> walkedFolders_;  // folders listed for the current user
  int failures_ = 0;
};

class Processor final : public common::ConnectorProcessorBase, public common::ConnectorAPI {
 public:
  std::string Name() const override { return std::string(kName); }
  lang::error Fetch(pipeline::Context* ctx, const core::Connector& connector,
                    const core::DataSource& datasource) override;
};

lang::Result<pipeline::ProcessorPtr> New(const framework::core::config::Config& cfg);

// Registers the processor "box" and the two connect routes.
void Register();

}  // namespace plugins::connectors::box
