/*
 * Drives a metrics module through Setup, Start, section reloads and cluster-metadata callbacks,
 * and checks the tasks, agent metadata and queue pushes that result. Load has to run before Setup,
 * because Setup reads the section from the process configuration that Load installs. The task
 * registry is process-wide, so the fixture clears it around each test. The push log and the
 * key-value store are set up once and shared by the whole suite.
 */
#include "framework/modules/metrics/metrics_module.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "framework/core/config/system_config.h"
#include "framework/core/elastic/registry.h"
#include "framework/modules/metrics/elastic/elastic_metric.h"
#include "framework/core/env/env.h"
#include "framework/core/event/save.h"
#include "framework/core/global/global.h"
#include "framework/core/kv/kv.h"
#include "framework/core/locker/memory_store_test_support.h"
#include "framework/core/queue/backend.h"
#include "framework/core/queue/queue_config.h"
#include "framework/core/task/task.h"

namespace framework::modules::metrics {
namespace {

namespace env = framework::core::env;
namespace queue = framework::core::queue;
namespace task = framework::core::task;

// Keeps every push as "<queue name> <bytes>".
class PushLog final : public queue::QueueAPI {
 public:
  std::string Name() override { return "memory"; }
  lang::error Init(const std::string&) override { return nullptr; }
  // The queue layer hands over an id, so the name is looked up for the log; an id without a
  // configuration is logged as it is. An event saved to queue "ch" gives an entry that starts with
  // "ch ".
  lang::error Push(const std::string& id, std::string_view data) override {
    std::lock_guard lock(mu_);
    queue::QueueConfigPtr cfg = queue::GetConfigByUUID(id);
    pushes_.push_back((cfg ? cfg->Name : id) + " " + std::string(data));
    return nullptr;
  }
  std::vector<std::string> GetQueues() override { return {}; }
  uint64_t GetStorageSize(const std::string&) override { return 0; }
  lang::error Destroy(const std::string&) override { return nullptr; }
  lang::error Close() override { return nullptr; }
  // Gives a copy taken under the lock, so a caller can read it while other threads go on pushing.
  std::vector<std::string> Pushes() {
    std::lock_guard lock(mu_);
    return pushes_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> pushes_;
};

// The text becomes the root of the tree. Load therefore needs the `metrics:` key in its text,
// while the reload tests pass the content of the section alone.
config::Config Tree(const std::string& yaml) {
  auto c = config::NewConfigWithYAML(yaml, "ruvo.yml");
  EXPECT_TRUE(c) << c.error().Error();
  return *c;
}

// A task that is no longer registered yields "<gone>", so a list comparison shows the gap instead
// of dereferencing null.
std::string TaskDescription(const std::string& id) {
  auto t = task::GetTask(id);
  return t ? t->Description : "<gone>";
}

class MetricsModuleTest : public ::testing::Test {
 protected:
  // Saves push through the default queue handler, so it has to be registered before the first test
  // runs.
  static void SetUpTestSuite() {
    core::kv::Register("memory", std::make_shared<core::locker::testing::MemoryStore>());
    queue::RegisterDefaultHandler(pushes());
  }
  // The queue layer and the tests share this one instance. Entries pile up across tests, so a test
  // should look at the latest entry and not at the total.
  static std::shared_ptr<PushLog> pushes() {
    static auto log = std::make_shared<PushLog>();
    return log;
  }
  // Stopping the module leaves its tasks registered, so without these two resets one test would
  // see the tasks of another.
  void SetUp() override { task::internal::ResetForTesting(); }
  void TearDown() override { task::internal::ResetForTesting(); }

