/*
 * Runs the health, node and index collection methods directly, without the scheduler, against a
 * stub cluster with fixed answers, and checks the events handed to the save function. Each test
 * registers the stub under an identifier of its own, which also creates the metadata, then builds
 * a collector whose save callback copies events into a vector. Several assertions read that vector
 * by position, so they also pin the order in which events are saved.
 */
#include <gtest/gtest.h>

#include "framework/core/elastic/registry.h"
#include "framework/core/elastic/test_support.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/modules/metrics/elastic/elastic_metric.h"

namespace framework::modules::metrics::elastic {
namespace {

// A cluster that answers health, shards, index statistics and the index catalogue.
class StubCluster final : public es::testing::UnimplementedAPI {
 public:
  // Empty by default, so the health call succeeds; once set, later health calls fail with it until
  // it is changed.
  lang::error healthErr;
  es::Answer<std::shared_ptr<es::ClusterHealth>> ClusterHealthSpecEndpoint(const es::OptionalContext&,
                                                                            const std::string& endpoint,
                                                                            const std::string& level) override {
    // Recorded before the error check, so the arguments of failing calls are kept too.
    askedEndpoint = endpoint, askedLevel = level;
    if (healthErr) return {nullptr, healthErr};
    auto h = std::make_shared<es::ClusterHealth>();
    h->Name = "stub", h->Status = "yellow", h->NumberOfNodes = 1;
    h->Indices["a"] = lang::Map{{"status", lang::Value("yellow")}};
    h->Indices["b"] = lang::Map{{"status", lang::Value("green")}};
    return {h, nullptr};
  }
  // Index a has a started primary and replica on node n; index b has one unassigned primary. Index
  // statistics therefore show rows for both, while a node summary may count only a's.
  es::Answer<std::vector<es::CatShardResponse>> CatShards() override {
    es::CatShardResponse p, r, u;
    p.Index = "a", p.ShardType = "p", p.State = "STARTED", p.NodeID = "n";
    r.Index = "a", r.ShardType = "r", r.State = "STARTED", r.NodeID = "n";
    // NodeID stays empty, which is why the row expected for b has no `id` key.
    u.Index = "b", u.ShardType = "p", u.State = "UNASSIGNED";
    return {{p, r, u}, nullptr};
  }
  es::Answer<std::shared_ptr<es::Stats>> GetStats() override {
    auto s = std::make_shared<es::Stats>();
    s->All.Primaries.Docs.Count = 3;
    s->Indices["a"].Uuid = "uuid-a";
    s->Indices["b"].Uuid = "uuid-b";
    return {s, nullptr};
  }
  // Lists a but not b, so the collector has to build b's event from a default IndexInfo.
  es::Answer<std::shared_ptr<std::map<std::string, es::IndexInfo>>> GetIndices(const std::string&) override {
    auto m = std::make_shared<std::map<std::string, es::IndexInfo>>();
    (*m)["a"].Index = "a";
    (*m)["a"].Health = "yellow";
    return {m, nullptr};
  }
  std::shared_ptr<es::NodesStats> GetNodesStats(const std::string&, const std::string& host,
                                                const std::string&) override {
    askedHost = host;
    auto s = std::make_shared<es::NodesStats>();
    // Only n carries `ingest`, so its removal is tried with the key present and absent. Node m
    // appears in no shard row.
    auto parsed = lang::json::Parse(R"({"n":{"name":"node-n","ingest":{}},"m":{"name":"node-m"}})");
    s->Nodes = parsed->AsMap();
    return s;
  }
  std::string askedEndpoint, askedLevel, askedHost;
};

class ClusterCollectTest : public ::testing::Test {
 protected:
  // The fixture keeps the same pointer it gives the registry, so a test can change the stub's
  // answers after registration.
  std::shared_ptr<StubCluster> client = std::make_shared<StubCluster>();
  std::shared_ptr<es::ElasticsearchMetadata> meta;
  std::vector<event::Event> saved;

