// File: metadata.h
// ElasticsearchMetadata: the live state of one cluster. It answers which
// scheme and host a request goes to, carries what the cluster module last
// learned (state, nodes, aliases, health), looks up index settings,
// statistics, routing tables and primary shards, reads values by dotted
// key, and keeps the cluster's availability (availability.cpp).
//
//   std::shared_ptr<elastic::ElasticsearchMetadata> meta = elastic::GetMetadata("prod");
//   std::string url = meta->GetActiveEndpoint() + "/_cluster/health";
//   if (lang::error err = elastic::ApplyAuthToRequestIfAvailable(&req, meta->Config.get())) ...
//
// The metadata points to one configuration object, shared, and fills a few
// of its members on first use: Schema (GetSchema), TrafficControl's
// MaxWaitTimeInMs (the throttle) and RequestTimeout (the version probe);
// the integer ones are written atomically, Schema once under the record's
// lock before anyone here reads it.
//
// Threads: every operation may run on any thread. The members the cluster
// module refreshes are replaced as whole values (atomic shared pointers);
// each operation reads the current value once. Availability changes happen
// under the record's configLock; time stamps, flags and tickets are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/elastic/api.h"
#include "framework/core/elastic/cluster_records.h"
#include "framework/core/elastic/config.h"
#include "framework/core/elastic/cost_cache.h"
#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"
#include "framework/core/util/http/request.h"
#include "framework/core/util/mapstr.h"

namespace framework::lib::briskhttp {
class Client;
class Request;
}  // namespace framework::lib::briskhttp

namespace framework::core::elastic {

class NodeAvailable;

// The index that answered a settings look-up and its settings document
// (keyed by the index name at the top level).
struct IndexSetting {
  std::string Index;
  util::MapStr Settings = nullptr;
};

class ElasticsearchMetadata {
 public:
  explicit ElasticsearchMetadata(std::shared_ptr<ElasticsearchConfig> config);
  ~ElasticsearchMetadata();
  ElasticsearchMetadata(const ElasticsearchMetadata&) = delete;
  ElasticsearchMetadata& operator=(const ElasticsearchMetadata&) = delete;

  // The configuration this metadata answers for.
  const std::shared_ptr<ElasticsearchConfig> Config;
  // What the cluster module last learned; absent until it did.
  std::atomic<std::shared_ptr<const elastic::ClusterState>> ClusterState;
  std::atomic<int64_t> NodesTopologyVersion{0};
  std::atomic<std::shared_ptr<const std::map<std::string, NodesInfo>>> Nodes;
  // Index name to settings document; made empty by GetIndexSetting.
  std::atomic<std::shared_ptr<const std::map<std::string, util::MapStr>>> IndexSettings;
  std::atomic<std::shared_ptr<const std::map<std::string, AliasInfo>>> Aliases;
  std::atomic<std::shared_ptr<const ClusterHealth>> Health;
  std::atomic<bool> IsAgentMode{false};

  // Sets the availability flag and clears the failure tickets; an available
  // cluster without a health answer gets one with the status "green".
  void Init(bool available);
  // Gives the metadata its cache (total cost 1,000,000).
  void EnableCache();
  CostCache* cache() const { return cache_.get(); }

  // ---- scheme, hosts and endpoints (an endpoint is scheme "://" host) ----

  // The configured Schema; else the scheme of Endpoint (or of the first of
  // Endpoints): "https" when it is that in any case, else "http"; "http"
  // without either. A derived scheme is written into the configuration.
  std::string GetSchema();
  bool IsTLS();
  // Hosts, Host, then the host parts of Endpoint and Endpoints, in that
  // order with duplicates kept; computed once. Throws lang::Panic with the
  // URL parser's error, or "no valid endpoint for [%v]" (the name) when none.
  std::vector<std::string> GetSeedHosts();
  std::string PrepareEndpoint(std::string_view host);
  std::string GetActiveEndpoint();
  // The endpoint of the first non-empty available host, else
  // GetActiveEndpoint. Throws lang::Panic "hosts is empty" for an empty list.
  std::string GetActivePreferredEndpoints(const std::vector<std::string>& hosts);
  // Endpoint for a blank host, else GetActivePreferredEndpoints of it.
  std::string GetActivePreferredEndpoint(std::string_view host);
  std::string GetActivePreferredSeedEndpoint();
  std::string GetActivePreferredSeedHost();
  // The host, replaced by GetActiveHost when it is unavailable while the
  // cluster is available; the preferred seed host for an empty one.
  std::string GetActivePreferredHost(std::string_view host);

