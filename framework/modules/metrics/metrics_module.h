// File: metrics_module.h
// The system module "metrics": turns the process into a metric agent. It
// reads the section `metrics`, publishes the agent metadata every metric
// event carries, and schedules one interval task ("10s") per configured
// collector: instance, network, disk, cpu, memory, overall, and the
// per-cluster tasks of the search-engine cluster collector, whose events it
// routes by `event_queue`. A change of the section re-creates every task; a
// change of a cluster's metadata re-creates that cluster's tasks.
//
//   metrics::Register();   // the entry point's module registration
//
// Setup and Start run on the start-up thread, reloads on the configuration
// watcher's thread, metadata callbacks on the thread that set the metadata,
// collectors on the task scheduler's threads. One module mutex serialises
// reloads and metadata callbacks; the routing that saves read is published
// as one immutable value under a lock of its own.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/core/config/config.h"
#include "framework/core/event/event.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/module/module.h"
#include "framework/lib/cfgtree/config.h"

namespace framework::core::elastic {
class ElasticsearchMetadata;
}  // namespace framework::core::elastic

namespace framework::modules::metrics::elastic {
class ElasticsearchMetric;
}  // namespace framework::modules::metrics::elastic

namespace framework::modules::metrics {

namespace cfgtree = framework::lib::cfgtree;
namespace config = framework::core::config;
namespace es = framework::core::elastic;
namespace event = framework::core::event;
namespace lang = framework::core::lang;
namespace module = framework::core::module;

// The section `metrics`; the collector sub-trees stay unparsed (null when absent).
struct MetricConfig {
  bool Enabled = true;
  std::string Queue;
  std::string LoggingQueue;
  std::map<std::string, std::string> EventQueue;
  cfgtree::ConfigPtr Instance;
  cfgtree::ConfigPtr Network;
  cfgtree::ConfigPtr Disk;
  cfgtree::ConfigPtr CPU;
  cfgtree::ConfigPtr Memory;
  cfgtree::ConfigPtr Overall;
  cfgtree::ConfigPtr Elasticsearch;
  std::vector<std::string> Tags;
  std::map<std::string, std::string> Labels;
};
DECLARE_RECORD(MetricConfig);

class MetricsModule final : public module::Module {
 public:
  MetricsModule() = default;
  MetricsModule(const MetricsModule&) = delete;
  MetricsModule& operator=(const MetricsModule&) = delete;

  std::string Name() const override { return "metrics"; }
  // Reads the section (absent: disabled; unparsable: lang::Panic) and, when
  // present, follows cluster metadata changes.
  void Setup() override;
  // When enabled: loadConfig and follow changes of the section.
  lang::error Start() override;
  // Leaves tasks and callbacks to end with the process.
  lang::error Stop() override { return nullptr; }

  // Publishes the agent metadata and registers the collectors' tasks.
  // Throws lang::Panic when a collector's sub-tree does not unpack.
  void loadConfig(const MetricConfig& cfg);
  // The agent metadata of `cfg` and this node.
  std::shared_ptr<event::AgentMeta> buildAgentMeta(const MetricConfig& cfg) const;
  // The save function of the cluster collector: routes by `event_queue`,
  // attaches the agent metadata and saves through the event store.
  lang::error onSaveEvent(event::Event* e);
  // The section-change callback: with a section that unpacks and whose
  // collectors all build, replaces every task; otherwise logs and keeps them.
  void onConfigChange(const config::Config& old_cfg, const config::Config& new_cfg);
  // The cluster-metadata change callback.
  void onMetadataChange(const std::shared_ptr<es::ElasticsearchMetadata>& current,
                        const std::shared_ptr<es::ElasticsearchMetadata>& old, const std::string& action);

  bool enabled() const { return enabled_; }
  // The identifiers of the instance and host tasks, in registration order.
  std::vector<std::string> TaskIDs() const;
  // The cluster collector, null when none.
  std::shared_ptr<elastic::ElasticsearchMetric> esMetric() const;

 private:
  struct Routing {
    std::map<std::string, std::string> eventQueue;
    std::shared_ptr<event::AgentMeta> agent;
  };
  struct Collectors;
  // Builds every collector of `cfg`; throws lang::Panic on the first failure.
  std::shared_ptr<Collectors> build(const MetricConfig& cfg);
  // Replaces the running state with what `build` made.
  void apply(const MetricConfig& cfg, const std::shared_ptr<Collectors>& made);

  mutable std::mutex mu_;
  MetricConfig cfg_;
  bool enabled_ = false;
  std::vector<std::string> taskIDs_;
  std::shared_ptr<elastic::ElasticsearchMetric> esMetric_;
  // Guards only the routing pointer, which saves copy on task threads.
  mutable std::mutex routingMu_;
  std::shared_ptr<const Routing> routing_;
};

// Registers the module as a system module.
void Register();

}  // namespace framework::modules::metrics
