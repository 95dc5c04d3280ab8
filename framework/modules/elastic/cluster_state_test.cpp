/*
 * Drives the module's cluster state refresh against a fake engine, an in-memory store and a fake
 * queue backend, and checks which change messages come out and which index states stay stored. A
 * test sets the engine's indices and health, calls Refresh with a cluster state version, then
 * reads the queue through Messages and the stored states through Known. Messages empties the queue
 * as it reads, so a test that does not care about its first refresh has to drain it before the
 * next one. Start is not called here, so refreshes happen just where a test asks for them.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "framework/core/elastic/registry.h"
#include "framework/core/elastic/test_fixture.h"
#include "framework/core/elastic/test_support.h"
#include "framework/core/global/global.h"
#include "framework/core/kv/kv.h"
#include "framework/core/lang/json.h"
#include "framework/core/locker/memory_store_test_support.h"
#include "framework/core/orm/facade.h"
#include "framework/core/queue/backend.h"
#include "framework/core/queue/fake_backend_test_support.h"
#include "framework/core/queue/queue_config.h"
#include "framework/core/util/cert/crypto.h"
#include "framework/modules/elastic/elastic_module.h"
#include "framework/modules/elastic/metadata_queue.h"
#include "framework/modules/elastic/metadata_records.h"
#include "framework/modules/elastic/orm/elastic_orm.h"

namespace framework::modules::elastic {
namespace {

namespace coreorm = ::framework::core::orm;
namespace global = ::framework::core::global;
namespace queue = ::framework::core::queue;

// Bad JSON marks the test as failed but does not stop it; the caller then gets a default Value.
lang::Value J(const std::string& text) {
  lang::Result<lang::Value> v = lang::json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : lang::Value();
}

// The "metadata"."indices" entry of one index.
std::string IndexState(int version, const std::string& uuid, const std::string& extra = "") {
  // The text of extra goes in after the closed settings object, so it has to begin with a comma:
  // version 2, uuid u and extra ,"ilm":{"phase":"warm"} give
  // {"state":"open","version":2,"aliases":[],"settings":{"index":{"uuid":"u"}},"ilm":{"phase":"warm"}}.
  return R"({"state":"open","version":)" + std::to_string(version) + R"(,"aliases":[],"settings":{"index":{"uuid":")" +
         uuid + R"("}})" + extra + "}";
}

// One engine serving as the system cluster and the followed cluster: it
// answers the state and index list it is given and the stored index records.
class StateEngine final : public core_elastic::testing::UnimplementedAPI {
 public:
  // The cluster state version, separate from the version inside each index state; Refresh sets it
  // before each update.
  int64_t version = 1;
  std::map<std::string, std::string> indices;  // name -> index state JSON
  std::map<std::string, std::string> health;   // name -> health word
  // Returned for any search, whatever index or query is asked for.
  std::vector<core_elastic::IndexDocument> storedRecords;
  // Lets a test tell a rebuild from stored records (1 search) from a refresh that did not search
  // (0).
  int searches = 0;

  core_elastic::Answer<std::shared_ptr<core_elastic::ClusterState>> GetClusterState() override {
    auto s = std::make_shared<core_elastic::ClusterState>();
    s->Version = version;
    // Metadata and the routing table start out empty, so each has to be emplaced before its
    // Indices can be filled.
    s->Metadata.emplace();
    for (const auto& [name, text] : indices) s->Metadata->Indices[name] = J(text);
    s->RoutingTable.emplace();
    for (const auto& [name, text] : indices) {
      // Each index gets one primary shard "0", and all of them sit on node n1. Two indices
      // therefore span one node, which is what the metrics count of 3 in the first test rests on.
      core_elastic::IndexShardRouting copy;
      copy.Index = name;
      copy.Node = "n1";
      copy.Primary = true;
      s->RoutingTable->Indices[name].Shards["0"] = {copy};
    }
    return {s, nullptr};
  }
  core_elastic::Answer<std::shared_ptr<std::map<std::string, core_elastic::IndexInfo>>> GetIndices(
      const std::string&) override {
    auto m = std::make_shared<std::map<std::string, core_elastic::IndexInfo>>();
    for (const auto& [name, text] : indices) {
      core_elastic::IndexInfo info;
      info.Index = name;
      // An index without a health entry counts as green. The contains check keeps operator[] from
      // adding an empty word to the map. Entries outlive a change of indices, so a test that
      // reuses a name has to set its health again.
      info.Health = health.contains(name) ? health[name] : "green";
      (*m)[name] = info;
    }
    return {m, nullptr};
  }
  core_elastic::Answer<std::shared_ptr<core_elastic::SearchResponse>> SearchWithRawQueryDSL(const std::string&,
                                                                                          const std::string&) override {
    searches++;
    auto r = std::make_shared<core_elastic::SearchResponse>();
    r->Hits.Hits = storedRecords;
    return {r, nullptr};
  }
};

// Wires one module to the fakes. The same id names the system cluster and the followed cluster, so
// stored records and live state come from the same engine.
class ClusterStateTest : public core_elastic::testing::ElasticTest {
 protected:
  void SetUp() override {
    ElasticTest::SetUp();
    // The registries are emptied before anything is registered, so nothing left by an earlier test
    // takes part in this one.
    coreorm::internal::ResetRegistriesForTest();
    kv::internal::ResetForTest();
    queue::internal::ResetBackendsForTest();
    queue::internal::ResetConfigsForTest();
    kv::Register("memory", store);
    queue::RegisterDefaultHandler(backend);
    // Has to come before Register, which builds the config's ID, name and endpoint from it.
    id = Unique("state");
    Register("elastic");
    global::Register(kSystemClusterIDKey, lang::Value(id));
    orm::ORMConfig ormConfig;
    ormConfig.Enabled = true;
    // Start would normally register this handler; as it is not called, the fixture does it by
    // hand.
    coreorm::Register("elastic", std::make_shared<orm::ElasticORM>(engine, ormConfig));
    m.SetupWith(ModuleConfig{}, {});
  }
  // Undoes the set-up in reverse, with the base class last.
  void TearDown() override {
    queue::internal::ResetBackendsForTest();
    kv::internal::ResetForTest();
    coreorm::internal::ResetRegistriesForTest();
    ElasticTest::TearDown();
  }
  // Can be called again with another source for the same id; the last test does so to turn the
  // cluster into one from the file. The metadata is built from the registered config, so
  // InitMetadata has to follow RegisterInstance.
  void Register(const std::string& source) {
    core_elastic::ElasticsearchConfig cfg;
    cfg.ID = id;
    cfg.Name = "cluster-" + id;
    cfg.Enabled = true;
    cfg.Source = source;
    cfg.Endpoint = "http://" + id + ":9200";
    core_elastic::RegisterInstance(cfg, engine);
    core_elastic::InitMetadata(core_elastic::GetConfig(id), true);
  }
  // The messages pushed to the metadata change queue since the last call.
  std::vector<lang::Map> Messages() {
    std::vector<lang::Map> out;
    const std::string qid = queue::GetOrInitConfig(kMetadataQueueName)->ID;
    for (;;) {
      // Popping removes the message, and a timeout after 1 ms is taken to mean that the queue is
      // empty.
      queue::PopResult r = backend->Pop(qid, lang::Duration::Milliseconds(1));
      if (r.TimedOut) break;
      out.push_back(J(r.Data).AsMap());
    }
    return out;
  }
  // Shortens a message to one comparable word. Name index_state_change with operation create in
  // its labels gives "index_state_change:create"; an activity without labels takes name and type
  // from its payload, as in "activity:index_health_change:update". A missing key throws and fails
  // the test.
  static std::string Kind(const lang::Map& msg) {
    const lang::Map& meta = msg.at("metadata").AsMap();
    std::string kind = meta.at("name").AsString();
    if (auto labels = meta.find("labels"); labels != meta.end() && labels->second.IsMapLike()) {
      kind += ":" + labels->second.AsMap().at("operation").AsString();
    } else if (kind == "activity") {
      const lang::Map& a = msg.at("payload").AsMap().at("activity").AsMap().at("metadata").AsMap();
      kind += ":" + a.at("name").AsString() + ":" + a.at("type").AsString();
    }
    return kind;
  }
  // Keeps the queue order, so the tests check the order of messages as well as their kinds.
  static std::vector<std::string> Kinds(const std::vector<lang::Map>& msgs) {
    std::vector<std::string> out;
    for (const auto& msg : msgs) out.push_back(Kind(msg));
    return out;
  }
  // The stored index states of the cluster, keyed by index name. A failed read and an absent entry
  // both give an empty map.
  lang::Map Known() {
    lang::Result<kv::OptionalBytes> v = kv::GetCompressedValue(kIndexMetadataBucket, id);
    if (!v || !v->has_value()) return {};
    return J(**v).AsMap();
  }
  // The version has to rise for a change to be taken up: after a refresh at 4, one at 3 changes
  // nothing.
  void Refresh(int64_t version) {
    engine->version = version;
    m.updateClusterState(id, true);
  }
  // The id expected for an index without a stored record: the MD5 of cluster id, colon and index
  // name.
  std::string Digest(const std::string& index) { return util::cert::MD5digest(id + ":" + index); }

  std::shared_ptr<StateEngine> engine = std::make_shared<StateEngine>();
  std::shared_ptr<core::locker::testing::MemoryStore> store = std::make_shared<core::locker::testing::MemoryStore>();
  std::shared_ptr<queue::testing::FakeBackend> backend = std::make_shared<queue::testing::FakeBackend>("fake");
  std::string id;
  ElasticModule m;
};

TEST_F(ClusterStateTest, FirstRefreshRebuildsKnownStatesAndReportsTheRestAsCreated) {
  engine->indices = {{"kept", IndexState(3, "u-kept")}, {"fresh", IndexState(1, "u-fresh")}};
  core_elastic::IndexDocument record;
  // Differs from Digest("kept") on purpose: finding "stored-id" in the store later shows that the
  // entry was rebuilt from this record and not made anew.
  record.ID = "stored-id";
  record.Source = J(R"({"metadata":{"index_name":"kept","labels":{"health_status":"green"}},"payload":{"index_state":)" +
                    IndexState(3, "u-kept") + "}}")
                      .AsMap();
  engine->storedRecords = {record};
  Refresh(5);
  EXPECT_EQ(engine->searches, 1);
  std::vector<lang::Map> msgs = Messages();
  // Only "fresh" is reported, since "kept" has the same version, uuid and health in its record. A
  // fatal assertion is needed because msgs[0] is read next.
  ASSERT_EQ(Kinds(msgs), (std::vector<std::string>{"index_state_change:create",
                                                   "activity:index_state_change:create"}));
  const lang::Map& rec = msgs[0].at("payload").AsMap().at("index_state").AsMap();
  EXPECT_EQ(rec.at("id").AsString(), Digest("fresh"));
  EXPECT_EQ(rec.at("metadata").AsMap().at("index_name").AsString(), "fresh");
  EXPECT_EQ(rec.at("metadata").AsMap().at("labels").AsMap().at("health_status").AsString(), "green");
  EXPECT_EQ(Known().at("kept").AsMap().at("id").AsString(), "stored-id");
  EXPECT_EQ(Known().at("fresh").AsMap().at("id").AsString(), Digest("fresh"));
  ASSERT_TRUE(core_elastic::GetMetadata(id)->ClusterState.load());
  EXPECT_EQ(core_elastic::GetMetadata(id)->ClusterState.load()->Version, 5);
  // Routing snapshots went to the metrics queue: one per index, one per node.
  EXPECT_EQ(backend->Depth(queue::GetOrInitConfig("metrics")->ID), 3);
}

// Each case goes from index version 1 to 2 with at most one more field changed, and from green to
// yellow. No message may follow, yet the stored entry has to show the new health.
TEST_F(ClusterStateTest, NoiseOnlyChangesStoreTheEntryWithoutMessages) {
  const struct {
    const char* name;
    std::string next;
  } cases[] = {
      {"version", IndexState(2, "u")},
      {"in_sync_allocations", IndexState(2, "u", R"(,"in_sync_allocations":{"0":["b"]})")},
      {"primary_terms", IndexState(2, "u", R"(,"primary_terms":{"0":7})")},
      {"ilm", IndexState(2, "u", R"(,"ilm":{"phase":"warm"})")},
  };
  // Rises across the cases, so no refresh is dropped for a lower version: the first case uses 2
  // and 3, the last 8 and 9.
  int64_t version = 1;
  for (const auto& c : cases) {
    engine->indices = {{"logs", IndexState(1, "u")}};
    engine->health["logs"] = "green";
    (void)kv::DeleteKey(kIndexMetadataBucket, id);
    // With the stored entry deleted and the held state cleared, each case starts like a first
    // refresh.
    core_elastic::GetMetadata(id)->ClusterState.store(nullptr);
    Refresh(++version);
    (void)Messages();
    engine->indices = {{"logs", c.next}};
    engine->health["logs"] = "yellow";
    Refresh(++version);
    EXPECT_TRUE(Messages().empty()) << c.name;
    EXPECT_EQ(Known().at("logs").AsMap().at("health").AsString(), "yellow") << c.name;
  }
}

TEST_F(ClusterStateTest, HealthAloneKeepsTheStoredHealthAndAnUpdateReportsIt) {
  engine->indices = {{"logs", IndexState(1, "u")}};
  Refresh(1);
  (void)Messages();
  // The index version stays at 1, so the stored entry keeps green although the engine now says
  // red.
  engine->health["logs"] = "red";
  Refresh(2);
  EXPECT_TRUE(Messages().empty());
  EXPECT_EQ(Known().at("logs").AsMap().at("health").AsString(), "green") << "same index version: taken over";

  // With index version 2 and a new mappings field the entry is compared again. Health is still red
  // in the engine and green in the store, so the health change is reported now, ahead of the state
  // change.
  engine->indices = {{"logs", IndexState(2, "u", R"(,"mappings":{"x":1})")}};
  Refresh(3);
  std::vector<lang::Map> msgs = Messages();
  EXPECT_EQ(Kinds(msgs), (std::vector<std::string>{"activity:index_health_change:update",
                                                   "index_state_change:update",
                                                   "activity:index_state_change:update"}));
  const lang::Map& changed = msgs[2].at("payload").AsMap().at("activity").AsMap();
  ASSERT_TRUE(changed.at("changelog").IsList());
  // The index version went from 1 to 2 as well, but mappings is the one path listed.
  ASSERT_EQ(changed.at("changelog").AsList().size(), 1u) << "the version change is left out";
  EXPECT_EQ(changed.at("changelog").AsList()[0].AsMap().at("path").AsList()[0].AsString(), "mappings");
  EXPECT_EQ(Known().at("logs").AsMap().at("health").AsString(), "red");
}

TEST_F(ClusterStateTest, DeletedIndexIsReportedOnceAndLowerVersionsAreIgnored) {
  engine->indices = {{"logs", IndexState(1, "u")}};
  Refresh(4);
  (void)Messages();
  // The index is gone from here on, but the refresh at 3 is below the held 4, so the deletion must
  // not show until version 5.
  engine->indices.clear();
  Refresh(3);
  EXPECT_TRUE(Messages().empty()) << "a lower version changes nothing";
  EXPECT_EQ(core_elastic::GetMetadata(id)->ClusterState.load()->Version, 4);

  Refresh(5);
  std::vector<lang::Map> msgs = Messages();
  ASSERT_EQ(Kinds(msgs), (std::vector<std::string>{"index_state_change:delete",
                                                   "activity:index_state_change:delete"}));
  const lang::Map& rec = msgs[0].at("payload").AsMap().at("index_state").AsMap();
  EXPECT_EQ(rec.at("id").AsString(), Digest("logs"));
  EXPECT_EQ(rec.at("metadata").AsMap().at("labels").AsMap().at("health_status").AsString(), "unavailable");
  // The entry stays in the store, marked unavailable, which is why a further refresh does not
  // report the deletion again.
  Refresh(6);
  EXPECT_TRUE(Messages().empty());
  EXPECT_EQ(Known().at("logs").AsMap().at("health").AsString(), "unavailable");

  // Same name with a new uuid; the entry marked unavailable does not stop it from counting as
  // created.
  engine->indices = {{"logs", IndexState(1, "u2")}};
  Refresh(7);
  EXPECT_EQ(Kinds(Messages()), (std::vector<std::string>{"index_state_change:create",
                                                        "activity:index_state_change:create"}))
      << "an index that comes back is created again";
}

TEST_F(ClusterStateTest, ClusterFromTheFileHoldsTheStateOnly) {
  // Replaces the "elastic" registration made in SetUp. For this source the state is held in
  // memory, with no search, stored entry, change message or metrics snapshot.
  Register("file");
  engine->indices = {{"logs", IndexState(1, "u")}};
  Refresh(2);
  EXPECT_EQ(core_elastic::GetMetadata(id)->ClusterState.load()->Version, 2);
  EXPECT_TRUE(Messages().empty());
  EXPECT_TRUE(Known().empty());
  EXPECT_EQ(engine->searches, 0);
  EXPECT_EQ(backend->Depth(queue::GetOrInitConfig("metrics")->ID), 0);
}

}  // namespace
}  // namespace framework::modules::elastic