  // Must come first in a test: `meta` is null until then, and the collectors look their client up
  // in the registry by this identifier.
  void Register(const std::string& id) {
    es::ElasticsearchConfig cfg;
    cfg.ID = id, cfg.Name = id, cfg.Enabled = true, cfg.Monitored = true;
    // No port: the host counts as reachable without a connection test.
    cfg.Endpoint = "http://stub";
    // A configured UUID is used as it is, so the `cluster_uuid` label is predictable: "h1" gives
    // "uuid-h1".
    cfg.ClusterUUID = "uuid-" + id;
    es::RegisterInstance(cfg, client);
    meta = std::make_shared<es::ElasticsearchMetadata>(std::make_shared<es::ElasticsearchConfig>(cfg));
    meta->Init(true);
  }
  std::shared_ptr<ElasticsearchMetric> Make(Config cfg) {
    // The collector passes a pointer to a local event, so the event is copied here. The callback
    // captures the fixture, which must outlive the collector, and returns no error so that
    // collection goes on.
    return std::make_shared<ElasticsearchMetric>(cfg, [this](event::Event* e) {
      saved.push_back(*e);
      return lang::error();
    });
  }
  std::vector<std::string> Labels(const std::string& key) {
    std::vector<std::string> out;
    for (const auto& e : saved) {
      const lang::Value* v = e.Metadata.Labels.Find(key);
      out.push_back(v ? v->AsString() : "<none>");
    }
    return out;
  }
};

TEST_F(ClusterCollectTest, HealthWithoutItsIndicesAndOneEventPerIndex) {
  Register("h1");
  ASSERT_FALSE(Make(Config{true})->CollectClusterHealth("h1", meta, "10s"));
  EXPECT_EQ(client->askedEndpoint, "http://stub");
  EXPECT_EQ(client->askedLevel, "indices");
  ASSERT_EQ(saved.size(), 3u);
  EXPECT_EQ(saved[0].Metadata.Name, "cluster_health");
  auto health = saved[0].Fields.GetValue("elasticsearch.cluster_health");
  ASSERT_TRUE(health);
  EXPECT_FALSE(health->AsMap().contains("indices"));
  EXPECT_EQ(health->AsMap().at("status").AsString(), "yellow");
  EXPECT_EQ(saved[1].Metadata.Name, "index_health");
  // The cluster event comes first and has no index label; the index events follow in the key order
  // of the map.
  EXPECT_EQ(Labels("index_name"), (std::vector<std::string>{"<none>", "a", "b"}));
  EXPECT_EQ(Labels("cluster_uuid"), (std::vector<std::string>{"uuid-h1", "uuid-h1", "uuid-h1"}));
}

TEST_F(ClusterCollectTest, HealthErrorsNameTheCluster) {
  Register("h2");
  client->healthErr = lang::NewError("boom");
  lang::error err = Make(Config{true})->CollectClusterHealth("h2", meta, "10s");
  EXPECT_EQ(err.Error(), "[h2] get cluster health error: boom");
  // The wrapped deadline error alone selects the timeout wording; the 10 second limit need not run
  // out for it.
  client->healthErr = lang::Errorf("request: %w", lang::DeadlineExceeded());
  err = Make(Config{true})->CollectClusterHealth("h2", meta, "10s");
  EXPECT_EQ(err.Error(), "[h2] get cluster health context deadline exceeded after 10s: request: context deadline exceeded");
  EXPECT_TRUE(saved.empty());
}

TEST_F(ClusterCollectTest, IndexStatsPerIndexAndForAll) {
  Register("i1");
  Make(Config{true})->collectIndexStatsTask("i1", meta);
  // The total over all indices is saved before the single indices.
  EXPECT_EQ(Labels("index_name"), (std::vector<std::string>{"_all", "a", "b"}));
  EXPECT_EQ(Labels("index_id"), (std::vector<std::string>{"_all", "i1:a", "i1:b"}));
  EXPECT_EQ(Labels("index_uuid"), (std::vector<std::string>{"_all", "uuid-a", "uuid-b"}));
  auto all = saved[0].Fields.GetValue("elasticsearch.index_stats");
  ASSERT_TRUE(all);
  // The key is present with a null value, so `at` finds it.
  EXPECT_TRUE(all->AsMap().at("index_info").IsNull());
  EXPECT_TRUE(all->AsMap().at("shard_info").IsNull());
  auto a = saved[1].Fields.GetValue("elasticsearch.index_stats");
  ASSERT_TRUE(a);
  std::string rows;
  lang::json::Write(rows, a->AsMap().at("shard_info"));
  EXPECT_EQ(rows, R"([{"index":"a","prirep":"p","state":"STARTED","id":"n"},{"index":"a","prirep":"r","state":"STARTED","id":"n"}])");
  auto b = saved[2].Fields.GetValue("elasticsearch.index_stats");
  ASSERT_TRUE(b);
  std::string unassigned;
  lang::json::Write(unassigned, b->AsMap().at("shard_info"));
  EXPECT_EQ(unassigned, R"([{"index":"b","prirep":"p","state":"UNASSIGNED"}])");  // kept here, unlike the node summary
}

TEST_F(ClusterCollectTest, NodeStatsWithTheNodesShardSummary) {
  Register("n1");
  Make(Config{true})->collectNodeStatsTask("n1", meta);
  EXPECT_EQ(client->askedHost, "stub");
  ASSERT_EQ(saved.size(), 2u);
  std::map<std::string, std::string> info;
  for (const auto& e : saved) {
    auto data = e.Fields.GetValue("elasticsearch.node_stats");
    ASSERT_TRUE(data);
    // Holds for both nodes, whether or not their answer had the key.
    EXPECT_FALSE(data->AsMap().contains("ingest"));
    const lang::Value& shardInfo = data->AsMap().at("shard_info");
    std::string text = "null";
    if (!shardInfo.IsNull()) {
      text = lang::Sprintf("%v/%v/%v", shardInfo.AsMap().at("shard_count"), shardInfo.AsMap().at("replicas_count"),
                           shardInfo.AsMap().at("indices_count"));
    }
    // Keyed by node identifier, so this check does not depend on the order of the events.
    info[e.Metadata.Labels.Find("node_id")->AsString()] = text;
  }
  // m holds no assigned shard; n holds a's primary and replica.
  EXPECT_EQ(info, (std::map<std::string, std::string>{{"m", "null"}, {"n", "1/1/1"}}));
}

TEST_F(ClusterCollectTest, OnlyTheAllIndicesEventWithoutIndexStats) {
  Register("i2");
  Config cfg{true};
  // AllIndexStats keeps its default of true, so the "_all" event remains although the stub still
  // reports a and b.
  cfg.IndexStats = false;
  Make(cfg)->collectIndexStatsTask("i2", meta);
  EXPECT_EQ(Labels("index_name"), std::vector<std::string>{"_all"});
}

}  // namespace
}  // namespace framework::modules::metrics::elastic
