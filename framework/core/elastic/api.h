// File: api.h
// API: the client of one search-engine cluster, obtained by cluster
// identifier (registry.h). Its 91 operations come in families: engine
// version, documents, search and scroll, index management, index templates,
// aliases and lifecycle policies, cluster and node information, replication
// and security. One adapter per engine distribution and version implements
// it; each adapter builds every request on the cluster's active endpoint.
//
//   std::shared_ptr<elastic::API> client = elastic::GetClient("prod");
//   elastic::Answer<std::shared_ptr<elastic::ClusterHealth>> h = client->ClusterHealth(std::nullopt);
//   if (h.err) ...
//   if (h.value && h.value->Status == "green") ...
//
// One form across the interface: an operation with a result answers
// Answer<T>, a value and an error that may both be set (a status record
// comes back with its transport error, a decoded listing with its decoding
// error); an operation without a result answers a lang::error; GetVersion,
// GetMajorVersion, GetNodesStats and GetIndicesStats answer their value
// alone. Records come as shared pointers, absent where the operation answers
// none. Any thread may call any operation of a client at the same time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/core/elastic/cluster_records.h"
#include "framework/core/elastic/search_model.h"
#include "framework/core/lang/context.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/value.h"
#include "framework/core/util/http/request.h"
#include "framework/core/util/mapstr.h"

namespace framework::core::elastic {

// A result and an error, both of which may be set.
template <class T>
struct Answer {
  T value{};
  lang::error err;
};

// URL query values: each name with its values, encoded in name order.
using QueryValues = std::map<std::string, std::vector<std::string>>;

// The request context of an operation; absent: the request path's default limit.
using OptionalContext = std::optional<lang::Context>;

// The three answers of GetMapping.
struct MappingAnswer {
  std::string Indices;  // the index names that answered
  int64_t Count = 0;    // the number of top-level entries
  util::MapStr Mappings = nullptr;
};

class API {
 public:
  virtual ~API() = default;

  // ---- engine version ----
  virtual elastic::Version GetVersion() = 0;
  virtual int GetMajorVersion() = 0;

  // ---- documents ----
  // `id` is a text (empty: none) or any value written as text; `doc` bytes
  // are sent as they are, anything else as JSON; `refresh` empty: none.
  virtual Answer<std::shared_ptr<InsertResponse>> Index(const std::string& index, const std::string& docType,
                                                        const lang::Value& id, const lang::Value& doc,
                                                        const std::string& refresh) = 0;
  virtual Answer<std::shared_ptr<InsertResponse>> Create(const std::string& index, const std::string& docType,
                                                         const lang::Value& id, const lang::Value& doc,
                                                         const std::string& refresh) = 0;
  virtual Answer<std::shared_ptr<InsertResponse>> Update(const std::string& index, const std::string& docType,
                                                         const lang::Value& id, const lang::Value& doc,
                                                         const std::string& refresh) = 0;
  virtual Answer<std::shared_ptr<GetResponse>> Get(const std::string& index, const std::string& docType,
                                                   const std::string& id) = 0;
  virtual Answer<std::shared_ptr<DeleteResponse>> Delete(const std::string& index, const std::string& docType,
                                                         const std::string& id,
                                                         const std::vector<std::string>& refresh) = 0;
  virtual Answer<bool> Exists(const std::string& name) = 0;
  virtual Answer<std::shared_ptr<util::http::Result>> Bulk(const std::string& body) = 0;