  // ---- the host's fast HTTP client ----

  // One client per host and certificate-verification switch, made on first
  // use and kept for the process. Throws lang::Panic "host can't be nil".
  std::shared_ptr<framework::lib::briskhttp::Client> GetHttpClient(std::string_view host);
  std::shared_ptr<framework::lib::briskhttp::Client> NewHttpClient(std::string_view host);

  // ---- look-ups ----

  // The client's statistics document of the index and its error; cached 10 s.
  Answer<util::MapStr> GetIndexStats(const std::string& index);
  // From the cache, IndexSettings, an alias's target, or the client;
  // "index [%v] setting not found" otherwise.
  lang::Result<IndexSetting> GetIndexSetting(const std::string& index);
  Answer<RoutingTable> GetIndexRoutingTable(const std::string& index);
  lang::Result<std::vector<IndexShardRouting>> GetIndexPrimaryShardsRoutingTable(const std::string& index);
  lang::Result<IndexShardRouting> GetIndexPrimaryShardRoutingTable(const std::string& index, int shard);
  lang::Result<IndexShardRouting> GetPrimaryShardInfo(const std::string& index, const std::string& shard);
  // A copy of the node from Nodes, else the client's answer; absent on failure.
  std::shared_ptr<NodesInfo> GetNodeInfo(const std::string& nodeID);
  // Cached per cluster, else parsed from the configuration, else asked from the client.
  int GetMajorVersion();
  // "_meta.elasticsearch.<cluster>.index.<index>.stats|settings.<path>".
  lang::Result<lang::Value> GetValue(std::string_view key);

  // ---- availability (availability.cpp) ----

  // False for an absent or disabled configuration, else the flag.
  bool IsAvailable() const;
  lang::Time LastSuccess() const;
  int64_t FailureTickets() const;
  // A failed contact: true when the cluster is unavailable afterwards.
  bool ReportFailure(const lang::error& err);
  void ReportSuccess();
  // The host to talk to (see availability.cpp for the order of preference).
  std::string GetActiveHost();
  // The number of distinct usable hosts.
  int GetActiveHosts();
  // Waits while the cluster's request or byte budget is spent, at most
  // MaxWaitTimeInMs (10000 when unset); `maxWaitInMs` above 0 replaces it.
  void CheckNodeTrafficThrottle(std::string_view host, int64_t requests, int64_t bytes, int64_t maxWaitInMs);

 private:
  std::string NameForLogs() const;
  std::shared_ptr<NodeAvailable> FindActiveCandidate(const std::string& host);

  std::atomic<int64_t> clusterFailureTicket_{0};
  std::atomic<bool> clusterAvailable_{false};
  std::atomic<int64_t> lastSuccess_{0};  // nanoseconds; 0: never
  std::mutex configLock_;                // serialises availability changes
  std::mutex fillLock_;                  // first-use fills: schema, seed hosts
  std::atomic<bool> schemaReady_{false};
  std::atomic<std::shared_ptr<const std::vector<std::string>>> seedHosts_;
  std::atomic<std::shared_ptr<NodeAvailable>> activeHost_;
  std::unique_ptr<CostCache> cache_;
};

// Credentials for every request: basic authentication with the configured
// user name and password value when BasicAuth is set, else the header
// "X-API-TOKEN" with the token's value when that is not empty. An absent
// request gives "request is nil"; an absent configuration adds nothing.
lang::error ApplyAuthToRequestIfAvailable(util::http::Request* req, const ElasticsearchConfig* cfg);
lang::error ApplyAuthToBriskHTTPRequestIfAvailable(framework::lib::briskhttp::Request* req,
                                                   const ElasticsearchConfig* cfg);

namespace internal {
// The host part ("host:port") of a URL as a standard URL parser gives it:
// "" when the URL has none, the parser's error ("parse %q: ...") when it
// does not parse.
lang::Result<std::string> URLHost(std::string_view raw);
}  // namespace internal

}  // namespace framework::core::elastic
