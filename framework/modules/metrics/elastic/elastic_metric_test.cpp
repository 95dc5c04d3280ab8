/*
 * Checks how the cluster collector registers, adjusts and removes its periodic tasks, and what the
 * events it saves contain. Task tests call the collector and then look in the shared task registry
 * by id, where an id is "collect-", the metric name, "_" and the cluster id. Event tests call the
 * save methods directly, so they wait for no task to run. Their events land in a vector owned by
 * the fixture, and the payloads are compared as JSON text.
 */
#include "framework/modules/metrics/elastic/elastic_metric.h"

#include <gtest/gtest.h>

#include "framework/core/config/config.h"
#include "framework/core/lang/json.h"
#include "framework/core/task/task.h"

namespace framework::modules::metrics::elastic {
namespace {

namespace task = framework::core::task;

// Leaving monitors out keeps MonitorConfigs empty, which stands for a cluster without interval
// settings of its own.
std::shared_ptr<es::ElasticsearchMetadata> Cluster(const std::string& id, bool monitored,
                                                   std::optional<es::MonitorConfig> monitors = std::nullopt) {
  auto cfg = std::make_shared<es::ElasticsearchConfig>();
  cfg->ID = id;
  cfg->Name = id;
  cfg->Enabled = true;
  cfg->Monitored = monitored;
  cfg->Endpoint = "http://127.0.0.1:1";
  cfg->MonitorConfigs = std::move(monitors);
  return std::make_shared<es::ElasticsearchMetadata>(cfg);
}

// The task registry outlives a single test, so it is reset on both sides of each one; a leftover
// id would otherwise show up in the next test's lookups.
class ClusterTasksTest : public ::testing::Test {
 protected:
  void SetUp() override { task::internal::ResetForTesting(); }
  void TearDown() override { task::internal::ResetForTesting(); }

