// File: dropbox.h
// The Dropbox connector ("dropbox") and its client.
//
// A run lists the whole account (or the folder of the datasource's `path`)
// recursively, page by page through "list_folder" and
// "list_folder/continue", and sends one document per file and folder under
// an identifier made from the datasource and the entry's Dropbox id. Access
// tokens are renewed from the stored refresh token; a request refused with
// 401 is sent once more after a renewal. Nothing is kept between runs.
//
// Hosts are settings of the connector record: `api_host` (default
// https://api.dropboxapi.com) and `token_host` (default the same), each a
// scheme and host; plain "http" only to a loopback host.
//
// Threads: one run walks on its pipeline's thread; a client is used by one
// run, its token cache is safe for use from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/api/httpclient/http_client.h"
#include "framework/core/lang/context.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/lang/value.h"
#include "plugins/connectors/common/processor_base.h"
#include "plugins/connectors/common/token_cache.h"

namespace plugins::connectors::dropbox {

namespace lang = framework::core::lang;
namespace pipeline = framework::core::pipeline;
namespace httpclient = framework::core::api::httpclient;

inline constexpr std::string_view kName = "dropbox";
inline constexpr std::string_view kDefaultAPIHost = "https://api.dropboxapi.com";
inline constexpr std::string_view kWebHost = "https://www.dropbox.com";
inline constexpr int kPageLimit = 100;

// The datasource's connector settings.
struct Config {
  std::string ClientID;
  std::string ClientSecret;
  std::string RefreshToken;
  lang::Value Profile;
  std::string Path;
};
DECLARE_RECORD(Config);

// Where the client goes: base URLs (scheme and host) of the API and of the
// token endpoint.
struct Hosts {
  std::string API = std::string(kDefaultAPIHost);
  std::string Token = std::string(kDefaultAPIHost);
};
// The hosts of a connector record's settings (`api_host`, `token_host`).
// Error "invalid endpoint %v".
lang::Result<Hosts> HostsOf(const core::JSONObject& connectorSettings);

struct ListFolderArg {
  std::string Path;
  bool Recursive = false;
  int Limit = 0;
};
DECLARE_RECORD(ListFolderArg);

struct ListFolderContinueArg {
  std::string Cursor;
};
DECLARE_RECORD(ListFolderContinueArg);

// One entry of a listing.
struct Metadata {
  std::string Tag;
  std::string ID;
  std::string Name;
  std::string PathDisplay;
  std::string PathLower;
  std::string ClientModified;
  std::string ServerModified;
  std::string Rev;
  uint64_t Size = 0;
  std::string ContentHash;
};
DECLARE_RECORD(Metadata);

struct ListFolderResult {
  std::vector<Metadata> Entries;
  std::string Cursor;
  bool HasMore = false;
};
DECLARE_RECORD(ListFolderResult);

// One account's access to the Dropbox API. Every request is bounded by 30 s
// and by `ctx`.
class DropboxClient {
 public:
  DropboxClient(Config cfg, Hosts hosts, lang::Context ctx, std::shared_ptr<httpclient::HTTPClient> http);
  DropboxClient(const DropboxClient&) = delete;
  DropboxClient& operator=(const DropboxClient&) = delete;

  // A new access token by the refresh grant. Errors "refresh_token is
  // required", "failed to refresh token: %w".
  lang::error Authenticate();
  // The cached token, else one from Authenticate.
  lang::Result<std::string> GetAccessToken();
  // An authenticated POST; the caller reads the answer's status. After a
  // 401 the token is renewed and the request sent once more; that answer is
  // returned whatever its status. Errors "failed to execute request: %w",
  // "re-authentication failed: %w".
  lang::Result<httpclient::Response> Post(const std::string& url, const std::string& contentType,
                                          const std::string& body);
  // Errors: Post's, "list folder error: %d, %s", the decoding error.
  lang::Result<ListFolderResult> ListFolder(const std::string& path, bool recursive, int limit);
  // Errors: Post's, "list folder continue error: %d, %s", the decoding error.
  lang::Result<ListFolderResult> ListFolderContinue(const std::string& cursor);

  common::TokenCache& Tokens() { return tokens_; }

 private:
  lang::Result<ListFolderResult> list(const std::string& path, const std::string& body, bool isContinue);

  Config cfg_;
  Hosts hosts_;
  lang::Context ctx_;
  std::shared_ptr<httpclient::HTTPClient> http_;
  common::TokenCache tokens_;
};

// A client whose cache holds the configured refresh token; contacts no one.
std::unique_ptr<DropboxClient> NewDropboxClient(const Config& cfg, const Hosts& hosts, lang::Context ctx,
                                                std::shared_ptr<httpclient::HTTPClient> http);

// "font_filetype-folder" for a folder, else by the name's extension.
std::string getIcon(std::string_view name, bool folder);

// The document of one listing entry; none for ".DS_Store".
std::optional<core::Document> MakeEntryDocument(const core::DataSource& datasource, const Metadata& entry,
                                                const std::string& batchNumber);

// Takes each document of a walk; may raise (a failed push).
using Collector = std::function<void(core::Document)>;

// Lists `path` ("" for the root) page by page and collects every entry in
// listing order, stopping at shutdown. A listing failure ends the walk and
// is returned (logged "Failed to list folder: %v").
lang::error WalkFolder(DropboxClient& client, const core::DataSource& datasource, const std::string& path,
                       const std::string& batchNumber, const Collector& collect);

// The settings of the connect routes, built per request.
struct OAuthSettings {
  std::string ClientID;
  std::string ClientSecret;
  std::string AuthURL;
  std::string TokenURL;
  std::string APIBase;  // the API host with "/2"
  std::string RedirectURL;
  std::vector<std::string> Scopes;
};
// Errors "connector id is empty", "failed to load connector: %v", and the
// hosts' "invalid endpoint %v".
lang::Result<OAuthSettings> getOAuthConfig(const std::string& connectorID);

class Processor final : public common::ConnectorProcessorBase, public common::ConnectorAPI {
 public:
  std::string Name() const override { return std::string(kName); }
  lang::error Fetch(pipeline::Context* ctx, const core::Connector& connector,
                    const core::DataSource& datasource) override;
};

lang::Result<pipeline::ProcessorPtr> New(const framework::core::config::Config& cfg);

// Registers the processor "dropbox" and the two connect routes.
void Register();

}  // namespace plugins::connectors::dropbox
