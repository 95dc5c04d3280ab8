// File: elastic_module.h
// The module "elasticsearch": connects the clusters of the section
// "elasticsearch" (and, with `remote_configs`, those stored in the system
// cluster), installs the ORM backend and the key-value store "elastic",
// creates templates and schemas, and keeps each cluster's health and each
// host's availability current through periodic tasks. Its two read-only
// API routes show what it holds:
//   API GET "/elasticsearch/metadata"   every cluster's live metadata
//   API GET "/elasticsearch/hosts"      every host's availability record
//
//   modules::elastic::Register();   // the entry point, before module::Start()
//
// Setup and Start run on the start-up thread; the periodic and one-off tasks
// on the scheduler's threads; the section watcher on the configuration
// watcher's thread. Run marks live in concurrent maps.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/core/api/router/params.h"
#include "framework/core/elastic/cluster_records.h"
#include "framework/core/elastic/config.h"
#include "framework/core/module/module.h"
#include "framework/modules/elastic/elastic_store.h"
#include "framework/modules/elastic/module_config.h"
#include "framework/modules/elastic/run_marks.h"

namespace framework::core::elastic {
class ElasticsearchMetadata;
}  // namespace framework::core::elastic

namespace framework::lib::httpserver {
class ResponseWriter;
class Request;
}  // namespace framework::lib::httpserver

namespace framework::modules::elastic {

namespace module = ::framework::core::module;
namespace httpserver = ::framework::lib::httpserver;
namespace router = ::framework::core::api::router;

// The global registry key of the system cluster's identifier.
inline constexpr const char* kSystemClusterIDKey = "global_system_elasticsearch_id";
// Key-value bucket of the known index states, by cluster identifier.
inline constexpr const char* kIndexMetadataBucket = "kv_elastic_index_metadata";
// Key-value buckets of the cached node sets and of the settings copies.
inline constexpr const char* kNodeMetadataBucket = "kv_elastic_node_metadata";
inline constexpr const char* kClusterSettingsBucket = "kv_elastic_cluster_settings";

// The ORM's index prefix where `elastic.orm.index_prefix` is not
// configured: the ORM settings' own default until the program names its
// own (before the modules are set up), so that the program's other users of
// the prefix can share one default with the ORM.
void SetDefaultIndexPrefix(std::string prefix);
std::string DefaultIndexPrefix();

class ElasticModule final : public module::Module {
 public:
  std::string Name() const override { return "elasticsearch"; }
  void Setup() override;
  // Failures arrive as lang::Panic; the error is always none.
  lang::error Start() override;
  // The tasks and the watcher stay registered, but the refreshes stop
  // touching stores and queues, which close after the modules stop.
  lang::error Stop() override {
    stopped_.store(true);
    return nullptr;
  }

  // Setup with settings given directly instead of read (tests).
  void SetupWith(ModuleConfig cfg, std::vector<core_elastic::ElasticsearchConfig> clusters);
  const ModuleConfig& Config() const { return config_; }

  // Registers and creates the module's schemas; once per process.
  void InitSchema();
  // The clusters stored in the system cluster, basic credentials resolved.
  std::vector<core_elastic::ElasticsearchConfig> loadESBasedElasticConfig();
  // Stamps `source` on each entry and registers it.
  static void initElasticInstances(std::vector<core_elastic::ElasticsearchConfig> list, const std::string& source);

  // What one periodic per-cluster refresh needs: the cluster's own switch and
  // interval, the module's interval, the overrun rule (strict or tolerant)
  // with its warnings, the run marks, the trace line (id, identifier, name,
  // enabled), the background task's name and its work for one cluster.
  struct ClusterRefresh {
    core_elastic::TaskConfig core_elastic::MetadataConfig::*check;
    const std::string& moduleInterval;
    bool strict;
    const OverrunWarnings& warnings;
    RunMarks& marks;
    const char* trace;
    const char* task;
    void (ElasticModule::*refresh)(const std::string& id);
  };
  // One tick of such a refresh: every enabled cluster whose check is on and
  // that its rule lets run gets a run mark and a background run, which drops
  // the mark when it ends.
  void refreshClusters(const ClusterRefresh& how);

  // One cluster's health check; `force` for the start-time check.
  void clusterHealthCheck(const std::string& id, bool force);
  // Writes the stored cluster's health label back and records the activity.
  void updateClusterHealthStatus(const std::string& id, const std::string& status);
  // The health task's tick (exposed for tests).
  void healthCheckTick();
  // Registers the node availability task.
  void nodeAvailabilityCheck();
  // One tick of the availability task (exposed for tests).
  void nodeAvailabilityTick();

  // Registers the state refresh task.
  void registerClusterStateRefreshTask();
  // The state task's tick (exposed for tests).
  void stateRefreshTick();
  // Takes the cluster's state when its version rose; for stored clusters
  // turns index changes into records and saves routing snapshots.
  void updateClusterState(const std::string& id, bool force);
  // The known index states rebuilt from the stored index records (JSON).
  static lang::Result<std::string> loadIndexMetadataFromES(const std::string& id);
  // Compares the state's indexes with the known ones and reports changes.
  static void saveIndexMetadata(const core_elastic::ClusterState& state, const std::string& id);
  // One snapshot event per index and per node of the routing table.
  static void saveRoutingTable(const core_elastic::ClusterState& state, const std::string& id);

  // The node refresh of every cluster.
  void refreshAllClusterMetadata();
  // Reads the cluster's nodes and, when the set changed, records them.
  void updateNodeInfo(const std::shared_ptr<core_elastic::ElasticsearchMetadata>& meta, bool force, bool discovery);
  // Marks a stored cluster's nodes unknown once; a failed push panics.
  static void setNodeUnknown(const std::string& id);
  // Saves one node record per node and the node activities.
  static lang::error saveNodeMetadata(const std::map<std::string, core_elastic::NodesInfo>& nodes,
                                      const std::string& id);
  // The alias refresh of every cluster.
  void refreshAllClusterAlias(bool force);
  // Replaces the held alias map when an alias was added or changed.
  static void updateAliases(const std::shared_ptr<core_elastic::ElasticsearchMetadata>& meta, bool force);
  // Registers the settings refresh task.
  void registerClusterSettingsRefreshTask();
  // The settings task's tick (exposed for tests).
  void settingsRefreshTick();
  // Compares the cluster's settings with the last copy and reports changes.
  void updateClusterSettings(const std::string& id);
  // The refresh runs of the three ticks.
  void refreshClusterHealth(const std::string& id) { clusterHealthCheck(id, false); }
  void refreshClusterState(const std::string& id) { updateClusterState(id, false); }
  // The settings of the cluster's latest activity (JSON), absent without one.
  static lang::Result<std::optional<std::string>> loadClusterSettingsFromES(const std::string& id);

  std::shared_ptr<ElasticStore> storeHandler;
  RunMarks settingsMap, stateMap, healthMap;
  RunMarks availabilityMap;  // host address to its running test

 private:
  std::atomic<bool> stopped_{false};
  ModuleConfig config_;
  std::vector<core_elastic::ElasticsearchConfig> fileClusters_;
};

// The route handlers (exposed for tests).
void GetMetadata(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps);
void GetHosts(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps);

// Registers the module as a system module and its routes.
void Register();

namespace internal {
// A periodic task of the scheduler: described, interval, generated id.
void RegisterInterval(const std::string& description, const std::string& interval,
                      std::function<void(const lang::Context&)> fn);
// Forgets that the start-time templates and schemas were created (tests).
void ResetOnceFlagsForTest();
}  // namespace internal

}  // namespace framework::modules::elastic