  // Loads `yaml` as the process's configuration, with node labels.
  void Load(const std::string& yaml) {
    config::SystemConfig sys = env::GetDefaultSystemConfig();
    sys.NodeConfig.ID = "node-1";
    sys.NodeConfig.Labels = {{"zone", "a"}, {"rack", "r1"}};
    // The same node settings go to both the loaded configuration and the global environment; the
    // agent checks below expect "node-1" and these labels.
    env::internal::SetLoadedConfig(Tree(yaml), sys);
    core::global::Env()->SetSystemConfig(std::make_shared<config::SystemConfig>(sys));
  }
  std::vector<std::string> Descriptions(const MetricsModule& m) {
    std::vector<std::string> out;
    for (const std::string& id : m.TaskIDs()) out.push_back(TaskDescription(id));
    return out;
  }
};

TEST_F(MetricsModuleTest, NoSectionNoModule) {
  Load("other: 1\n");
  MetricsModule m;
  m.Setup();
  EXPECT_FALSE(m.enabled());
  // An error converts to true when it holds a failure, so EXPECT_FALSE on a call means that it
  // succeeded.
  EXPECT_FALSE(m.Start());
  EXPECT_TRUE(m.TaskIDs().empty());
}

TEST_F(MetricsModuleTest, OnlyEnabledRegistersTheAgentAndNoTask) {
  Load("metrics:\n  enabled: true\n");
  MetricsModule m;
  m.Setup();
  ASSERT_TRUE(m.enabled());
  // The default MetricConfig has empty queue names, so the "metrics" and "logging" expected below
  // are the fallbacks for an empty value.
  m.loadConfig(MetricConfig{});
  EXPECT_TRUE(m.TaskIDs().empty());
  auto agent = core::event::GetMeta();
  EXPECT_EQ(agent->DefaultMetricQueueName, "metrics");
  EXPECT_EQ(agent->LoggingQueueName, "logging");
}

TEST_F(MetricsModuleTest, TasksFollowTheSubSections) {
  Load(
      "metrics:\n"
      "  instance: {enabled: false}\n"
      "  overall: {enabled: false}\n"
      "  cpu: {enabled: false}\n"
      "  memory: {metrics: [memory]}\n"
      "  network: {summary: true}\n"
      "  disk: {metrics: [usage]}\n");
  MetricsModule m;
  m.Setup();
  ASSERT_FALSE(m.Start());
  // The order is the module's own, not that of the YAML, where cpu and memory come before network.
  // `enabled: false` removes the instance and overall tasks, but the cpu task is registered all
  // the same.
  EXPECT_EQ(Descriptions(m), (std::vector<std::string>{"fetch network metrics", "fetch disk metrics",
                                                       "fetch cpu metrics", "fetch memory metrics"}));
  for (const std::string& id : m.TaskIDs()) EXPECT_EQ(task::GetTask(id)->Interval, "10s");
}

TEST_F(MetricsModuleTest, MetricsLabelsReplaceNodeLabels) {
  Load("metrics:\n  queue: mq\n  tags: [t1]\n  labels: {zone: b, env: prod}\n");
  MetricsModule m;
  m.Setup();
  MetricConfig cfg;
  cfg.Queue = "mq";
  cfg.Tags = {"t1"};
  cfg.Labels = {{"zone", "b"}, {"env", "prod"}};
  auto agent = m.buildAgentMeta(cfg);
  EXPECT_EQ(agent->DefaultMetricQueueName, "mq");
  EXPECT_EQ(agent->AgentID, "node-1");
  EXPECT_EQ(agent->Tags, std::vector<std::string>{"t1"});
  // The two label sets are merged and the section wins on a shared key: zone goes from a to b,
  // rack stays from the node, and env is added.
  std::map<std::string, std::string> want = {{"zone", "b"}, {"rack", "r1"}, {"env", "prod"}};
  EXPECT_EQ(agent->Labels, want);
}

TEST_F(MetricsModuleTest, EventQueueRoutesClusterEvents) {
  Load("metrics:\n  event_queue: {cluster_health: ch, node_stats: \"\"}\n");
  MetricsModule m;
  m.Setup();
  ASSERT_FALSE(m.Start());
  struct {
    const char* name;
    // Three cases: a mapped name goes to its queue, a name mapped to an empty string falls back to
    // the default queue, and so does a name with no mapping.
    const char* queue;
  } cases[] = {{"cluster_health", "ch"}, {"node_stats", "metrics"}, {"index_stats", "metrics"}};
  for (const auto& c : cases) {
    core::event::Event e;
    e.Metadata.Category = "elasticsearch";
    e.Metadata.Name = c.name;
    ASSERT_FALSE(m.onSaveEvent(&e)) << c.name;
    EXPECT_EQ(e.QueueName, c.queue) << c.name;
    ASSERT_TRUE(e.Agent) << c.name;
    EXPECT_EQ(e.Agent->AgentID, "node-1") << c.name;
    // The trailing space is part of the comparison, so "ch " cannot match a longer queue name that
    // merely starts with "ch".
    EXPECT_EQ(pushes()->Pushes().back().substr(0, std::string(c.queue).size() + 1), std::string(c.queue) + " ")
        << c.name;
  }
}

TEST_F(MetricsModuleTest, ReloadReplacesTasksAndKeepsThemOnAFailure) {
  Load("metrics:\n  cpu: {}\n  memory: {}\n");
  MetricsModule m;
  m.Setup();
  ASSERT_FALSE(m.Start());
  std::vector<std::string> first = m.TaskIDs();
  ASSERT_EQ(first.size(), 2u);

  m.onConfigChange(config::Config(), Tree("cpu: {}\ndisk: {}\n"));
  std::vector<std::string> second = m.TaskIDs();
  EXPECT_EQ(Descriptions(m), (std::vector<std::string>{"fetch disk metrics", "fetch cpu metrics"}));
  // Even the first cpu task is gone although cpu is in both sections: a reload registers new tasks
  // under new ids.
  for (const std::string& id : first) EXPECT_FALSE(task::GetTask(id)) << id;

  // A collector sub-section that does not unpack: logged, the tasks stay.
  m.onConfigChange(config::Config(), Tree("cpu: {enabled: [1]}\nnetwork: {}\n"));
  // The valid network sub-section must not take effect either. Collectors are all built before
  // anything is replaced, so one failure keeps the whole old set.
  EXPECT_EQ(m.TaskIDs(), second);
  for (const std::string& id : second) EXPECT_TRUE(task::GetTask(id)) << id;
  // A section that does not unpack at all: the same.
  m.onConfigChange(config::Config(), Tree("enabled: {a: 1}\ncpu: {}\n"));
  EXPECT_EQ(m.TaskIDs(), second);
  // A missing section changes nothing.
  m.onConfigChange(config::Config(), config::Config());
  EXPECT_EQ(m.TaskIDs(), second);
}

// Two calls with the same id and a different `available` stand for one cluster whose availability
// changed.
std::shared_ptr<es::ElasticsearchMetadata> Meta(const std::string& id, bool available, bool monitored = true) {
  auto cfg = std::make_shared<es::ElasticsearchConfig>();
  cfg->ID = id, cfg->Name = id, cfg->Enabled = true, cfg->Monitored = monitored;
  cfg->Endpoint = "http://127.0.0.1:1";
  auto meta = std::make_shared<es::ElasticsearchMetadata>(cfg);
  meta->Init(available);
  return meta;
}

TEST_F(MetricsModuleTest, MetadataChangesRecreateOnlyOnARealChange) {
  Load("metrics:\n  elasticsearch: {enabled: true}\n");
  MetricsModule m;
  m.Setup();
  ASSERT_FALSE(m.Start());
  ASSERT_TRUE(m.esMetric());
  m.onMetadataChange(Meta("c", true), nullptr, "create");
  ASSERT_EQ(m.esMetric()->TaskIDs().size(), 4u);

  // Take one task away so that a re-creation shows.
  m.esMetric()->RemoveTask("collect-node_stats_c");
  // Same availability on both sides, so nothing is re-created and the removed task stays away; the
  // next call goes from available to unavailable and brings it back.
  m.onMetadataChange(Meta("c", true), Meta("c", true), "update");
  EXPECT_FALSE(task::GetTask("collect-node_stats_c"));
  m.onMetadataChange(Meta("c", false), Meta("c", true), "update");
  EXPECT_TRUE(task::GetTask("collect-node_stats_c"));

  // A deletion has no current metadata, so the cluster is identified by the old one.
  m.onMetadataChange(nullptr, Meta("c", true), "delete");
  EXPECT_TRUE(m.esMetric()->TaskIDs().empty());
  m.onMetadataChange(Meta("c", true), nullptr, "unknown");
  // Action names are matched by exact case, so "CREATE" is ignored just like "unknown".
  m.onMetadataChange(Meta("c", true), nullptr, "CREATE");
  EXPECT_TRUE(m.esMetric()->TaskIDs().empty());

  // A reload without `elasticsearch` drops the cluster tasks for good.
  m.onMetadataChange(Meta("c", true), nullptr, "create");
  m.onConfigChange(config::Config(), Tree("cpu: {}\n"));
  EXPECT_FALSE(m.esMetric());
  EXPECT_FALSE(task::GetTask("collect-cluster_health_c"));
  m.onMetadataChange(Meta("c", true), nullptr, "create");
  EXPECT_FALSE(task::GetTask("collect-cluster_health_c"));
}

TEST_F(MetricsModuleTest, ReloadsMetadataChangesAndSavesMayOverlap) {
  Load("metrics:\n  cpu: {}\n  elasticsearch: {enabled: true}\n");
  MetricsModule m;
  m.Setup();
  ASSERT_FALSE(m.Start());
  std::atomic<bool> stop{false};
  std::jthread reloads([&] {
    for (int i = 0; i < 30; ++i) {
      m.onConfigChange(config::Config(), Tree(i % 2 ? "cpu: {}\nelasticsearch: {enabled: true}\n"
                                                     : "memory: {}\nelasticsearch: {enabled: true}\n"
                                                       "event_queue: {cluster_health: ch}\n"));
    }
  });
  std::jthread changes([&] {
    for (int i = 0; !stop; ++i) {
      // The remainders mix the cases: i = 1 is an update without a change, i = 2 an update from
      // unavailable to available, i = 5 a create.
      m.onMetadataChange(Meta("c", i % 2 == 0), Meta("c", i % 3 == 0), i % 5 ? "update" : "create");
    }
  });
  std::jthread saves([&] {
    while (!stop) {
      core::event::Event e;
      e.Metadata.Name = "cluster_health";
      m.onSaveEvent(&e);
    }
  });
  // The reload loop is finite and is joined first; the other two end only once `stop` is set, so
  // joining them earlier would hang.
  reloads.join();
  stop = true;
  changes.join();
  saves.join();
  std::vector<std::string> ids = m.TaskIDs();
  // TaskIDs leaves out the cluster tasks, so one cpu task is the whole list.
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(TaskDescription(ids[0]), "fetch cpu metrics");  // the last reload (i = 29)
  // The last callback re-created the cluster's tasks on the collector in place.
  m.onMetadataChange(Meta("c", true), nullptr, "create");
  EXPECT_EQ(m.esMetric()->TaskIDs().size(), 4u);
  size_t registered = 0;
  task::RangeTasks([&](const std::string&, const task::ScheduleTask&) {
    ++registered;
    return true;
  });
  // One cpu task plus the four tasks of cluster "c".
  EXPECT_EQ(registered, 5u);  // nothing left behind by the replaced loads
}

}  // namespace
}  // namespace framework::modules::metrics
