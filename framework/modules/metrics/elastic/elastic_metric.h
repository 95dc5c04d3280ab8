// File: elastic_metric.h
// ElasticsearchMetric: the collector of monitoring data of the connected
// search-engine clusters. Per monitored cluster it keeps up to four interval
// tasks (cluster health with one event per index, cluster stats, node stats
// with a per-node shard summary, index stats per index and for all indices)
// and hands each event to the save function it was given.
//
//   auto m = elastic::New(subtree, [](event::Event* e) { return event::Save(e); });
//   m->Collect();                                  // tasks for every known cluster
//   m->InitialCollectTask(id, metadata);           // re-create one cluster's tasks
//   m->RemoveAllCollectTasks();
//
// Every method may be called from any thread: the set of registered task
// identifiers has its own lock, and the tasks run on the scheduler's threads.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "framework/core/elastic/cluster_records.h"
#include "framework/core/elastic/config.h"
#include "framework/core/elastic/metadata.h"
#include "framework/core/event/event.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/util/mapstr.h"
#include "framework/lib/cfgtree/config.h"

namespace framework::modules::metrics::elastic {

namespace cfgtree = framework::lib::cfgtree;
namespace es = framework::core::elastic;
namespace event = framework::core::event;
namespace lang = framework::core::lang;
namespace util = framework::core::util;

// The sub-section `metrics.elasticsearch`.
struct Config {
  bool Enabled = false;
  bool AgentMode = false;
  bool ClusterHealth = true;
  bool ClusterStats = true;
  bool NodeStats = true;
  bool IndexStats = true;
  bool AllIndexStats = true;
  bool IndexPrimaryStats = true;
  // Accepted and read by no collector.
  bool IndexTotalStats = true;
  bool ClusterState = true;
  bool NodeInfo = false;
  std::string Interval = "10s";
};
DECLARE_RECORD(Config);

using SaveFunc = std::function<lang::error(event::Event*)>;

// The task settings a cluster's tasks run with: the defaults (four tasks
// every "10s") without monitor settings; otherwise its settings, with every
// enabled interval that is shorter than 10 seconds or unreadable set to
// "10s" in the cluster's configuration itself (validateMonitorConfig).
// The write and the copy happen under one lock shared by every caller.
es::MonitorConfig effectiveMonitorConfig(es::ElasticsearchConfig& cfg);
// A copy of the cluster's monitor settings, read under the same lock.
std::optional<es::MonitorConfig> monitorConfigOf(const es::ElasticsearchConfig& cfg);

// Node identifier to its shard summary {"shard_count", "replicas_count",
// "indices_count", "shards"}, over the rows that are not "UNASSIGNED".
std::map<std::string, util::MapStr> buildShardSummaries(const std::vector<es::CatShardResponse>& rows);

class ElasticsearchMetric : public std::enable_shared_from_this<ElasticsearchMetric> {
 public:
  ElasticsearchMetric(Config cfg, SaveFunc save);
  ElasticsearchMetric(const ElasticsearchMetric&) = delete;
  ElasticsearchMetric& operator=(const ElasticsearchMetric&) = delete;

  const Config& config() const { return cfg_; }

  // InitialCollectTask for every cluster of the registry; always no error.
  lang::error Collect();
  // Removes the cluster's tasks and registers them again as its settings
  // say; false only when the collector is disabled.
  bool InitialCollectTask(const std::string& k, const std::shared_ptr<es::ElasticsearchMetadata>& v);
  void RemoveTasksByClusterID(const std::string& clusterID);
  void RemoveAllCollectTasks();
  void RemoveTask(const std::string& taskID);
  // The registered identifiers, sorted.
  std::vector<std::string> TaskIDs() const;

  // The collectors, one run each for cluster `k`.
  lang::error CollectClusterHealth(const std::string& k, const std::shared_ptr<es::ElasticsearchMetadata>& v,
                                   const std::string& interval);
  lang::error CollectClusterState(const std::string& k, const std::shared_ptr<es::ElasticsearchMetadata>& v,
                                  const std::string& interval);
  void CollectNodeStats() {}
  void collectNodeStatsTask(const std::string& k, const std::shared_ptr<es::ElasticsearchMetadata>& v);
  void collectIndexStatsTask(const std::string& k, const std::shared_ptr<es::ElasticsearchMetadata>& v);
  // "invalid node stats" when `stats` is no JSON object.
  lang::error SaveNodeStats(const std::string& clusterID, const std::string& clusterUUID, const std::string& nodeID,
                            const lang::Value& stats, const lang::Value& shardInfo);
  lang::error SaveIndexStats(const std::string& clusterID, const std::string& clusterUUID,
                             const std::string& indexUUID, const std::string& indexName, const lang::Value& primaries,
                             const lang::Value& total, const lang::Value& indexInfo, const lang::Value& shardInfo);

 private:
  void addTask(const std::string& id);

  Config cfg_;
  SaveFunc save_;
  mutable std::mutex mu_;
  std::set<std::string> taskIDs_;
};

// Defaults, then the sub-tree (may be null). Throws lang::Panic with the
// unpack error.
std::shared_ptr<ElasticsearchMetric> New(const cfgtree::ConfigPtr& cfg, SaveFunc save);

}  // namespace framework::modules::metrics::elastic
