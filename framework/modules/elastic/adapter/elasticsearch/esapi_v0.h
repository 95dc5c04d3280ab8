// File: esapi_v0.h
// ESAPIV0: the base adapter of the search-engine client. It implements
// every operation of elastic::API for the oldest REST forms and holds the
// only state of an adapter (the cluster identifier, the engine version, the
// cluster's metadata once looked up); each later adapter derives from the
// one before it and overrides only the operations whose REST form changed
// in its engine version (esapi_v2.h ... esapi_v8.h). Calls between the
// operations of one client are virtual, so they resolve along the chain.
//
//   auto client = std::make_shared<elasticsearch::ESAPIV8>("prod", version);
//   auto r = client->Request(std::nullopt, "GET", client->GetEndpoint() + "/_cat/health", "");
//   if (!r.err && r.value->StatusCode == 200) ...
//
// Every engine request goes through Request (the timed request of
// version_probe.h continues scrolls). Each operation judges the reply's
// status itself. The replication and security operations, and lifecycle
// policies before engine 6.6, answer "unsupport feature" without a request.
//
// Threads: any operation may run on any thread at once. The metadata is
// looked up once under its lock; the version is read and filled under its
// own lock (concurrent first callers may each probe).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/elastic/api.h"
#include "framework/core/elastic/metadata.h"
#include "framework/core/errors/errors.h"
#include "framework/core/lang/value.h"
#include "framework/core/util/http/request.h"
#include "framework/core/util/mapstr.h"
#include "framework/modules/elastic/adapter/elasticsearch/templates.h"

namespace framework::modules::elastic::adapter::elasticsearch {

namespace elastic = ::framework::core::elastic;
namespace errors = ::framework::core::errors;
namespace lang = ::framework::core::lang;
namespace util = ::framework::core::util;

// The reply of Request: the result (absent when none came) and the error.
using RequestAnswer = elastic::Answer<std::shared_ptr<util::http::Result>>;

class ESAPIV0 : public elastic::API {
 public:
  ESAPIV0(std::string clusterID, elastic::Version version);
  ~ESAPIV0() override = default;
  ESAPIV0(const ESAPIV0&) = delete;
  ESAPIV0& operator=(const ESAPIV0&) = delete;

  // The adapter's type name ("ESAPIV0", "ESAPIV7_3", "opensearch.APIV2"...).
  virtual std::string TypeName() const { return "ESAPIV0"; }

  // The cluster identifier: the key of its configuration and metadata.
  const std::string Elasticsearch;

  // The cluster's metadata, looked up on first use and kept for the
  // adapter's life: the registered one, else made for the registered
  // configuration. Throws the registry's failure for an unknown cluster,
  // else "metadata not found for [%v]".
  std::shared_ptr<elastic::ElasticsearchMetadata> GetMetadata();
  // The metadata's active endpoint ("scheme://host"), to which operations
  // append their paths.
  std::string GetEndpoint();
  std::string GetActivePreferredEndpoint(const std::string& host);

  // The one request path. Methods are "GET", "PUT", "POST", "DELETE" (the
  // body sent when not empty) and "HEAD" (never a body), compared exactly:
  // any other ("get" too) throws lang::Panic "invalid request [%v] %v". Sends with the
  // cluster's credentials, bounded by the context's deadline or 60 s. A send
  // that failed before any byte of the request went out is sent again after
  // 1 s, up to 4 times (not in debug mode), then fails with "still have
  // error in request, after retry [4] times\n"; a request that went out is
  // never sent again. The status is not judged.
  RequestAnswer Request(const elastic::OptionalContext& ctx, std::string_view method, const std::string& url,
                        std::string_view body);

  // ---- operations of the adapter outside the interface ----
  // What GetVersion answers; sends nothing of its own.
  elastic::Version ClusterVersion();
  // POST "<index>/_open" and "<index>/_close": the reply body whatever the
  // status, with the request's error.
  elastic::Answer<std::string> Open(const std::string& indexName);
  elastic::Answer<std::string> Close(const std::string& indexName);
  // The settings BuildTemplate uses when given none: a new map holding the
  // analyzer "suggest_text_search".
  static util::MapStr GetDefaultIndexTemplateSettings();

