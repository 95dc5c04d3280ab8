/*
 * Turns the metrics section into collectors, runs the instance and host ones as interval tasks and
 * starts the Elasticsearch collector. Setup reads the section, Start builds and applies it, and
 * each later change of the section is built and applied the same way. mu_ guards the
 * configuration, the task ids and the cluster collector, while routingMu_ guards only the routing
 * snapshot used to stamp the cluster collector's events. Changes of cluster metadata arrive
 * through the callback that Setup registers and add or remove that cluster's tasks.
 */
#include "framework/modules/metrics/metrics_module.h"

#include <functional>

#include "framework/core/config/watcher.h"
#include "framework/core/elastic/registry.h"
#include "framework/core/env/env.h"
#include "framework/core/event/save.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/task/task.h"
#include "framework/core/util/network.h"
#include "framework/core/util/object_diff.h"
#include "framework/core/util/uuid.h"
#include "framework/lib/cfgtree/config_traits.h"
#include "framework/modules/metrics/elastic/elastic_metric.h"
#include "framework/modules/metrics/host/cpu/cpu.h"
#include "framework/modules/metrics/host/disk/disk.h"
#include "framework/modules/metrics/host/memory/memory.h"
#include "framework/modules/metrics/host/network/network.h"
#include "framework/modules/metrics/host/overall/overall.h"
#include "framework/modules/metrics/instance/instance.h"

