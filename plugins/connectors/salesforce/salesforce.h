// File: salesforce.h
// The Salesforce connector ("salesforce") and its REST client: the records
// of six standard objects (Account, Opportunity, Contact, Lead, Campaign,
// Case, cases with their feeds) and, when asked, custom objects, under the
// folders "Standard Objects" / "Custom Objects" and one folder per object.
//
//   connector config (shared by the datasources): domain, client_id, client_secret
//   datasource config:
//     standard_objects_to_sync: ["Account", "Case"]   # default: all six
//     sync_custom_objects: true
//     custom_objects_to_sync: ["*"]                    # "*": every custom object
//
// The client takes a client-credentials token from https://<domain>, renews
// it 300 s before it runs out (one renewal at a time) and once more when a
// query is answered 401. Object and field names come from the
// organisation's own listing and descriptions and are checked before they
// enter a statement; literals are quoted and escaped.
//
// Threads: one client belongs to one run; the token is locked.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/context.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/lang/value.h"
#include "plugins/connectors/common/processor_base.h"

namespace plugins::connectors::salesforce {

namespace lang = framework::core::lang;
namespace pipeline = framework::core::pipeline;

inline constexpr std::string_view kName = "salesforce";
inline constexpr std::string_view kAPIVersion = "v59.0";
inline constexpr std::chrono::seconds kRequestTimeout{30};
inline constexpr std::chrono::seconds kRefreshMargin{300};
inline constexpr size_t kCaseFeedBatch = 800;
inline constexpr size_t kSummaryBytes = 200;

using Record = lang::Map;

struct OAuthConfig {
  std::string Domain;
  std::string ClientID;
  std::string ClientSecret;
};

struct Config {
  OAuthConfig OAuth;
  std::optional<std::vector<std::string>> StandardObjectsToSync;
  bool SyncCustomObjects = false;
  std::optional<std::vector<std::string>> CustomObjectsToSync;
};
DECLARE_RECORD(Config);

// A SOQL literal: single quotes around, a backslash before ' and \.
std::string SoqlLiteral(std::string_view text);

class SalesforceSoqlBuilder {
 public:
  explicit SalesforceSoqlBuilder(std::string tableName) : tableName_(std::move(tableName)) {}
  SalesforceSoqlBuilder& WithId();
  SalesforceSoqlBuilder& WithDefaultMetafields();
  SalesforceSoqlBuilder& WithFields(const std::vector<std::string>& fields);
  SalesforceSoqlBuilder& WithWhere(std::string_view condition);
  SalesforceSoqlBuilder& WithOrderBy(std::string_view order);
  SalesforceSoqlBuilder& WithLimit(int limit);
  SalesforceSoqlBuilder& WithJoin(std::string_view subQuery);
  // "" when no field was added; repeated fields appear once.
  std::string Build() const;

 private:
  std::string tableName_;
  std::vector<std::string> fields_;
  std::string where_, orderBy_, limit_;
};
inline SalesforceSoqlBuilder NewSalesforceSoqlBuilder(std::string tableName) {
  return SalesforceSoqlBuilder(std::move(tableName));
}

class SalesforceClient {
 public:
  explicit SalesforceClient(Config config);

  lang::error Authenticate(const lang::Context& ctx);
  lang::Result<std::vector<Record>> QueryObject(const lang::Context& ctx, const std::string& objectName);
  lang::Result<std::vector<Record>> QueryWithSOQL(const lang::Context& ctx, const std::string& statement);
  lang::Result<std::vector<std::string>> GetQueryableSObjects(const lang::Context& ctx);
  lang::Result<bool> IsQueryable(const lang::Context& ctx, const std::string& objectName);
  lang::Result<std::vector<std::string>> GetCustomObjects(const lang::Context& ctx);
  const std::map<std::string, std::vector<std::string>>& GetQueryableSObjectFields(
      const lang::Context& ctx, const std::vector<std::string>& objects, const std::vector<std::string>* filter);
  std::vector<std::string> SelectQueryableFields(const lang::Context& ctx, const std::string& objectName,
                                                 const std::vector<std::string>& wanted);
  lang::Result<std::string> buildSOQLQuery(const lang::Context& ctx, const std::string& objectName);
  lang::Result<std::string> caseFeedsQuery(const lang::Context& ctx, const std::vector<std::string>& caseIDs);

  std::string InstanceURL() const;
  // https://<domain>
  std::string HostURL() const;
  int TokenRequests() const { return tokenRequests_; }

 private:
  struct Reply {
    int Status = 0;
    std::string Body;
  };
  lang::Result<Reply> makeRequest(const lang::Context& ctx, const std::string& method, const std::string& url,
                                  const std::string& body,
                                  const std::vector<std::pair<std::string, std::string>>& headers);
  // With the refresh check first; a 401 renews the token once and repeats
  // the request once.
  lang::Result<Reply> makeAuthenticatedRequest(const lang::Context& ctx, const std::string& url);
  lang::error ensureAuthenticated(const lang::Context& ctx, bool force);
  lang::error authenticateLocked(const lang::Context& ctx);
  lang::Result<lang::Value> listSObjects(const lang::Context& ctx);
  lang::Result<std::string> contentDocumentLinksJoin(const lang::Context& ctx);
  std::string childJoin(const lang::Context& ctx, const char* table, const char* object,
                        const std::vector<std::string>& head, const std::vector<std::string>& wanted, int limit);

  Config config_;
  mutable std::mutex tokenMu_;
  std::string accessToken_;
  std::string instanceURL_;
  lang::Time tokenExpiry_{};
  int tokenRequests_ = 0;
  std::optional<std::vector<std::string>> queryableSObjects_;
  std::map<std::string, std::vector<std::string>> queryableSObjectFields_;
  std::string contentDocumentLinksJoinQuery_;
};

// A time text of the forms the service writes (RFC 3339 and its variants,
// "date time" as UTC, Unix seconds to nanoseconds by digit count).
std::optional<lang::Time> getTime(std::string_view text);

// The record's document; null for an absent record.
std::optional<core::Document> convertToDocumentWithHierarchy(const Record* record, const std::string& objectType,
                                                             const core::DataSource& datasource,
                                                             const std::string& instanceURL);

class Plugin final : public common::ConnectorProcessorBase, public common::ConnectorAPI {
 public:
  std::string Name() const override { return std::string(kName); }
  lang::error Fetch(pipeline::Context* ctx, const core::Connector& connector,
                    const core::DataSource& datasource) override;
};

lang::Result<pipeline::ProcessorPtr> New(const framework::core::config::Config& cfg);

// Registers the processor "salesforce".
void Register();

}  // namespace plugins::connectors::salesforce