  // ---- engine version ----
  elastic::Version GetVersion() override;
  int GetMajorVersion() override;
  // ---- documents ----
  elastic::Answer<std::shared_ptr<elastic::InsertResponse>> Index(const std::string& index, const std::string& docType,
                                                        const lang::Value& id, const lang::Value& doc,
                                                        const std::string& refresh) override;
  elastic::Answer<std::shared_ptr<elastic::InsertResponse>> Create(const std::string& index, const std::string& docType,
                                                         const lang::Value& id, const lang::Value& doc,
                                                         const std::string& refresh) override;
  elastic::Answer<std::shared_ptr<elastic::InsertResponse>> Update(const std::string& index, const std::string& docType,
                                                         const lang::Value& id, const lang::Value& doc,
                                                         const std::string& refresh) override;
  elastic::Answer<std::shared_ptr<elastic::GetResponse>> Get(const std::string& index, const std::string& docType,
                                                   const std::string& id) override;
  elastic::Answer<std::shared_ptr<elastic::DeleteResponse>> Delete(const std::string& index, const std::string& docType,
                                                         const std::string& id,
                                                         const std::vector<std::string>& refresh) override;
  elastic::Answer<bool> Exists(const std::string& name) override;
  elastic::Answer<std::shared_ptr<util::http::Result>> Bulk(const std::string& body) override;
  // ---- search, scroll, query, search templates and scripts ----
  elastic::Answer<std::shared_ptr<elastic::CountResponse>> Count(const elastic::OptionalContext& ctx, const std::string& index,
                                                       const std::string& body) override;
  elastic::Answer<std::shared_ptr<elastic::SearchResponse>> Search(const std::string& index, elastic::SearchRequest& query) override;
  // Both fail on a 2xx reply carrying a failed query (SearchReplyFailure);
  // QueryDSLRaw also on every error status (EngineRefusal), the reply kept.
  elastic::Answer<std::shared_ptr<elastic::SearchResponse>> QueryDSL(const elastic::OptionalContext& ctx, const std::string& index,
                                                           const std::vector<util::KV>& queryArgs,
                                                           const std::string& body) override;
  elastic::Answer<std::shared_ptr<util::http::Result>> QueryDSLRaw(const elastic::OptionalContext& ctx,
                                                                  const std::string& index,
                                                                  const std::vector<util::KV>& queryArgs,
                                                                  const std::string& body) override;
  elastic::Answer<std::shared_ptr<elastic::SearchResponse>> SearchWithRawQueryDSL(const std::string& index,
                                                                        const std::string& body) override;
  elastic::Answer<std::string> NewScroll(const std::string& indexNames, const std::string& scrollTime, int size,
                                        elastic::SearchRequest* query, int sliceID, int maxSlicedCount) override;
  elastic::Answer<std::string> NextScroll(elastic::APIContext& ctx, const std::string& scrollTime,
                                         const std::string& scrollId) override;
  lang::error ClearScroll(const std::string& scrollId) override;
  elastic::Answer<std::shared_ptr<elastic::SearchResponse>> SearchTasksByIds(const std::vector<std::string>& ids) override;
  elastic::Answer<std::shared_ptr<elastic::ReindexResponse>> Reindex(const std::string& body) override;
  elastic::Answer<std::shared_ptr<elastic::DeleteByQueryResponse>> DeleteByQuery(const std::string& indexName,
                                                                       const std::string& body) override;
  elastic::Answer<std::shared_ptr<elastic::UpdateByQueryResponse>> UpdateByQuery(const std::string& indexName,
                                                                       const std::string& body) override;
  lang::error SetSearchTemplate(const std::string& templateID, const std::string& body) override;
  lang::error DeleteSearchTemplate(const std::string& templateID) override;
  elastic::Answer<std::string> RenderTemplate(const lang::Map& body) override;
  elastic::Answer<std::string> SearchTemplate(const lang::Map& body) override;
  elastic::Answer<bool> ScriptExists(const std::string& scriptName) override;
  elastic::Answer<std::string> PutScript(const std::string& scriptName, const std::string& script) override;
  elastic::Answer<std::shared_ptr<elastic::SearchResponse>> SearchByTemplate(const std::string& indexName,
                                                                   const std::string& scriptName,
                                                                   const lang::Map& params) override;
  // ---- index management ----
  lang::error CreateIndex(const std::string& name, const lang::Map& settings) override;
  lang::error DeleteIndex(const std::string& name) override;
  elastic::Answer<bool> IndexExists(const std::string& indexName) override;
  elastic::Answer<lang::Map> GetIndex(const std::string& indexName) override;
  elastic::Answer<util::MapStr> GetIndexSettings(const std::string& indexNames) override;
  lang::error UpdateIndexSettings(const std::string& indexName, const lang::Map& settings) override;
  elastic::Answer<elastic::MappingAnswer> GetMapping(bool copyAllIndexes, const std::string& indexNames) override;
  elastic::Answer<std::string> UpdateMapping(const std::string& indexName, const std::string& docType,
                                            const std::string& mappings) override;
  lang::error Refresh(const std::string& name) override;
  elastic::Answer<std::string> Flush(const std::string& indexName) override;
  lang::error Forcemerge(const std::string& indexName, int maxCount) override;
  elastic::Answer<std::string> FieldCaps(const std::string& target) override;
  elastic::Answer<util::MapStr> GetIndexStats(const std::string& indexName) override;
  elastic::Answer<std::shared_ptr<elastic::Stats>> GetStats() override;
  elastic::Answer<elastic::RoutingTable> GetIndexRoutingTable(const std::string& index) override;
  // ---- index templates ----
  void InitDefaultTemplate(const std::string& templateName, const std::string& indexPrefix) override;
  elastic::Answer<std::string> BuildTemplate(const std::string& indexPattern, const lang::Value& settings,
                                            const lang::Value& mappings) override;
  elastic::Answer<bool> TemplateExists(const std::string& templateName) override;
  elastic::Answer<std::string> PutTemplate(const std::string& templateName, const std::string& template_) override;
  elastic::Answer<lang::Map> GetTemplate(const std::string& templateName) override;
  // ---- aliases and lifecycle policies ----
  lang::error Alias(const std::string& body) override;
  elastic::Answer<std::shared_ptr<std::map<std::string, elastic::AliasInfo>>> GetAliases() override;
  elastic::Answer<std::shared_ptr<std::map<std::string, elastic::AliasDetailInfo>>> GetAliasesDetail() override;
  elastic::Answer<std::shared_ptr<elastic::AliasAndIndicesResponse>> GetAliasesAndIndices() override;
  elastic::Answer<lang::Map> GetILMPolicy(const std::string& target) override;
  lang::error PutILMPolicy(const std::string& target, const std::string& policyConfig) override;
  lang::error DeleteILMPolicy(const std::string& target) override;
  // ---- cluster, node and shard information ----
  elastic::Answer<std::shared_ptr<elastic::ClusterHealth>> ClusterHealth(const elastic::OptionalContext& ctx) override;
  elastic::Answer<std::shared_ptr<elastic::ClusterHealth>> ClusterHealthSpecEndpoint(const elastic::OptionalContext& ctx,
                                                                                    const std::string& endPoint,
                                                                                    const std::string& level) override;
  elastic::Answer<std::shared_ptr<elastic::ClusterState>> GetClusterState() override;
  elastic::Answer<std::shared_ptr<elastic::ClusterStats>> GetClusterStats(const elastic::OptionalContext& ctx,
                                                                const std::string& node) override;
  elastic::Answer<std::shared_ptr<elastic::ClusterStats>> GetClusterStatsSpecEndpoint(const elastic::OptionalContext& ctx,
                                                                            const std::string& node,
                                                                            const std::string& endPoint) override;
  elastic::Answer<lang::Map> GetClusterSettings(const elastic::QueryValues& values) override;
  lang::error UpdateClusterSettings(const std::string& body) override;
  elastic::Answer<std::shared_ptr<std::map<std::string, elastic::NodesInfo>>> GetNodes() override;
  elastic::Answer<std::shared_ptr<elastic::NodesInfo>> GetNodeInfo(const std::string& nodeID) override;
  std::shared_ptr<elastic::NodesStats> GetNodesStats(const std::string& nodeID, const std::string& host,
                                                    const std::string& level) override;
  std::shared_ptr<elastic::IndicesStats> GetIndicesStats() override;
  elastic::Answer<std::shared_ptr<std::map<std::string, elastic::IndexInfo>>> GetIndices(const std::string& index) override;
  elastic::Answer<std::shared_ptr<std::map<std::string, std::map<int, elastic::ShardInfo>>>> GetPrimaryShards() override;
  elastic::Answer<std::vector<elastic::CatShardResponse>> CatShards() override;
  elastic::Answer<std::vector<elastic::CatShardResponse>> CatShardsSpecEndpoint(const std::string& endPoint) override;
  elastic::Answer<std::vector<elastic::CatNodeResponse>> CatNodes(const std::string& colStr) override;
  elastic::Answer<std::vector<elastic::CatAllocationResponse>> CatAllocation(const elastic::OptionalContext& ctx) override;
  elastic::Answer<std::string> ClusterAllocationExplain(const elastic::OptionalContext& ctx, const std::string& body,
                                                       const elastic::QueryValues& params) override;
  elastic::Answer<std::string> GetRemoteInfo() override;
  // ---- replication and security ----
  lang::error StartReplication(const std::string& followIndex, const std::string& body) override;
  lang::error StopReplication(const std::string& indexName, const std::string& body) override;
  lang::error PauseReplication(const std::string& followIndex, const std::string& body) override;
  lang::error ResumeReplication(const std::string& followIndex, const std::string& body) override;
  elastic::Answer<std::string> GetReplicationStatus(const std::string& followIndex) override;
  elastic::Answer<std::string> GetReplicationFollowerStats(const std::string& followIndex) override;
  lang::error CreateAutoFollowReplication(const std::string& autoFollowPatternName,
                                                  const std::string& body) override;
  lang::error DeleteAutoFollowReplication(const std::string& autoFollowPatternName,
                                                  const std::string& body) override;
  elastic::Answer<std::string> GetAutoFollowStats(const std::string& autoFollowPatternName) override;
  elastic::Answer<std::string> GetUser(const std::string& username) override;
  elastic::Answer<std::string> GetUsers() override;
  lang::error DeleteUser(const std::string& username) override;
  lang::error PutUser(const std::string& username, const std::string& body) override;
  elastic::Answer<std::string> GetRole(const std::string& roleName) override;
  elastic::Answer<std::string> GetRoles() override;
  lang::error DeleteRole(const std::string& roleName) override;
  lang::error PutRole(const std::string& roleName, const std::string& body) override;
  elastic::Answer<std::string> GetPrivileges() override;