  // ---- search, scroll, query, search templates and scripts ----
  virtual Answer<std::shared_ptr<CountResponse>> Count(const OptionalContext& ctx, const std::string& index,
                                                       const std::string& body) = 0;
  virtual Answer<std::shared_ptr<SearchResponse>> Search(const std::string& index, SearchRequest& query) = 0;
  virtual Answer<std::shared_ptr<SearchResponse>> QueryDSL(const OptionalContext& ctx, const std::string& index,
                                                           const std::vector<util::KV>& queryArgs,
                                                           const std::string& body) = 0;
  // QueryDSL's request with the reply as the engine sent it (status and
  // body), not decoded into a SearchResponse, for callers that pass the bytes
  // on. It fails where QueryDSL fails: transport errors, and a reply that
  // does not decode (an error status is decoded as QueryDSL decodes it; a 2xx
  // reply is checked to be one JSON value). The result is absent only on a
  // transport error. This form serves any adapter from QueryDSL; an adapter
  // overrides it to skip the decoding.
  virtual Answer<std::shared_ptr<util::http::Result>> QueryDSLRaw(const OptionalContext& ctx,
                                                                  const std::string& index,
                                                                  const std::vector<util::KV>& queryArgs,
                                                                  const std::string& body) {
    Answer<std::shared_ptr<SearchResponse>> r = QueryDSL(ctx, index, queryArgs, body);
    return {r.value ? r.value->RawResult : nullptr, r.err};
  }
  virtual Answer<std::shared_ptr<SearchResponse>> SearchWithRawQueryDSL(const std::string& index,
                                                                        const std::string& body) = 0;
  // `query` may be null (no body).
  virtual Answer<std::string> NewScroll(const std::string& indexNames, const std::string& scrollTime, int size,
                                        SearchRequest* query, int sliceID, int maxSlicedCount) = 0;
  virtual Answer<std::string> NextScroll(APIContext& ctx, const std::string& scrollTime,
                                         const std::string& scrollId) = 0;
  virtual lang::error ClearScroll(const std::string& scrollId) = 0;
  virtual Answer<std::shared_ptr<SearchResponse>> SearchTasksByIds(const std::vector<std::string>& ids) = 0;
  virtual Answer<std::shared_ptr<ReindexResponse>> Reindex(const std::string& body) = 0;
  virtual Answer<std::shared_ptr<DeleteByQueryResponse>> DeleteByQuery(const std::string& indexName,
                                                                       const std::string& body) = 0;
  virtual Answer<std::shared_ptr<UpdateByQueryResponse>> UpdateByQuery(const std::string& indexName,
                                                                       const std::string& body) = 0;
  virtual lang::error SetSearchTemplate(const std::string& templateID, const std::string& body) = 0;
  virtual lang::error DeleteSearchTemplate(const std::string& templateID) = 0;
  virtual Answer<std::string> RenderTemplate(const lang::Map& body) = 0;
  virtual Answer<std::string> SearchTemplate(const lang::Map& body) = 0;
  virtual Answer<bool> ScriptExists(const std::string& scriptName) = 0;
  virtual Answer<std::string> PutScript(const std::string& scriptName, const std::string& script) = 0;
  virtual Answer<std::shared_ptr<SearchResponse>> SearchByTemplate(const std::string& indexName,
                                                                   const std::string& scriptName,
                                                                   const lang::Map& params) = 0;

  // ---- index management ----
  virtual lang::error CreateIndex(const std::string& name, const lang::Map& settings) = 0;
  virtual lang::error DeleteIndex(const std::string& name) = 0;
  virtual Answer<bool> IndexExists(const std::string& indexName) = 0;
  virtual Answer<lang::Map> GetIndex(const std::string& indexName) = 0;
  virtual Answer<util::MapStr> GetIndexSettings(const std::string& indexNames) = 0;
  virtual lang::error UpdateIndexSettings(const std::string& indexName, const lang::Map& settings) = 0;
  virtual Answer<MappingAnswer> GetMapping(bool copyAllIndexes, const std::string& indexNames) = 0;
  virtual Answer<std::string> UpdateMapping(const std::string& indexName, const std::string& docType,
                                            const std::string& mappings) = 0;
  virtual lang::error Refresh(const std::string& name) = 0;
  virtual Answer<std::string> Flush(const std::string& indexName) = 0;
  virtual lang::error Forcemerge(const std::string& indexName, int maxCount) = 0;
  virtual Answer<std::string> FieldCaps(const std::string& target) = 0;
  virtual Answer<util::MapStr> GetIndexStats(const std::string& indexName) = 0;
  virtual Answer<std::shared_ptr<Stats>> GetStats() = 0;
  virtual Answer<RoutingTable> GetIndexRoutingTable(const std::string& index) = 0;

  // ---- index templates ----
  virtual void InitDefaultTemplate(const std::string& templateName, const std::string& indexPrefix) = 0;
  virtual Answer<std::string> BuildTemplate(const std::string& indexPattern, const lang::Value& settings,
                                            const lang::Value& mappings) = 0;
  virtual Answer<bool> TemplateExists(const std::string& templateName) = 0;
  virtual Answer<std::string> PutTemplate(const std::string& templateName, const std::string& template_) = 0;
  virtual Answer<lang::Map> GetTemplate(const std::string& templateName) = 0;

