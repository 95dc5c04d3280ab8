/*
 * Drives the refresh methods of ElasticModule against an in-memory setup: a scripted engine stands
 * for the cluster, and the key-value store, the queue and the record store are fakes the tests can
 * inspect. A test sets the engine's answers, calls an update method and then reads the pushed
 * messages, the saved records or the held metadata. The fixture registers one cluster as both the
 * followed and the system cluster, so a single engine serves both roles. Time moves when a test
 * advances the clock.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "framework/core/elastic/metadata.h"
#include "framework/core/elastic/registry.h"
#include "framework/core/elastic/test_fixture.h"
#include "framework/core/elastic/test_support.h"
#include "framework/core/global/global.h"
#include "framework/core/kv/kv.h"
#include "framework/core/lang/json.h"
#include "framework/core/locker/memory_store_test_support.h"
#include "framework/core/orm/facade.h"
#include "framework/core/orm/memory_backend_test.h"
#include "framework/core/queue/backend.h"
#include "framework/core/queue/fake_backend_test_support.h"
#include "framework/core/queue/queue_config.h"
#include "framework/modules/elastic/elastic_module.h"
#include "framework/modules/elastic/metadata_queue.h"

namespace framework::modules::elastic {
namespace {

namespace coreorm = ::framework::core::orm;
namespace global = ::framework::core::global;
namespace queue = ::framework::core::queue;

// The publish address is the part that NodeSetChanged compares; name, host and version reach the
// saved record and its labels.
core_elastic::NodesInfo Node(const std::string& name, const std::string& publish) {
  core_elastic::NodesInfo n;
  n.Name = name;
  n.Host = name;
  n.Version = "8.1.0";
  n.Http.PublishAddress = publish;
  return n;
}

// The followed cluster: nodes, aliases and settings as the test sets them,
// and the latest stored activity of the system cluster.
class MetaEngine final : public core_elastic::testing::UnimplementedAPI {
 public:
  std::map<std::string, core_elastic::NodesInfo> nodes;
  // Makes GetNodes return an error and no map, which updateNodeInfo treats as an unreadable
  // cluster.
  bool nodesFail = false;
  std::map<std::string, core_elastic::AliasInfo> aliases;
  lang::Map settings;
  std::vector<core_elastic::IndexDocument> latestActivity;

  core_elastic::Answer<std::shared_ptr<std::map<std::string, core_elastic::NodesInfo>>> GetNodes() override {
    if (nodesFail) return {nullptr, lang::NewError("connection refused")};
    // Hands out a copy, so later edits of the nodes member do not alter a list the module already
    // holds.
    return {std::make_shared<std::map<std::string, core_elastic::NodesInfo>>(nodes), nullptr};
  }
  core_elastic::Answer<std::shared_ptr<std::map<std::string, core_elastic::AliasInfo>>> GetAliases() override {
    return {std::make_shared<std::map<std::string, core_elastic::AliasInfo>>(aliases), nullptr};
  }
  core_elastic::Answer<lang::Map> GetClusterSettings(const core_elastic::QueryValues&) override {
    return {settings, nullptr};
  }
  // Ignores index and query and answers with whatever the test put into latestActivity.
  core_elastic::Answer<std::shared_ptr<core_elastic::SearchResponse>> SearchWithRawQueryDSL(const std::string&,
                                                                                          const std::string&) override {
    auto r = std::make_shared<core_elastic::SearchResponse>();
    r->Hits.Hits = latestActivity;
    r->Hits.Total = lang::Value(int64_t(latestActivity.size()));
    return {r, nullptr};
  }
};

class NodeMetadataTest : public core_elastic::testing::ElasticTest {
 protected:
  void SetUp() override {
    ElasticTest::SetUp();
    // Registries are emptied before the fakes go in, so that nothing registered by an earlier test
    // is picked up.
    coreorm::internal::ResetRegistriesForTest();
    kv::internal::ResetForTest();
    queue::internal::ResetBackendsForTest();
    queue::internal::ResetConfigsForTest();
    kv::Register("memory", store);
    queue::RegisterDefaultHandler(backend);
    coreorm::Register("elastic", records);
    // A new id per test matters because unknownClusters is a process-wide set that the fixture
    // does not clear.
    id = Unique("meta");
    core_elastic::ElasticsearchConfig cfg;
    cfg.ID = id;
    cfg.Name = "cluster-" + id;
    cfg.Enabled = true;
    // Needed for the unknown event and for saved node records; both are skipped for other sources.
    cfg.Source = "elastic";
    cfg.Endpoint = "http://" + id + ":9200";
    core_elastic::RegisterInstance(cfg, engine);
    // Must follow RegisterInstance, since the config is looked up by id.
    meta = core_elastic::InitMetadata(core_elastic::GetConfig(id), true);
    global::Register(kSystemClusterIDKey, lang::Value(id));
    ModuleConfig mc;
    // Without this switch updateNodeInfo does not call saveNodeMetadata and no record would be
    // stored.
    mc.ORMConfig.Enabled = true;
    m.SetupWith(mc, {});
  }
  void TearDown() override {
    queue::internal::ResetBackendsForTest();
    kv::internal::ResetForTest();
    coreorm::internal::ResetRegistriesForTest();
    ElasticTest::TearDown();
  }
  // Names ("metadata name" or "activity:<name>:<type>") of the messages
  // pushed since the last call, and their payloads.
  std::vector<std::string> Messages(std::vector<lang::Map>* payloads = nullptr) {
    std::vector<std::string> out;
    const std::string qid = queue::GetOrInitConfig(kMetadataQueueName)->ID;
    for (;;) {
      // Popping consumes the messages, and the first timeout means the queue is empty; this is why
      // a second call sees just what came later.
      queue::PopResult r = backend->Pop(qid, lang::Duration::Milliseconds(1));
      if (r.TimedOut) break;
      lang::Value msg = *lang::json::Parse(r.Data);
      std::string name = ValueAt(msg, {"metadata", "name"}).AsString();
      if (name == "activity") {
        const lang::Value a = ValueAt(msg, {"payload", "activity"});
        name += ":" + ValueAt(a, {"metadata", "name"}).AsString() + ":" + ValueAt(a, {"metadata", "type"}).AsString();
      }
      out.push_back(name);
      if (payloads) payloads->push_back(ValueAt(msg, {"payload"}).AsMap());
    }
    return out;
  }
  // Saved activities of one name, and saves of node records so far.
  int Saved(const std::string& activityName) {
    int n = 0;
    // An empty name counts the saves of all kinds, activities as well as node records.
    for (const std::string& call : records->Calls()) n += call.rfind("save:", 0) == 0;
    if (activityName.empty()) return n;
    n = 0;
    core::event::Activity probe;
    for (const std::string& call : records->Calls()) {
      if (call.rfind("save:", 0) != 0) continue;
      // Cuts the five characters of "save:" to get the id. The id of a node record yields nothing
      // from the "activity" store and is passed over; the name is searched with its quotes, so a
      // longer name does not match.
      const std::string stored = records->Stored("activity", call.substr(5));
      if (!stored.empty() && stored.find("\"" + activityName + "\"") != std::string::npos) n++;
    }
    return n;
  }
  // Rebuilds the id that saveNodeMetadata computes for a new record, MD5 of "<cluster>:<node>".
  // The record must exist, as the parse result is used unchecked.
  lang::Value NodeRecord(const std::string& nodeID) {
    return *lang::json::Parse(records->Stored("nodeconfig", util::cert::MD5digest(id + ":" + nodeID)));
  }

  std::shared_ptr<MetaEngine> engine = std::make_shared<MetaEngine>();
  std::shared_ptr<core::locker::testing::MemoryStore> store = std::make_shared<core::locker::testing::MemoryStore>();
  std::shared_ptr<queue::testing::FakeBackend> backend = std::make_shared<queue::testing::FakeBackend>("fake");
  std::shared_ptr<coreorm::testing::MemoryORM> records = std::make_shared<coreorm::testing::MemoryORM>();
  std::shared_ptr<core_elastic::ElasticsearchMetadata> meta;
  std::string id;
  ElasticModule m;
};

// The first failure records the id in unknownClusters, the second finds it there and stays silent.
// The successful read erases it, so the third failure pushes again.
TEST_F(NodeMetadataTest, UnreadableNodesAreReportedUnknownOnceUntilReadAgain) {
  engine->nodesFail = true;
  m.updateNodeInfo(meta, false, true);
  m.updateNodeInfo(meta, false, true);
  EXPECT_EQ(Messages(), std::vector<std::string>{"unknown_node_status"});
  engine->nodesFail = false;
  engine->nodes = {{"n1", Node("a", "10.0.0.1:9200")}};
  m.updateNodeInfo(meta, false, true);
  (void)Messages();
  engine->nodesFail = true;
  m.updateNodeInfo(meta, false, true);
  EXPECT_EQ(Messages(), std::vector<std::string>{"unknown_node_status"}) << "read in between: reported again";
}

TEST_F(NodeMetadataTest, WithoutDiscoveryChangesAreFoundAgainstTheCachedCopyWhileFresh) {
  // The live list knows n1 only. With no cached copy yet it is the reference, so n2 makes the
  // first round a change.
  meta->Nodes.store(std::make_shared<const std::map<std::string, core_elastic::NodesInfo>>(
      std::map<std::string, core_elastic::NodesInfo>{{"n1", Node("a", "10.0.0.1:9200")}}));
  engine->nodes = {{"n1", Node("a", "10.0.0.1:9200")}, {"n2", Node("b", "10.0.0.2:9200")}};
  m.updateNodeInfo(meta, false, false);
  const int first = Saved("");
  EXPECT_EQ(first, 4) << "two node records and two node_state_change activities";
  EXPECT_EQ(meta->Nodes.load()->size(), 1u) << "without discovery the live list stays";
  EXPECT_EQ(meta->NodesTopologyVersion.load(), 0);

  auto cached = [&] { return kv::GetCompressedValue(kNodeMetadataBucket, id)->value_or(""); };
  const std::string copy = cached();
  ASSERT_FALSE(copy.empty());
  // Age 60 s equals the limit, and the copy already holds n1 and n2: no change, no save, same
  // bytes.
  clock.Advance(lang::Duration::Seconds(60));
  m.updateNodeInfo(meta, false, false);
  EXPECT_EQ(Saved(""), first) << "the cached copy is 60 s old: still the reference";
  EXPECT_EQ(cached(), copy);

  // At 61 s the reference is the live list again, one node against two. The copy is rewritten with
  // a new timestamp, while the equal, available records are skipped.
  clock.Advance(lang::Duration::Seconds(1));
  m.updateNodeInfo(meta, false, false);
  EXPECT_NE(cached(), copy) << "a copy older than 60 s gives way to the live list, which differs";
  EXPECT_EQ(Saved(""), first) << "the stored records already match";
  EXPECT_EQ(meta->NodesTopologyVersion.load(), 0);
}

// Of the four rounds, three alter the node set: both nodes appear, n2 leaves, n2 returns. That
// gives topology version 3, and the two moves of n2 give two health changes.
TEST_F(NodeMetadataTest, LeavingAndReturningNodesChangeTheirStatusOnceEach) {
  engine->nodes = {{"n1", Node("a", "10.0.0.1:9200")}, {"n2", Node("b", "10.0.0.2:9200")}};
  m.updateNodeInfo(meta, false, true);
  EXPECT_EQ(ValueAt(NodeRecord("n2"), {"metadata", "labels", "status"}).AsString(), "available");
  EXPECT_EQ(Saved("node_state_change"), 2);

  engine->nodes.erase("n2");
  m.updateNodeInfo(meta, false, true);
  EXPECT_EQ(ValueAt(NodeRecord("n2"), {"metadata", "labels", "status"}).AsString(), "unavailable");
  EXPECT_EQ(Saved("node_health_change"), 1);
  const int saves = Saved("");
  m.updateNodeInfo(meta, false, true);
  EXPECT_EQ(Saved(""), saves) << "an unchanged node set saves nothing";

  // The node returns with the same state as stored, so its status is what causes the save.
  engine->nodes["n2"] = Node("b", "10.0.0.2:9200");
  m.updateNodeInfo(meta, false, true);
  EXPECT_EQ(ValueAt(NodeRecord("n2"), {"metadata", "labels", "status"}).AsString(), "available");
  EXPECT_EQ(Saved("node_health_change"), 2);
  EXPECT_EQ(meta->NodesTopologyVersion.load(), 3);
}

// Dropping a1 must leave the very same map object in place, checked by comparing pointers.
// Reversing the index order of a2 does replace it, and the new map then lacks a1.
TEST_F(NodeMetadataTest, RemovingOneAliasKeepsTheHeldMap) {
  engine->aliases = {{"a1", {"a1", {"logs-1"}, ""}}, {"a2", {"a2", {"logs-1", "logs-2"}, "logs-2"}}};
  m.updateAliases(meta, false);
  auto held = meta->Aliases.load();
  ASSERT_EQ(held->size(), 2u);
  engine->aliases.erase("a1");
  m.updateAliases(meta, false);
  EXPECT_EQ(meta->Aliases.load(), held);
  engine->aliases["a2"].Index = {"logs-2", "logs-1"};
  m.updateAliases(meta, false);
  EXPECT_EQ(meta->Aliases.load()->size(), 1u) << "another index order is a change";
}

// The latest stored activity is about nodes, so it offers no earlier settings to compare with:
// both "a" and "b" are reported as created. Changing "a" from 1 to 3 afterwards gives one update.
TEST_F(NodeMetadataTest, FirstSettingsRefreshAfterAnotherActivityReportsEverySettingCreated) {
  core_elastic::IndexDocument other;
  other.ID = "a1";
  other.Source = lang::json::Parse(R"({"metadata":{"name":"node_state_change"},"payload":{"node_state":{}}})")->AsMap();
  engine->latestActivity = {other};
  engine->settings = lang::json::Parse(R"({"persistent":{"a":"1"},"transient":{"b":"2"}})")->AsMap();
  m.updateClusterSettings(id);
  std::vector<lang::Map> payloads;
  ASSERT_EQ(Messages(&payloads), std::vector<std::string>{"activity:cluster_settings_change:update"});
  const lang::Value changelog = ValueAt(lang::Value(payloads[0]), {"activity", "changelog"});
  ASSERT_TRUE(changelog.IsList());
  EXPECT_EQ(changelog.AsList().size(), 2u);
  for (const lang::Value& c : changelog.AsList()) EXPECT_EQ(ValueAt(c, {"type"}).AsString(), "create");

  m.updateClusterSettings(id);
  EXPECT_TRUE(Messages().empty()) << "the copy now matches";
  engine->settings = lang::json::Parse(R"({"persistent":{"a":"3"},"transient":{"b":"2"}})")->AsMap();
  m.updateClusterSettings(id);
  // Messages appends to the vector, so without this the payload of the first refresh would still
  // be at index 0.
  payloads.clear();
  ASSERT_EQ(Messages(&payloads).size(), 1u);
  const lang::Value change = ValueAt(lang::Value(payloads[0]), {"activity", "changelog"}).AsList()[0];
  EXPECT_EQ(ValueAt(change, {"type"}).AsString(), "update");
  EXPECT_EQ(ValueAt(change, {"path"}).AsList()[1].AsString(), "a");
}

}  // namespace
}  // namespace framework::modules::elastic