 protected:
  // Raised by the script operations, which engines before 7 do not have.
  [[noreturn]] static void NotImplemented();
  // "unsupport feature": an operation this engine does not have.
  static lang::error ErrUnsupported();

  // ---- shared steps of index management, templates and policies ----
  // CreateIndex: PUT "<escaped name><query>" with the settings as JSON (no
  // body for none); 200 is success, else "code:%v,response:%v".
  lang::error CreateIndexWith(const std::string& name, const lang::Map& settings, std::string_view query);
  // POST "<endpoint>/<path>" with the body; the body on 200, else an error
  // of it (`errorOnFailure`) or the body alone. A request error is raised.
  elastic::Answer<std::string> PostMapping(const std::string& path, const std::string& body, bool errorOnFailure);
  // Flush: POST "/<name>/<action>" ("/<action>" for no name).
  elastic::Answer<std::string> FlushWith(const std::string& indexName, std::string_view action);
  // GetStats at the given path and query.
  elastic::Answer<std::shared_ptr<elastic::Stats>> GetStatsAt(const std::string& pathAndQuery);
  // InitDefaultTemplate in the given form (templates.h): installs the form's
  // default template for "<prefix>*" unless the template exists. Throws
  // lang::Panic on a failed test or put, and when the engine's answer holds
  // an "error" member. An empty prefix installs nothing (a warning): the
  // pattern "*" would reach every index of the cluster.
  void InitTemplate(TemplateForm form, const std::string& templateName, const std::string& indexPrefix);
  // Lifecycle policies under `base` ("_ilm/policy" or the ISM endpoint).
  elastic::Answer<lang::Map> GetPolicyAt(std::string_view base, const std::string& name);
  lang::error PutPolicyAt(std::string_view base, const std::string& name, const std::string& policy,
                          bool createdIsSuccess);
  lang::error DeletePolicyAt(std::string_view base, const std::string& name);
  // ---- shared steps of the cluster operations ----
  elastic::Answer<std::shared_ptr<elastic::ClusterState>> GetClusterStateAt(const std::string& pathAndQuery);
  elastic::Answer<std::shared_ptr<std::map<std::string, elastic::IndexInfo>>> GetIndicesAt(
      const std::string& index, std::string_view extraQuery);
  elastic::Answer<std::vector<elastic::CatNodeResponse>> CatNodesAt(const std::string& url);