  std::vector<event::Event> saved;
  // The save callback captures the fixture, so a collector made here must not outlive it. It
  // copies the event, as the pointer is only borrowed for the call, and returns an empty error to
  // report success.
  std::shared_ptr<ElasticsearchMetric> Make(Config cfg = Config{true}) {
    return std::make_shared<ElasticsearchMetric>(cfg, [this](event::Event* e) {
      saved.push_back(*e);
      return lang::error();
    });
  }
};

TEST_F(ClusterTasksTest, WithoutMonitorSettingsFourTasksEveryTenSeconds) {
  auto m = Make();
  ASSERT_TRUE(m->InitialCollectTask("c1", Cluster("c1", true)));
  std::vector<std::string> want = {"collect-cluster_health_c1", "collect-cluster_stats_c1", "collect-index_stats_c1",
                                   "collect-node_stats_c1"};
  // The comparison depends on order, and the expected ids are in alphabetical order.
  EXPECT_EQ(m->TaskIDs(), want);
  for (const std::string& id : want) {
    auto t = task::GetTask(id);
    // This has to be an ASSERT because the lines below dereference t.
    ASSERT_TRUE(t) << id;
    EXPECT_EQ(t->Interval, "10s") << id;
    EXPECT_EQ(t->Type, "interval") << id;
    EXPECT_FALSE(t->Singleton) << id;
  }
  // The two spaces before "for" belong to the expected text.
  EXPECT_EQ(task::GetTask("collect-cluster_health_c1")->Description,
            "monitoring cluster health metric  for cluster c1");
}

// Ten seconds acts as the lower bound and as the fallback: "5s" is raised to it, "soon" cannot be
// read and is replaced by it, and "30s" stays.
TEST_F(ClusterTasksTest, ShortAndUnreadableIntervalsBecomeTenSeconds) {
  es::MonitorConfig mc;
  mc.ClusterHealth = {true, "5s"};
  mc.ClusterStats = {true, "soon"};
  mc.NodeStats = {true, "30s"};
  mc.IndexStats = {false, "1s"};
  auto meta = Cluster("c2", true, mc);
  auto m = Make();
  m->InitialCollectTask("c2", meta);
  // The corrected intervals are written back into the cluster's own configuration, so the test
  // keeps meta and reads them from there.
  const es::MonitorConfig& now = *meta->Config->MonitorConfigs;
  EXPECT_EQ(now.ClusterHealth.Interval, "10s");
  EXPECT_EQ(now.ClusterStats.Interval, "10s");
  EXPECT_EQ(now.NodeStats.Interval, "30s");
  EXPECT_EQ(now.IndexStats.Interval, "1s");  // disabled: kept, and no task
  EXPECT_EQ(task::GetTask("collect-node_stats_c2")->Interval, "30s");
  EXPECT_FALSE(task::GetTask("collect-index_stats_c2"));
  EXPECT_EQ(m->TaskIDs().size(), 3u);
}

// A second call for the same cluster id, now with Monitored off, takes down the four tasks of the
// first call and still returns true.
TEST_F(ClusterTasksTest, NotMonitoredRemovesTheTasks) {
  auto m = Make();
  m->InitialCollectTask("c3", Cluster("c3", true));
  ASSERT_EQ(m->TaskIDs().size(), 4u);
  EXPECT_TRUE(m->InitialCollectTask("c3", Cluster("c3", false)));
  EXPECT_TRUE(m->TaskIDs().empty());
  EXPECT_FALSE(task::GetTask("collect-cluster_health_c3"));
}

TEST_F(ClusterTasksTest, RemovalByClusterAndAll) {
  auto m = Make();
  m->InitialCollectTask("a", Cluster("a", true));
  m->InitialCollectTask("b", Cluster("b", true));
  // An unknown cluster id removes nothing: two clusters with four tasks each leave 8, and removing
  // "a" then leaves the 4 of "b".
  m->RemoveTasksByClusterID("nobody");
  EXPECT_EQ(m->TaskIDs().size(), 8u);
  m->RemoveTasksByClusterID("a");
  EXPECT_EQ(m->TaskIDs().size(), 4u);
  EXPECT_FALSE(task::GetTask("collect-node_stats_a"));
  m->RemoveAllCollectTasks();
  EXPECT_TRUE(m->TaskIDs().empty());
  EXPECT_FALSE(task::GetTask("collect-node_stats_b"));
}

TEST_F(ClusterTasksTest, DisabledCollectorRegistersNothing) {
  // A default Config has the collector disabled, so even a monitored cluster gets no task and the
  // call returns false.
  auto m = Make(Config{});
  EXPECT_FALSE(m->InitialCollectTask("d", Cluster("d", true)));
  EXPECT_TRUE(m->TaskIDs().empty());
}

TEST_F(ClusterTasksTest, IndexSwitchesDecideTheIndexTask) {
  Config cfg{true};
  // With both index switches off, the index task is not registered although the cluster itself is
  // monitored.
  cfg.IndexStats = false;
  cfg.AllIndexStats = false;
  auto m = Make(cfg);
  m->InitialCollectTask("e", Cluster("e", true));
  EXPECT_FALSE(task::GetTask("collect-index_stats_e"));
}

es::CatShardResponse Row(std::string index, std::string type, std::string state, std::string node) {
  es::CatShardResponse r;
  r.Index = std::move(index), r.ShardType = std::move(type), r.State = std::move(state), r.NodeID = std::move(node);
  return r;
}

// On node "n" one primary gives shard_count 1, two replicas give replicas_count 2, and the indices
// "a" and "b" give indices_count 2, while "shards" lists all three rows. The unassigned row names
// no node and so creates no summary.
TEST(ShardSummaryTest, CountsPerNode) {
  auto s = buildShardSummaries({Row("a", "p", "STARTED", "n"), Row("a", "r", "STARTED", "n"),
                                Row("b", "r", "STARTED", "n"), Row("b", "p", "UNASSIGNED", ""),
                                Row("b", "p", "STARTED", "m")});
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s["n"]["shard_count"].AsInt(), 1);
  EXPECT_EQ(s["n"]["replicas_count"].AsInt(), 2);
  EXPECT_EQ(s["n"]["indices_count"].AsInt(), 2);
  EXPECT_EQ(s["n"]["shards"].AsList().size(), 3u);
  EXPECT_EQ(s["m"]["shard_count"].AsInt(), 1);
  EXPECT_TRUE(buildShardSummaries({Row("a", "p", "UNASSIGNED", "")}).empty());
}

// Reads the payload from below "elasticsearch." and the event's name; a missing path is written as
// a null value, so the comparison fails with readable text.
std::string PayloadOf(const event::Event& e) {
  auto v = e.Fields.GetValue("elasticsearch." + e.Metadata.Name);
  std::string out;
  lang::json::Write(out, v ? *v : lang::Value());
  return out;
}

// The payload must lose adaptive_selection, ingest and the segments timestamp, while the segment
// count stays. The null shard argument still appears, as "shard_info":null.
TEST_F(ClusterTasksTest, NodeStatsLoseTheirNoisyMembers) {
  auto m = Make();
  auto stats = lang::json::Parse(
      R"({"name":"n1","ip":"10.0.0.1","transport_address":"10.0.0.1:9300","adaptive_selection":{},"ingest":{},)"
      R"("indices":{"segments":{"count":3,"max_unsafe_auto_id_timestamp":-1}}})");
  ASSERT_TRUE(stats);
  ASSERT_FALSE(m->SaveNodeStats("c", "u", "id1", *stats, lang::Value()));
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(PayloadOf(saved[0]),
            R"({"indices":{"segments":{"count":3}},"ip":"10.0.0.1","name":"n1","shard_info":null,)"
            R"("transport_address":"10.0.0.1:9300"})");
  // This refers into saved, and another saved event could move the vector's elements, so the
  // labels are read before the next call.
  const util::MapStr& labels = saved[0].Metadata.Labels;
  EXPECT_EQ(labels.Find("node_id")->AsString(), "id1");
  EXPECT_EQ(labels.Find("node_name")->AsString(), "n1");
  EXPECT_EQ(labels.Find("cluster_id")->AsString(), "c");
  EXPECT_EQ(labels.Find("cluster_uuid")->AsString(), "u");
  EXPECT_EQ(saved[0].Metadata.Category, "elasticsearch");
  EXPECT_EQ(saved[0].Metadata.Datatype, "snapshot");
  EXPECT_EQ(m->SaveNodeStats("c", "u", "id2", lang::Value("text"), lang::Value()).Error(), "invalid node stats");
}

TEST_F(ClusterTasksTest, IndexStatsLabelsAndPayload) {
  auto m = Make();
  m->SaveIndexStats("c", "u", "_all", "_all", lang::Value(1), lang::Value(2), lang::Value(), lang::Value());
  m->SaveIndexStats("c", "u", "uuid-x", "x", lang::Value(1), lang::Value(2), lang::Value(3), lang::Value());
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0].Metadata.Labels.Find("index_id")->AsString(), "_all");
  // An index's id is the cluster id, a colon and the index name, here "c" and "x"; the "_all"
  // entry keeps its bare name.
  EXPECT_EQ(saved[1].Metadata.Labels.Find("index_id")->AsString(), "c:x");
  EXPECT_EQ(saved[1].Metadata.Labels.Find("index_uuid")->AsString(), "uuid-x");
  EXPECT_EQ(PayloadOf(saved[1]), R"({"index_info":3,"primaries":1,"shard_info":null,"total":2})");

  Config bare{true};
  bare.IndexPrimaryStats = false;
  auto without = Make(bare);
  without->SaveIndexStats("c", "u", "uuid-x", "x", lang::Value(1), lang::Value(2), lang::Value(3), lang::Value());
  // Both collectors append to the same vector, so this event is the third. With IndexPrimaryStats
  // off its payload is empty, even though a total and index info were passed.
  EXPECT_EQ(PayloadOf(saved[2]), "{}");
}

// Keys the YAML leaves out keep their defaults, as ClusterHealth and Interval show. A map where a
// boolean belongs makes New throw, so the null callback is not called.
TEST(ElasticMetricConfigTest, DefaultsAndUnpack) {
  auto sub = core::config::NewConfigWithYAML("enabled: true\nnode_stats: false\n", "t.yml");
  ASSERT_TRUE(sub);
  auto m = New(sub->tree(), [](event::Event*) { return lang::error(); });
  EXPECT_TRUE(m->config().Enabled);
  EXPECT_FALSE(m->config().NodeStats);
  EXPECT_TRUE(m->config().ClusterHealth);
  EXPECT_EQ(m->config().Interval, "10s");
  auto bad = core::config::NewConfigWithYAML("enabled: {a: 1}\n", "t.yml");
  EXPECT_THROW(New(bad->tree(), nullptr), lang::Panic);
}

}  // namespace
}  // namespace framework::modules::metrics::elastic