namespace framework::modules::metrics {

namespace env = framework::core::env;
namespace global = framework::core::global;
namespace task = framework::core::task;
namespace util = framework::core::util;

DESCRIBE_RECORD(MetricConfig, NO_BASES,
  (Enabled,       R"(config:"enabled")"),
  (Queue,         R"(config:"queue")"),
  (LoggingQueue,  R"(config:"logging_queue")"),
  (EventQueue,    R"(config:"event_queue")"),
  (Instance,      R"(config:"instance")"),
  (Network,       R"(config:"network")"),
  (Disk,          R"(config:"disk")"),
  (CPU,           R"(config:"cpu")"),
  (Memory,        R"(config:"memory")"),
  (Overall,       R"(config:"overall")"),
  (Elasticsearch, R"(config:"elasticsearch")"),
  (Tags,          R"(config:"tags")"),
  (Labels,        R"(config:"labels")"));

// What one load of the section runs: the instance and host tasks to
// register, and the cluster collector.
struct MetricsModule::Collectors {
  struct Task {
    std::string description;
    std::string logLine;
    std::function<void()> run;
  };
  std::vector<Task> tasks;
  // Null when the section has no elasticsearch part.
  std::shared_ptr<elastic::ElasticsearchMetric> es;
};

namespace {

// Every collector is shared with its task, which outlives a reload's
// removal while a run is under way.
template <class M>
std::function<void()> Runner(std::shared_ptr<M> m) {
  return [m] { m->Collect(); };
}

}  // namespace

std::shared_ptr<event::AgentMeta> MetricsModule::buildAgentMeta(const MetricConfig& cfg) const {
  auto agent = std::make_shared<event::AgentMeta>();
  agent->DefaultMetricQueueName = cfg.Queue.empty() ? "metrics" : cfg.Queue;
  agent->LoggingQueueName = cfg.LoggingQueue.empty() ? "logging" : cfg.LoggingQueue;
  // Without a system config the id stays unset and the pattern empty; the rest of the agent data
  // is still filled in.
  auto sys = global::Env()->GetSystemConfig();
  std::string pattern;
  if (sys) {
    agent->AgentID = sys->NodeConfig.ID;
    pattern = sys->NodeConfig.MajorIpPattern;
    agent->Labels = sys->NodeConfig.Labels;
  }
  agent->Hostname = util::GetHostName();
  // A failed choice of network device is only logged. The agent data then goes out without a major
  // ip instead of stopping the whole load.
  try {
    if (auto dev = util::GetPublishNetworkDeviceInfo(pattern)) agent->MajorIP = dev->IP;
  } catch (const lang::Panic& p) {
    LOG_WARN("cannot choose the major ip: ", p.Text());
  }
  agent->IP = util::GetLocalIPs();
  agent->Tags = cfg.Tags;
  // Runs after the node's labels were copied, so the section's value wins when both set the same
  // key.
  for (const auto& [k, v] : cfg.Labels) agent->Labels[k] = v;
  return agent;
}

// Makes the collectors without registering a task or changing a member, so a Panic from a bad
// sub-section leaves the running set as it was.
std::shared_ptr<MetricsModule::Collectors> MetricsModule::build(const MetricConfig& cfg) {
  auto made = std::make_shared<Collectors>();
  if (cfg.Instance) {
    std::shared_ptr<instance::Metric> m = instance::New(cfg.Instance);
    // Only the instance and overall collectors are asked for Enabled here. Network, disk, cpu and
    // memory get a task whenever their sub-section is present.
    if (m->Enabled()) made->tasks.push_back({"fetch instance metrics", "collecting instance metrics", Runner(m)});
  }
  if (cfg.Network) {
    std::shared_ptr<host::network::Metric> m = host::network::New(cfg.Network);
    made->tasks.push_back({"fetch network metrics", "collecting network metrics", Runner(m)});
  }
  if (cfg.Disk) {
    std::shared_ptr<host::disk::Metric> m = host::disk::New(cfg.Disk);
    made->tasks.push_back({"fetch disk metrics", "collecting disk metrics", Runner(m)});
  }
  if (cfg.CPU) {
    std::shared_ptr<host::cpu::Metric> m = host::cpu::New(cfg.CPU);
    made->tasks.push_back({"fetch cpu metrics", "collecting cpu metrics", Runner(m)});
  }
  if (cfg.Memory) {
    std::shared_ptr<host::memory::Metric> m = host::memory::New(cfg.Memory);
    made->tasks.push_back({"fetch memory metrics", "collecting memory metrics", Runner(m)});
  }
  if (cfg.Overall) {
    std::shared_ptr<host::overall::Metric> m = host::overall::New(cfg.Overall);
    if (m->Enabled()) {
      made->tasks.push_back(
          {"fetch overall utilization metrics", "collecting overall utilization metrics", Runner(m)});
    }
  }
  if (cfg.Elasticsearch) {
    // Events of this collector pass through onSaveEvent, which sets their queue and agent first.
    // The callback holds a bare this, so the module must outlive the collector.
    made->es = elastic::New(cfg.Elasticsearch, [this](event::Event* e) { return onSaveEvent(e); });
  }
  return made;
}

// The caller must hold mu_. The old tasks are removed before the new ones are registered, so the
// two sets are not scheduled side by side.
void MetricsModule::apply(const MetricConfig& cfg, const std::shared_ptr<Collectors>& made) {
  for (const std::string& id : taskIDs_) {
    task::StopTask(id);
    task::DeleteTask(id);
  }
  // The cluster collector's tasks are not in taskIDs_, so they must be removed through the
  // collector before the pointer is dropped.
  if (esMetric_) esMetric_->RemoveAllCollectTasks();
  taskIDs_.clear();
  esMetric_.reset();
  cfg_ = cfg;

  // The new routing is filled in completely before it is published. An event being saved meanwhile
  // keeps the old object, so its queue map and agent belong to the same load.
  auto routing = std::make_shared<Routing>();
  routing->eventQueue = cfg.EventQueue;
  routing->agent = buildAgentMeta(cfg);
  event::RegisterMeta(routing->agent);
  {
    std::lock_guard lock(routingMu_);
    // Published before the new cluster collector starts, so its first events already carry this
    // load's queues and agent.
    routing_ = routing;
  }

  for (const Collectors::Task& t : made->tasks) {
    task::ScheduleTask st;
    st.ID = util::GetUUID();
    st.Description = t.description;
    st.Type = "interval";
    st.Interval = "10s";
    // The line and the function are captured by value, because the task goes on running after
    // `made` is gone.
    st.Task = [line = t.logLine, run = t.run](const lang::Context&) {
      LOG_DEBUG(line);
      run();
    };
    // Keeps the id that registration returns, which the next apply needs to stop and delete the
    // task.
    taskIDs_.push_back(task::RegisterScheduleTask(st));
  }
  esMetric_ = made->es;
  if (esMetric_ && esMetric_->config().Enabled) esMetric_->Collect();
}

void MetricsModule::loadConfig(const MetricConfig& cfg) {
  std::lock_guard lock(mu_);
  // build finishes before apply starts, so a Panic passes to the caller with no task touched.
  apply(cfg, build(cfg));
}

void MetricsModule::Setup() {
  MetricConfig cfg;
  auto found = env::ParseConfig("metrics", &cfg);
  std::lock_guard lock(mu_);
  // The parse succeeded but reported no section, so the module is switched off whatever default
  // the struct has.
  if (found && !*found) {
    cfg.Enabled = false;
    cfg_ = cfg;
    enabled_ = false;
    return;
  }
  if (!found) {
    // A missing section is not an error; any other parse failure is.
    if (!env::GetLoadedConfig() || !env::GetLoadedConfig().HasField("metrics")) {
      cfg_ = MetricConfig{};
      cfg_.Enabled = false;
      enabled_ = false;
      return;
    }
    throw lang::Panic(found.error());
  }
  cfg_ = cfg;
  enabled_ = cfg.Enabled;
  // Registered even when the section is disabled. Until Start has applied a config esMetric_ is
  // null, and the handler then changes no tasks.
  es::RegisterMetadataChangeEvent([this](const std::shared_ptr<es::ElasticsearchMetadata>& current,
                                         const std::shared_ptr<es::ElasticsearchMetadata>& old,
                                         const es::EventAction& action) { onMetadataChange(current, old, action); });
}

lang::error MetricsModule::Start() {
  MetricConfig cfg;
  {
    // The config is copied in a short scope because loadConfig takes mu_ itself.
    std::lock_guard lock(mu_);
    if (!enabled_) return nullptr;
    cfg = cfg_;
  }
  loadConfig(cfg);
  // Subscribed only after the first load went through. A module that is disabled at start returns
  // earlier, so a later change of the section does not start it.
  config::NotifyOnConfigSectionChange(
      "metrics", [this](const config::Config& o, const config::Config& n) { onConfigChange(o, n); });
  return nullptr;
}

void MetricsModule::onConfigChange(const config::Config&, const config::Config& new_cfg) {
  // When the section is removed the running tasks stay as they are.
  if (!new_cfg) return;
  MetricConfig cfg;
  // A reload sets no default for `enabled`, and does not consult it.
  cfg.Enabled = false;
  if (lang::error err = new_cfg.Unpack(&cfg)) {
    LOG_ERROR(err);
    return;
  }
  // Held from build to apply, so two reloads cannot mix their steps.
  std::lock_guard lock(mu_);
  std::shared_ptr<Collectors> made;
  // Every collector is built before anything running is touched, so a
  // sub-section that does not unpack leaves the old tasks in place.
  try {
    made = build(cfg);
  } catch (const lang::Panic& p) {
    LOG_ERROR("metrics config not applied, the previous tasks keep running: ", p.Text());
    return;
  }
  apply(cfg, made);
}

lang::error MetricsModule::onSaveEvent(event::Event* e) {
  std::shared_ptr<const Routing> routing;
  {
    // Only the pointer is copied under the lock, and the save runs without it. This is a separate
    // mutex from mu_, so an event saved while apply holds mu_ does not wait for it.
    std::lock_guard lock(routingMu_);
    routing = routing_;
  }
  if (routing) {
    LOG_TRACEF("event queue name: %v, meta: %v", routing->eventQueue, e->Metadata.Name);
    auto it = routing->eventQueue.find(e->Metadata.Name);
    // An event whose name has no entry, or an empty one, keeps the queue name it came with.
    if (it != routing->eventQueue.end() && !it->second.empty()) e->QueueName = it->second;
    e->Agent = routing->agent;
  }
  return event::Save(e);
}

void MetricsModule::onMetadataChange(const std::shared_ptr<es::ElasticsearchMetadata>& current,
                                     const std::shared_ptr<es::ElasticsearchMetadata>& old,
                                     const std::string& action) {
  // "create", "update" and "delete" all have six letters, so an action of any other length is
  // dropped at once.
  if (action.size() != 6) return;
  if (action == "update" && old && current) {
    auto monitors = [](const es::ElasticsearchMetadata& m) {
      std::optional<es::MonitorConfig> mc = elastic::monitorConfigOf(*m.Config);
      return mc ? lang::FromRecord(*mc) : lang::Value();
    };
    // Compares only the monitoring settings of the two versions; a cluster without them counts as
    // an empty value.
    auto diff = util::DiffTwoObject(monitors(*old), monitors(*current));
    // A diff that fails counts as a change, so the tasks are set up again rather than left out of
    // date.
    bool same = diff && diff->empty() && old->IsAvailable() == current->IsAvailable() &&
                old->Config->Enabled == current->Config->Enabled &&
                old->Config->Monitored == current->Config->Monitored;
    if (same) return;
  }
  // An update without an old version skips the comparison above and is handled like a create.
  if (action == "create" || action == "update") {
    if (!current) {
      LOG_WARN("elastic metadata is nil");
      return;
    }
    std::lock_guard lock(mu_);
    if (esMetric_) esMetric_->InitialCollectTask(current->Config->ID, current);
  } else if (action == "delete") {
    if (!old) {
      LOG_WARN("elastic metadata is nil");
      return;
    }
    std::lock_guard lock(mu_);
    // The id comes from the old metadata, the only version a delete needs.
    if (esMetric_) esMetric_->RemoveTasksByClusterID(old->Config->ID);
  }
}

// Returns a copy, so the caller's list does not follow later reloads.
std::vector<std::string> MetricsModule::TaskIDs() const {
  std::lock_guard lock(mu_);
  return taskIDs_;
}

// May be null. The shared pointer keeps the collector alive for the caller even after a reload
// replaces it.
std::shared_ptr<elastic::ElasticsearchMetric> MetricsModule::esMetric() const {
  std::lock_guard lock(mu_);
  return esMetric_;
}

void Register() { module::RegisterSystemModule(std::make_shared<MetricsModule>()); }

}  // namespace framework::modules::metrics
