/*
 * Collects health, cluster, node and index statistics from the registered clusters and hands them
 * as events to a save callback. For each cluster the old interval tasks are removed, the effective
 * intervals are worked out, and up to four new tasks are registered. A task that fires first
 * checks that the cluster is available, then fetches through the registry's client, reshapes the
 * answer and saves one or more events. The collector's own lock guards its task identifiers, while
 * a single process-wide lock guards the monitor settings inside the cluster configurations.
 */
#include "framework/modules/metrics/elastic/elastic_metric.h"

#include "framework/core/config/config.h"
#include "framework/core/elastic/availability.h"
#include "framework/core/elastic/registry.h"
#include "framework/core/lang/context.h"
#include "framework/core/lang/duration.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/task/task.h"

namespace framework::modules::metrics::elastic {

namespace task = framework::core::task;

// Ties the fields to their configuration keys. New unpacks into an already default-initialised
// Config, so a key left out keeps the default from the header.
DESCRIBE_RECORD(Config, NO_BASES,
  (Enabled,           R"(config:"enabled")"),
  (AgentMode,         R"(config:"agent_mode")"),
  (ClusterHealth,     R"(config:"cluster_health")"),
  (ClusterStats,      R"(config:"cluster_stats")"),
  (NodeStats,         R"(config:"node_stats")"),
  (IndexStats,        R"(config:"index_stats")"),
  (AllIndexStats,     R"(config:"all_index_stats")"),
  (IndexPrimaryStats, R"(config:"index_primary_stats")"),
  (IndexTotalStats,   R"(config:"index_total_stats")"),
  (ClusterState,      R"(config:"cluster_state")"),
  (NodeInfo,          R"(config:"node_info")"),
  (Interval,          R"(config:"interval")"));

namespace {

constexpr std::string_view kDefaultInterval = "10s";

// The identifiers depend only on the metric and the cluster, so a later call can compute them
// again and remove what an earlier one registered. Cluster "h1" gives "collect-cluster_health_h1".
std::string HealthTaskID(const std::string& c) { return lang::Sprintf("collect-cluster_health_%s", c); }
std::string StatsTaskID(const std::string& c) { return lang::Sprintf("collect-cluster_stats_%s", c); }
std::string NodeTaskID(const std::string& c) { return lang::Sprintf("collect-node_stats_%s", c); }
std::string IndexTaskID(const std::string& c) { return lang::Sprintf("collect-index_stats_%s", c); }

// Created on first use, which the language makes thread-safe, and never destroyed, so threads
// still running at process exit can lock it.
std::mutex& MonitorConfigMu() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

// An enabled task whose interval is shorter than 10 seconds or unreadable
// runs every 10 seconds.
bool FixInterval(es::TaskConfig& t) {
  // A disabled task keeps its interval text untouched, however short, because nothing is scheduled
  // from it.
  if (!t.Enabled) return false;
  auto d = lang::Duration::Parse(t.Interval);
  // The limit is inclusive: "10s" and "1m" stay, "9s" and unreadable text are replaced. The result
  // tells whether the text was changed.
  if (d && *d >= lang::Duration::Seconds(10)) return false;
  t.Interval = std::string(kDefaultInterval);
  return true;
}

// The configured UUID wins over the one in the loaded cluster state; with neither, the result is
// empty. The local pointer keeps that state alive while it is read.
std::string ClusterUUID(const es::ElasticsearchMetadata& v) {
  if (!v.Config->ClusterUUID.empty()) return v.Config->ClusterUUID;
  auto state = v.ClusterState.load();
  return state ? state->ClusterUUID : "";
}

// Gives the time limit of one request. Unreadable, zero and negative texts become 10 seconds, but
// there is no lower bound here as in FixInterval: "5s" stays 5 seconds.
lang::Duration IntervalOf(const std::string& text) {
  auto d = lang::Duration::Parse(text);
  return d && *d > lang::Duration() ? *d : lang::Duration::Seconds(10);
}

// The name is used twice, as the metadata name and as the key below "elasticsearch". Data saved as
// "cluster_health" is therefore found at "elasticsearch.cluster_health".
event::Event NewClusterEvent(const std::string& name, util::MapStr labels, lang::Value data) {
  event::Event e;
  e.Metadata.Category = "elasticsearch";
  e.Metadata.Name = name;
  e.Metadata.Datatype = "snapshot";
  e.Metadata.Labels = std::move(labels);
  util::MapStr inner;
  inner[name] = std::move(data);
  util::MapStr fields;
  fields["elasticsearch"] = inner.ToValue();
  e.Fields = fields;
  return e;
}

// The two labels shared by all events of this collector; callers add node or index labels to the
// returned map.
util::MapStr ClusterLabels(const std::string& clusterID, const std::string& clusterUUID) {
  util::MapStr labels;
  labels["cluster_id"] = lang::Value(clusterID);
  labels["cluster_uuid"] = lang::Value(clusterUUID);
  return labels;
}

// A failed listing is only logged and gives no rows, so node and index statistics are still
// collected, just without shard details.
std::vector<es::CatShardResponse> ShardRows(es::API& client, const std::string& clusterName) {
  auto rows = client.CatShards();
  if (rows.err) {
    LOG_DEBUG(clusterName, " get shards info error: ", rows.err);
    return {};
  }
  // The explicit move is needed because a member of a local variable is not moved on return by
  // itself.
  return std::move(rows.value);
}

void SizeWarning(const std::string& clusterName) {
  LOG_WARN("cluster [", clusterName, "] has over 50 nodes or 5000 shards. use the agent for metrics collection.");
}

// Keeps the order of the rows. Callers pass a null value instead of calling this when an index has
// no rows.
lang::Value RowsValue(const std::vector<es::CatShardResponse>& rows) {
  lang::List list;
  for (const auto& r : rows) list.push_back(lang::FromRecord(r));
  return lang::Value(std::move(list));
}

// Accepts three signs of a timeout: the context has ended, the error reports itself as a timeout,
// or a deadline error sits in its wrapped chain.
bool TimedOut(const lang::Context& ctx, const lang::error& err) {
  return ctx.Err() != nullptr || lang::IsTimeout(err) || lang::Is(err, lang::DeadlineExceeded());
}

}  // namespace

es::MonitorConfig effectiveMonitorConfig(es::ElasticsearchConfig& cfg) {
  std::lock_guard lock(MonitorConfigMu());
  // The defaults are returned but not stored, so the configuration stays without monitor settings.
  if (!cfg.MonitorConfigs) {
    es::TaskConfig t{true, std::string(kDefaultInterval)};
    return es::MonitorConfig{t, t, t, t};
  }
  // Being a reference, this writes the corrected intervals back into the configuration, so an
  // enabled "3s" reads "10s" afterwards. The returned copy is made before the lock is released.
  es::MonitorConfig& m = *cfg.MonitorConfigs;
  FixInterval(m.ClusterHealth);
  FixInterval(m.ClusterStats);
  FixInterval(m.NodeStats);
  FixInterval(m.IndexStats);
  return m;
}

std::optional<es::MonitorConfig> monitorConfigOf(const es::ElasticsearchConfig& cfg) {
  std::lock_guard lock(MonitorConfigMu());
  return cfg.MonitorConfigs;
}

// Groups the rows by node, then turns each group into a map. A primary and a replica of index a on
// node n give shard_count 1, replicas_count 1 and indices_count 1; a node without assigned shards
// gets no entry at all.
std::map<std::string, util::MapStr> buildShardSummaries(const std::vector<es::CatShardResponse>& rows) {
  struct Summary {
    int64_t primaries = 0, replicas = 0;
    std::set<std::string> indices;
    lang::List shards;
  };
  std::map<std::string, Summary> byNode;
  for (const auto& row : rows) {
    // Without this, rows that carry no node would gather in an entry under an empty identifier.
    // Rows in all other states are counted.
    if (row.State == "UNASSIGNED") continue;
    Summary& s = byNode[row.NodeID];
    if (row.ShardType == "p") {
      ++s.primaries;
    } else {
      // Every type other than "p" counts as a replica, so shard_count covers primaries only.
      ++s.replicas;
    }
    s.shards.push_back(lang::FromRecord(row));
    // A set, so an index with several shards on the node is counted once.
    s.indices.insert(row.Index);
  }
  std::map<std::string, util::MapStr> out;
  for (auto& [node, s] : byNode) {
    util::MapStr m;
    m["shard_count"] = lang::Value::Int(s.primaries);
    m["replicas_count"] = lang::Value::Int(s.replicas);
    m["indices_count"] = lang::Value::Int(static_cast<int64_t>(s.indices.size()));
    m["shards"] = lang::Value(std::move(s.shards));
    out.emplace(node, m);
  }
  return out;
}

ElasticsearchMetric::ElasticsearchMetric(Config cfg, SaveFunc save) : cfg_(std::move(cfg)), save_(std::move(save)) {}

lang::error ElasticsearchMetric::Collect() {
  if (!cfg_.Enabled) return nullptr;
  // A null entry is logged and passed over, and the callback returns true for it as well, so it
  // does not hold up the other clusters.
  es::WalkMetadata([this](const std::string& k, const std::shared_ptr<es::ElasticsearchMetadata>& v) {
    LOG_DEBUG("collecting metrics for: ", k);
    if (!v) {
      LOG_ERROR("nil value:", k);
      return true;
    }
    InitialCollectTask(k, v);
    return true;
  });
  return nullptr;
}

void ElasticsearchMetric::addTask(const std::string& id) {
  std::lock_guard lock(mu_);
  taskIDs_.insert(id);
}

// Replaces the tasks of one cluster. Old tasks go before the monitored and enabled settings are
// looked at, so a cluster that was switched off loses its tasks, gets none back, and the call
// still returns true. The metadata pointer must not be null; Collect checks that beforehand.
bool ElasticsearchMetric::InitialCollectTask(const std::string& k,
                                             const std::shared_ptr<es::ElasticsearchMetadata>& v) {
  if (!cfg_.Enabled) return false;
  for (const std::string& id : {HealthTaskID(k), StatsTaskID(k), NodeTaskID(k), IndexTaskID(k)}) {
    bool known = false;
    {
      // The lock covers the lookup only. RemoveTask locks the same mutex, which is not recursive,
      // so calling it from inside this scope would deadlock.
      std::lock_guard lock(mu_);
      known = taskIDs_.contains(id);
    }
    if (known) RemoveTask(id);
  }
  const es::ElasticsearchConfig& c = *v->Config;
  if (!(c.Monitored && c.Enabled)) {
    LOG_DEBUGF("cluster [%v] NOT (enabled[%v] or monitored[%v] or not available[%v]), skip collect", c.Name,
               c.Enabled, c.Monitored, v->IsAvailable());
    return true;
  }
  if (lang::DebugMode()) LOG_DEBUGF("run monitoring task for elasticsearch: %v - %v", k, c.Name);
  // A private copy with corrected intervals, so the code below needs no lock to read it.
  es::MonitorConfig mc = effectiveMonitorConfig(*v->Config);
  std::string endpoint;
  // The endpoint serves only the debug messages below, so a failure to get one is logged and the
  // tasks are scheduled all the same.
  try {
    endpoint = c.GetAnyEndpoint();
  } catch (const lang::Panic& p) {
    LOG_ERROR(p.Text());
  }

  // Tasks hold the collector weakly: a reload drops it while a run may be under way.
  std::weak_ptr<ElasticsearchMetric> self = weak_from_this();
  // The reference captures are fine because this helper is used only within the call. What the
  // scheduler keeps, the inner function, holds its own copy of the weak pointer and of the work to
  // run.
  auto schedule = [&](const std::string& id, std::string description, const std::string& interval,
                      std::function<void(ElasticsearchMetric&)> run) {
    task::ScheduleTask t;
    t.ID = id;
    t.Description = std::move(description);
    t.Type = "interval";
    t.Interval = interval;
    t.Task = [self, run = std::move(run)](const lang::Context&) {
      // A successful lock keeps the collector alive until the run ends; after its destruction the
      // run does nothing. This needs a collector owned by a shared pointer, as New creates it,
      // since otherwise the weak pointer is empty from the start.
      if (auto m = self.lock()) run(*m);
    };
    task::RegisterScheduleTask(t);
    addTask(id);
  };

  // Two switches must agree: the collector's own setting for all clusters and the task setting of
  // this cluster. The other tasks follow the same pattern.
  if (cfg_.ClusterHealth && mc.ClusterHealth.Enabled) {
    LOG_DEBUGF("collect cluster health: %s, endpoint: %s", k, endpoint);
    // Copied for the task, which uses the text both as the time limit of the request and in the
    // timeout message.
    std::string interval = mc.ClusterHealth.Interval;
    schedule(HealthTaskID(k), lang::Sprintf("monitoring cluster health metric  for cluster %s", k), interval,
             [k, v, interval](ElasticsearchMetric& m) {
               // Asked on each run and not when scheduling, so a cluster that becomes available
               // again is collected without registering its tasks anew.
               if (!v->IsAvailable()) {
                 LOG_DEBUGF("cluster [%v] is not available, skip collect cluster health metric", v->Config->Name);
                 return;
               }
               if (lang::error err = m.CollectClusterHealth(k, v, interval)) {
                 LOG_ERROR("collect cluster health error: ", err);
               }
             });
  }
  if (cfg_.ClusterStats && mc.ClusterStats.Enabled) {
    LOG_DEBUGF("collect cluster state: %s, endpoint: %s", k, endpoint);
    std::string interval = mc.ClusterStats.Interval;
    schedule(StatsTaskID(k), lang::Sprintf("monitoring cluster stats metric for cluster %s", k), interval,
             [k, v, interval](ElasticsearchMetric& m) {
               if (!v->IsAvailable()) {
                 LOG_DEBUGF("cluster [%v] is not available, skip collect cluster stats metric", v->Config->Name);
                 return;
               }
               if (lang::error err = m.CollectClusterState(k, v, interval)) {
                 LOG_ERROR("collect cluster state error: ", err);
               }
             });
  }
  if (cfg_.NodeStats && mc.NodeStats.Enabled) {
    schedule(NodeTaskID(k), lang::Sprintf("monitoring node stats metric for cluster %s", k), mc.NodeStats.Interval,
             [k, v](ElasticsearchMetric& m) {
               if (!v->IsAvailable()) {
                 LOG_DEBUGF("cluster [%v] is not available, skip collect node stats metric", v->Config->Name);
                 return;
               }
               m.collectNodeStatsTask(k, v);
             });
  }
  // One task serves both outputs, so either switch is enough to schedule it; collectIndexStatsTask
  // looks at each switch again before saving.
  if ((cfg_.IndexStats || cfg_.AllIndexStats) && mc.IndexStats.Enabled) {
    schedule(IndexTaskID(k), lang::Sprintf("monitoring index stats metric for cluster %s", k),
             mc.IndexStats.Interval, [k, v](ElasticsearchMetric& m) {
               if (!v->IsAvailable()) {
                 LOG_DEBUGF("cluster [%v] is not available, skip collect index stats metric", v->Config->Name);
                 return;
               }
               m.collectIndexStatsTask(k, v);
             });
  } else if (lang::DebugMode()) {
    LOG_DEBUGF("elasticsearch: %v - %v, no index info was found, skip index metrics collect", k, c.Name);
  }
  return true;
}

// Goes through all four identifiers without asking which were registered; erasing an unknown one
// from the set changes nothing.
void ElasticsearchMetric::RemoveTasksByClusterID(const std::string& clusterID) {
  for (const std::string& id : {HealthTaskID(clusterID), StatsTaskID(clusterID), NodeTaskID(clusterID),
                                IndexTaskID(clusterID)}) {
    RemoveTask(id);
  }
}

void ElasticsearchMetric::RemoveAllCollectTasks() {
  // Iterates over a copy, because RemoveTask erases from the set itself. A task added after the
  // copy was taken stays.
  for (const std::string& id : TaskIDs()) RemoveTask(id);
}

// The scheduler is called before the lock is taken, so the mutex is never held across that call.
void ElasticsearchMetric::RemoveTask(const std::string& taskID) {
  task::DeleteTask(taskID);
  std::lock_guard lock(mu_);
  taskIDs_.erase(taskID);
}

std::vector<std::string> ElasticsearchMetric::TaskIDs() const {
  std::lock_guard lock(mu_);
  // The copy is complete before the guard releases the lock, so callers can iterate over it
  // freely.
  return {taskIDs_.begin(), taskIDs_.end()};
}

// Saves one event for the cluster, then one per index. The first failing save ends the run with an
// error, and events saved before it are not taken back.
lang::error ElasticsearchMetric::CollectClusterHealth(const std::string& k,
                                                      const std::shared_ptr<es::ElasticsearchMetadata>& v,
                                                      const std::string& interval) {
  LOG_TRACE("collecting custer health metrics for :", k);
  const std::string& name = v->Config->Name;
  auto client = es::GetClient(k);
  auto [ctx, cancel] = lang::WithTimeout(lang::Background(), IntervalOf(interval));
  auto health = client->ClusterHealthSpecEndpoint(ctx, v->Config->GetAnyEndpoint(), "indices");
  lang::error err = health.err;
  // An answer with neither error nor value becomes an error here, so the dereference further down
  // always has a record.
  if (!err && !health.value) err = lang::NewError("empty cluster health");
  if (err) {
    // Decided before cancel(), because the check also reads the context's own state, which
    // cancelling could change.
    bool timedOut = TimedOut(ctx, err);
    cancel();
    if (timedOut) return lang::Errorf("[%s] get cluster health context deadline exceeded after %s: %w", name, interval, err);
    return lang::Errorf("[%s] get cluster health error: %w", name, err);
  }
  cancel();
  es::ClusterHealth record = *health.value;
  std::map<std::string, lang::Map> indices = std::move(record.Indices);
  // A moved-from map has unspecified contents, so it is cleared to make sure the encoded record
  // carries no index entries.
  record.Indices.clear();
  std::string uuid = ClusterUUID(*v);
  // The record's own JSON, less its per-index part.
  auto json = lang::json::Encode(record);
  if (!json) return lang::Errorf("[%s] save cluster health error: %w", name, json.error());
  auto parsed = lang::json::Parse(*json);
  if (!parsed) return lang::Errorf("[%s] save cluster health error: %w", name, parsed.error());
  auto data = util::ToMapStr(*parsed);
  // The encoded record may still have an `indices` key with nothing in it, so the key itself is
  // removed too.
  if (data) data->Delete("indices");
  event::Event e = NewClusterEvent("cluster_health", ClusterLabels(k, uuid), data ? data->ToValue() : *parsed);
  if (lang::error saveErr = save_(&e)) return lang::Errorf("[%s] save cluster health error: %w", name, saveErr);
  for (auto& [index, body] : indices) {
    util::MapStr labels = ClusterLabels(k, uuid);
    labels["index_name"] = lang::Value(index);
    // Each body is needed once only, so it is moved into its event.
    event::Event ie = NewClusterEvent("index_health", labels, lang::Value(std::move(body)));
    if (lang::error saveErr = save_(&ie)) return lang::Errorf("[%s] save index health error: %w", name, saveErr);
  }
  return nullptr;
}

// Makes a single request and saves its answer whole as one "cluster_stats" event. Fetch errors are
// handled as in CollectClusterHealth, but an error from the save function is returned without the
// cluster name added.
lang::error ElasticsearchMetric::CollectClusterState(const std::string& k,
                                                     const std::shared_ptr<es::ElasticsearchMetadata>& v,
                                                     const std::string& interval) {
  LOG_TRACE("collecting custer state metrics for :", k);
  const std::string& name = v->Config->Name;
  auto client = es::GetClient(k);
  auto [ctx, cancel] = lang::WithTimeout(lang::Background(), IntervalOf(interval));
  // In agent mode the request names an endpoint explicitly; otherwise the client is not given one.
  auto stats = cfg_.AgentMode ? client->GetClusterStatsSpecEndpoint(ctx, "", v->Config->GetAnyEndpoint())
                              : client->GetClusterStats(ctx, "");
  lang::error err = stats.err;
  if (!err && !stats.value) err = lang::NewError("empty cluster stats");
  if (err) {
    bool timedOut = TimedOut(ctx, err);
    cancel();
    if (timedOut) return lang::Errorf("[%s] get cluster stats context deadline exceeded after %s: %w", name, interval, err);
    return lang::Errorf("[%s] get cluster stats error: %w", name, err);
  }
  cancel();
  event::Event e = NewClusterEvent("cluster_stats", ClusterLabels(k, ClusterUUID(*v)), lang::FromRecord(*stats.value));
  return save_(&e);
}

// Combines two answers: shard rows are summarised per node first, then each node in the statistics
// is joined with its summary by identifier. A summary whose node is missing from the statistics is
// not saved.
void ElasticsearchMetric::collectNodeStatsTask(const std::string& k,
                                               const std::shared_ptr<es::ElasticsearchMetadata>& v) {
  const std::string& name = v->Config->Name;
  auto client = es::GetClient(k);
  std::vector<es::CatShardResponse> rows = ShardRows(*client, name);
  std::map<std::string, util::MapStr> summaries = buildShardSummaries(rows);
  // Both limits are exclusive, so exactly 50 nodes or 5000 rows give no warning. Only nodes
  // holding an assigned shard are counted here. Collection goes on either way.
  if (summaries.size() > 50 || rows.size() > 5000) SizeWarning(name);
  std::string host = v->GetActiveHost();
  // The empty name is tested first, so the host lookups are not made for it. No event is saved
  // when the host is unusable.
  if (host.empty() || es::IsHostDead(host) || !es::IsHostAvailable(host)) {
    LOG_DEBUGF("host [%v] is not available, skip metrics collecting", host);
    return;
  }
  auto stats = client->GetNodesStats("", host, "");
  if (!stats || stats->ErrorObject) {
    LOG_ERRORF("error on get node stats: %v %v", host,
               stats ? stats->ErrorObject : lang::NewError("empty node stats"));
    return;
  }
  std::string uuid = ClusterUUID(*v);
  for (const auto& [nodeID, body] : stats->Nodes) {
    auto it = summaries.find(nodeID);
    // A node without assigned shards gets null as its shard information. The returned error is not
    // used, so one unusable node does not stop the rest.
    SaveNodeStats(k, uuid, nodeID, body, it == summaries.end() ? lang::Value() : it->second.ToValue());
  }
}

lang::error ElasticsearchMetric::SaveNodeStats(const std::string& clusterID, const std::string& clusterUUID,
                                               const std::string& nodeID, const lang::Value& stats,
                                               const lang::Value& shardInfo) {
  // Has to come before the conversion below, whose result is dereferenced without another check.
  if (!stats.IsMapLike()) {
    LOG_ERRORF("invalid node stats for [%v] [%v]", clusterID, nodeID);
    return lang::NewError("invalid node stats");
  }
  util::MapStr m = *util::ToMapStr(stats);
  m.Delete("adaptive_selection");
  m.Delete("ingest");
  m.Delete("indices.segments.max_unsafe_auto_id_timestamp");
  m["shard_info"] = shardInfo;
  util::MapStr labels = ClusterLabels(clusterID, clusterUUID);
  labels["node_id"] = lang::Value(nodeID);
  for (const char* key : {"name", "ip", "transport_address"}) {
    const lang::Value* found = m.Find(key);
    // Only `name` is renamed, to `node_name`. A field missing from the statistics gives a null
    // label, so node events carry the same label keys throughout.
    labels[std::string(key) == "name" ? "node_name" : key] = found ? *found : lang::Value();
  }
  event::Event e = NewClusterEvent("node_stats", labels, m.ToValue());
  return save_(&e);
}

// Fetches shard rows, statistics and the index catalogue, and joins them by index name. Only
// missing statistics end the run; the other two merely leave their part of the events unfilled.
void ElasticsearchMetric::collectIndexStatsTask(const std::string& k,
                                                const std::shared_ptr<es::ElasticsearchMetadata>& v) {
  const std::string& name = v->Config->Name;
  auto client = es::GetClient(k);
  std::vector<es::CatShardResponse> rows = ShardRows(*client, name);
  // May be null when no health has been loaded; the node count is then skipped and only the number
  // of rows can trigger the warning.
  auto health = v->Health.load();
  if ((health && health->NumberOfNodes > 50) || rows.size() > 5000) SizeWarning(name);
  auto stats = client->GetStats();
  if (stats.err || !stats.value) {
    LOG_ERROR(name, " get indices stats error: ", stats.err ? stats.err : lang::NewError("empty index stats"));
    return;
  }
  std::shared_ptr<std::map<std::string, es::IndexInfo>> catalogue;
  std::map<std::string, std::vector<es::CatShardResponse>> byIndex;
  // If the cluster became unavailable since the task started, neither catalogue nor rows are
  // attached, but the statistics already fetched are still saved.
  if (v->IsAvailable()) {
    auto indices = client->GetIndices("");
    if (indices.err) {
      LOG_ERROR(name, " get indices info error: ", indices.err);
    } else {
      catalogue = indices.value;
    }
    for (const auto& row : rows) byIndex[row.Index].push_back(row);
  }
  std::string uuid = ClusterUUID(*v);
  const es::Stats& s = *stats.value;
  // Passing "_all" as both UUID and name is what SaveIndexStats recognises as the total; index and
  // shard information are null for it.
  if (cfg_.AllIndexStats) {
    SaveIndexStats(k, uuid, "_all", "_all", lang::FromRecord(s.All.Primaries), lang::FromRecord(s.All.Total),
                   lang::Value(), lang::Value());
  }
  if (cfg_.IndexStats) {
    for (const auto& [index, info] : s.Indices) {
      // Stays default-constructed when the catalogue is absent or does not list the index, so the
      // event gets a converted record here and not null.
      es::IndexInfo record;
      if (catalogue) {
        auto it = catalogue->find(index);
        if (it != catalogue->end()) record = it->second;
      }
      auto rowsOf = byIndex.find(index);
      SaveIndexStats(k, uuid, info.Uuid, index, lang::FromRecord(info.Primaries), lang::FromRecord(info.Total),
                     lang::FromRecord(record), rowsOf == byIndex.end() ? lang::Value() : RowsValue(rowsOf->second));
    }
  }
}

lang::error ElasticsearchMetric::SaveIndexStats(const std::string& clusterID, const std::string& clusterUUID,
                                                const std::string& indexUUID, const std::string& indexName,
                                                const lang::Value& primaries, const lang::Value& total,
                                                const lang::Value& indexInfo, const lang::Value& shardInfo) {
  // Both values must match, so an index merely named "_all" would not be taken for the total.
  // Other indices get the cluster in their identifier: cluster "i1" and index "a" give "i1:a".
  bool all = indexName == "_all" && indexUUID == "_all";
  util::MapStr labels = ClusterLabels(clusterID, clusterUUID);
  labels["index_id"] = lang::Value(all ? std::string("_all") : clusterID + ":" + indexName);
  labels["index_uuid"] = lang::Value(indexUUID);
  labels["index_name"] = lang::Value(indexName);
  util::MapStr data;
  // This one switch governs all four keys, `total` included. With it off, the event is still saved
  // with its labels and an empty data map.
  if (cfg_.IndexPrimaryStats) {
    data["primaries"] = primaries;
    data["total"] = total;
    data["index_info"] = indexInfo;
    data["shard_info"] = shardInfo;
  }
  event::Event e = NewClusterEvent("index_stats", labels, data.ToValue());
  return save_(&e);
}

// Builds the collector through make_shared, which its scheduled tasks rely on to find it again. No
// task is registered here; that takes Collect or InitialCollectTask.
std::shared_ptr<ElasticsearchMetric> New(const cfgtree::ConfigPtr& cfg, SaveFunc save) {
  Config c;
  if (cfg) {
    // Thrown before the collector is built, so unreadable settings never lead to a partly
    // configured one.
    if (lang::error err = core::config::FromConfig(cfg).Unpack(&c)) throw lang::Panic(err);
  }
  return std::make_shared<ElasticsearchMetric>(std::move(c), std::move(save));
}

}  // namespace framework::modules::metrics::elastic
