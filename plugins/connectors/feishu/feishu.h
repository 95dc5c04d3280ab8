// File: feishu.h
// The Feishu and Lark drive connectors ("feishu", "lark") and the OAuth
// handler that their connect routes and token upkeep share. The two
// variants differ only in their hosts.
//
// A run renews the datasource's user access token when it has expired
// (saving the new tokens through the ORM before anything is listed), walks
// the drive depth first, newest edits first, and collects every folder and
// every file of an accepted type edited after the stored watermark minus
// 60 s. The watermark moves only when every listing of the run succeeded.
//
// Hosts are settings of the connector record: `api_endpoint` (the open API)
// and `accounts_endpoint` (the authorisation page), each a scheme and host;
// plain "http" only to a loopback host.
//
// Threads: a run walks on its pipeline's thread; the free functions may be
// called from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/datasource.h"
#include "core/document.h"
#include "framework/core/config/system_config.h"
#include "framework/core/lang/context.h"
#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/lang/value.h"
#include "framework/core/util/mapstr.h"
#include "plugins/connectors/common/processor_base.h"

namespace plugins::connectors::feishu {

namespace lang = framework::core::lang;
namespace pipeline = framework::core::pipeline;
namespace util = framework::core::util;

using PluginType = std::string;
inline constexpr std::string_view kFeishu = "feishu";
inline constexpr std::string_view kLark = "lark";

// How far before the stored watermark a run starts looking.
inline constexpr lang::Duration kWatermarkStepBack = lang::Duration::Seconds(60);
inline constexpr int kDefaultPageSize = 100;

// The endpoint set of a variant (absolute URLs).
struct APIConfig {
  std::string BaseURL;
  std::string AuthURL;
  std::string TokenURL;
  std::string RefreshTokenURL;
  std::string UserInfoURL;
  std::string DriveURL;
};

// The set of "lark" or "feishu" (any other type) on the variant's public
// hosts, or on `api_endpoint` / `accounts_endpoint` of the connector's
// settings. Error "invalid endpoint %v".
lang::Result<APIConfig> getAPIConfig(std::string_view type, const core::JSONObject& connectorSettings = {});

// The datasource's connector settings. Tokens print masked.
struct Config {
  framework::core::config::SecretString AccessToken;
  framework::core::config::SecretString RefreshToken;
  std::string TokenExpiry;
  std::string RefreshTokenExpiry;
  util::MapStr Profile;
  std::vector<std::string> DocumentTypes;
  int PageSize = 0;
};
DECLARE_RECORD(Config);

// The token answer of the service's OAuth endpoints.
struct Token {
  int64_t Code = 0;
  std::string AccessToken;
  int64_t ExpiresIn = 0;
  std::string RefreshToken;
  int64_t RefreshTokenExpiresIn = 0;
  std::string TokenType;
  std::string Scope;
  std::string Error;
  std::string ErrorDescription;
};
DECLARE_RECORD(Token);

// Default document types, in order.
const std::vector<std::string>& DefaultDocumentTypes();

// The type's own name for the drive's document types, "default" otherwise.
std::string getIcon(std::string_view type);

// RFC 3339, "2006-01-02 15:04:05" (UTC), or a Unix time of digits whose unit
// follows from its length (<=10 s, <=13 ms, <=16 us, else ns); the zero
// time for anything else.
lang::Time getTime(std::string_view text);

// The URL of one drive listing page (newest edits first).
std::string ListURL(const APIConfig& api, std::string_view folderToken, std::string_view pageToken, int pageSize);

// The document of one file entry at position `index` of its page; `now`
// stands in for a missing creation time.
core::Document MakeFileDocument(const core::DataSource& datasource, const lang::Value& entry, size_t index,
                                const std::vector<std::string>& parents, lang::Time now);
// The folder document of a folder entry with its token and name.
core::Document MakeFolderDocument(const core::DataSource& datasource, const lang::Value& entry,
                                  const std::string& token, const std::string& name,
                                  const std::vector<std::string>& parents, std::string_view type);

// The OAuth exchanges of a variant. Requests are bounded by `ctx`.
class OAuthHandler {
 public:
  OAuthHandler(PluginType type, APIConfig api) : type_(std::move(type)), api_(std::move(api)) {}

  // The refresh grant with the connector's `client_id`, `client_secret` and
  // optional `token_url`. Errors "OAuth client_id and client_secret not
  // found in connector config", "%s API error: status %d, body: %s", "%s
  // API error, no response", "%s API error: code %v, %s" (a refusal in a
  // 2xx answer), "%s API error: empty access token".
  lang::Result<Token> refreshAccessTokenWithConnectorConfig(const lang::Context& ctx, const std::string& refreshToken,
                                                            const core::JSONObject& connectorConfig) const;
  // The code grant at `tokenURL`; errors as the refresh.
  lang::Result<Token> exchangeCodeForToken(const lang::Context& ctx, const std::string& tokenURL,
                                           const std::string& clientID, const std::string& clientSecret,
                                           const std::string& code, const std::string& redirectURI) const;
  // The `data` object of the user-info answer. Errors as above, and "%s API
  // error: %s" (the answer's `msg`) for a non-zero `code`.
  lang::Result<lang::Value> getUserProfile(const lang::Context& ctx, const std::string& accessToken) const;

  const APIConfig& API() const { return api_; }

 private:
  lang::Result<Token> postToken(const lang::Context& ctx, const std::string& url, const lang::Value& body) const;

  PluginType type_;
  APIConfig api_;
};

class Plugin final : public common::ConnectorProcessorBase, public common::ConnectorAPI {
 public:
  explicit Plugin(PluginType type) : type_(std::move(type)) {}
  std::string Name() const override { return type_; }
  const PluginType& GetPluginType() const { return type_; }
  lang::error Fetch(pipeline::Context* ctx, const core::Connector& connector,
                    const core::DataSource& datasource) override;

 private:
  struct SearchContext;
  // Walks one folder and its subfolders; false when a listing failed.
  bool searchFilesRecursively(SearchContext& sc);

  PluginType type_;
};

lang::Result<pipeline::ProcessorPtr> NewFeishu(const framework::core::config::Config& cfg);
lang::Result<pipeline::ProcessorPtr> NewLark(const framework::core::config::Config& cfg);

// Registers the processors "feishu" and "lark" and the connect routes.
void Register();

}  // namespace plugins::connectors::feishu