  // ---- shared steps of the document operations ----
  // POSTs the document to url and decodes the reply; `accepted` judges it.
  elastic::Answer<std::shared_ptr<elastic::InsertResponse>> SendDocument(
      const std::string& url, const lang::Value& doc, bool (*accepted)(const elastic::InsertResponse&),
      const char* traceWord);
  // The update body {"doc", "detect_noop", "doc_as_upsert": true} POSTed
  // to url; throws when the document cannot be written as JSON.
  elastic::Answer<std::shared_ptr<elastic::InsertResponse>> SendUpdate(const std::string& url,
                                                                       const lang::Value& doc, bool detectNoop);
  // Create of the typed URL forms: op_type=create with an identifier,
  // refresh=true with a refresh text, in key order.
  elastic::Answer<std::shared_ptr<elastic::InsertResponse>> CreateTyped(
      const std::string& index, const std::string& docType, const lang::Value& id, const lang::Value& doc,
      const std::string& refresh, bool (*accepted)(const elastic::InsertResponse&));
  elastic::Answer<std::shared_ptr<elastic::GetResponse>> GetAt(const std::string& url);
  elastic::Answer<std::shared_ptr<elastic::DeleteResponse>> DeleteAt(std::string url,
                                                                     const std::vector<std::string>& refresh);
  // One scroll page through the timed request, bounded by the cluster's
  // request_timeout (60 s when unset): the body on status 200.
  elastic::Answer<std::string> ContinueScroll(elastic::APIContext& ctx, std::string_view method,
                                              const std::string& url, std::string_view body);
  // ClearScroll with the given body.
  lang::error ClearScrollWith(const std::string& body);
  // Posts the map (as JSON) to path; the reply bytes whatever the status.
  elastic::Answer<std::string> PostMap(const std::string& path, const lang::Map& body);
  // An error of the reply body unless the status is 2xx.
  static lang::error FailUnless2xx(const RequestAnswer& r);
  // The request's error; else an error of the reply body unless the status
  // is 200 (or 201 when `created` is true).
  static lang::error FailUnless200(const RequestAnswer& r, bool created = false);
  // The body on status 200; the request's error, or an error of the body.
  static elastic::Answer<std::string> BodyOn200(const RequestAnswer& r);

 private:
  std::mutex metaLocker_;
  std::shared_ptr<elastic::ElasticsearchMetadata> metadata_;
  std::mutex versionLock_;
  elastic::Version version_;
};

// Success tests of InsertResponse replies.
bool AcceptedByBase(const elastic::InsertResponse& r);     // ok, created, updated or a successful shard
bool CreatedOrUpdated(const elastic::InsertResponse& r);   // result created or updated
bool Created(const elastic::InsertResponse& r);            // result created

}  // namespace framework::modules::elastic::adapter::elasticsearch