  // ---- aliases and lifecycle policies ----
  virtual lang::error Alias(const std::string& body) = 0;
  virtual Answer<std::shared_ptr<std::map<std::string, AliasInfo>>> GetAliases() = 0;
  virtual Answer<std::shared_ptr<std::map<std::string, AliasDetailInfo>>> GetAliasesDetail() = 0;
  virtual Answer<std::shared_ptr<AliasAndIndicesResponse>> GetAliasesAndIndices() = 0;
  virtual Answer<lang::Map> GetILMPolicy(const std::string& target) = 0;
  virtual lang::error PutILMPolicy(const std::string& target, const std::string& policyConfig) = 0;
  virtual lang::error DeleteILMPolicy(const std::string& target) = 0;

  // ---- cluster, node and shard information ----
  virtual Answer<std::shared_ptr<elastic::ClusterHealth>> ClusterHealth(const OptionalContext& ctx) = 0;
  virtual Answer<std::shared_ptr<elastic::ClusterHealth>> ClusterHealthSpecEndpoint(const OptionalContext& ctx,
                                                                                    const std::string& endPoint,
                                                                                    const std::string& level) = 0;
  virtual Answer<std::shared_ptr<ClusterState>> GetClusterState() = 0;
  virtual Answer<std::shared_ptr<ClusterStats>> GetClusterStats(const OptionalContext& ctx,
                                                                const std::string& node) = 0;
  virtual Answer<std::shared_ptr<ClusterStats>> GetClusterStatsSpecEndpoint(const OptionalContext& ctx,
                                                                            const std::string& node,
                                                                            const std::string& endPoint) = 0;
  virtual Answer<lang::Map> GetClusterSettings(const QueryValues& values) = 0;
  virtual lang::error UpdateClusterSettings(const std::string& body) = 0;
  virtual Answer<std::shared_ptr<std::map<std::string, NodesInfo>>> GetNodes() = 0;
  virtual Answer<std::shared_ptr<NodesInfo>> GetNodeInfo(const std::string& nodeID) = 0;
  virtual std::shared_ptr<NodesStats> GetNodesStats(const std::string& nodeID, const std::string& host,
                                                    const std::string& level) = 0;
  virtual std::shared_ptr<IndicesStats> GetIndicesStats() = 0;
  virtual Answer<std::shared_ptr<std::map<std::string, IndexInfo>>> GetIndices(const std::string& index) = 0;
  virtual Answer<std::shared_ptr<std::map<std::string, std::map<int, ShardInfo>>>> GetPrimaryShards() = 0;
  virtual Answer<std::vector<CatShardResponse>> CatShards() = 0;
  virtual Answer<std::vector<CatShardResponse>> CatShardsSpecEndpoint(const std::string& endPoint) = 0;
  virtual Answer<std::vector<CatNodeResponse>> CatNodes(const std::string& colStr) = 0;
  virtual Answer<std::vector<CatAllocationResponse>> CatAllocation(const OptionalContext& ctx) = 0;
  virtual Answer<std::string> ClusterAllocationExplain(const OptionalContext& ctx, const std::string& body,
                                                       const QueryValues& params) = 0;
  virtual Answer<std::string> GetRemoteInfo() = 0;

  // ---- replication and security ----
  virtual lang::error StartReplication(const std::string& followIndex, const std::string& body) = 0;
  virtual lang::error StopReplication(const std::string& indexName, const std::string& body) = 0;
  virtual lang::error PauseReplication(const std::string& followIndex, const std::string& body) = 0;
  virtual lang::error ResumeReplication(const std::string& followIndex, const std::string& body) = 0;
  virtual Answer<std::string> GetReplicationStatus(const std::string& followIndex) = 0;
  virtual Answer<std::string> GetReplicationFollowerStats(const std::string& followIndex) = 0;
  virtual lang::error CreateAutoFollowReplication(const std::string& autoFollowPatternName,
                                                  const std::string& body) = 0;
  virtual lang::error DeleteAutoFollowReplication(const std::string& autoFollowPatternName,
                                                  const std::string& body) = 0;
  virtual Answer<std::string> GetAutoFollowStats(const std::string& autoFollowPatternName) = 0;
  virtual Answer<std::string> GetUser(const std::string& username) = 0;
  virtual Answer<std::string> GetUsers() = 0;
  virtual lang::error DeleteUser(const std::string& username) = 0;
  virtual lang::error PutUser(const std::string& username, const std::string& body) = 0;
  virtual Answer<std::string> GetRole(const std::string& roleName) = 0;
  virtual Answer<std::string> GetRoles() = 0;
  virtual lang::error DeleteRole(const std::string& roleName) = 0;
  virtual lang::error PutRole(const std::string& roleName, const std::string& body) = 0;
  virtual Answer<std::string> GetPrivileges() = 0;
};

}  // namespace framework::core::elastic
