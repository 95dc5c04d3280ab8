/*
 * Runs the module's cluster health check directly, without a scheduler, against an engine held in
 * memory. The same engine is registered as the checked cluster and named as the system cluster, so
 * the health it reports and the documents written because of it meet in one object. SetUp prepares
 * the registries, the ORM handler and the cluster's document before a check can run. The tests
 * then change the engine's status or the cluster's source and look at the written documents and
 * the kept health.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "framework/core/elastic/registry.h"
#include "framework/core/elastic/test_fixture.h"
#include "framework/core/elastic/test_support.h"
#include "framework/core/event/audit.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/json.h"
#include "framework/core/orm/facade.h"
#include "framework/modules/elastic/elastic_module.h"
#include "framework/modules/elastic/orm/elastic_orm.h"

namespace framework::modules::elastic {
namespace {

namespace coreorm = ::framework::core::orm;
namespace global = ::framework::core::global;

// One engine serving as both the system cluster and the checked cluster: it
// answers the health it is given, keeps the documents indexed into it and
// explains allocation with a fixed text.
class ScriptedEngine final : public core_elastic::testing::UnimplementedAPI {
 public:
  // Reported by the next ClusterHealth call; a test assigns it to make the cluster change state.
  std::string status = "yellow";
  std::map<std::string, lang::Map> docs;  // "index/id" -> source
  // Grows with each write, also when a key is written again, so its size counts writes while
  // `docs` keeps just the latest source.
  std::vector<std::string> indexed;       // "index/id" in order

  core_elastic::Answer<std::shared_ptr<core_elastic::ClusterHealth>> ClusterHealth(
      const core_elastic::OptionalContext&) override {
    auto h = std::make_shared<core_elastic::ClusterHealth>();
    h->StatusCode = 200;
    h->Status = status;
    // A node count of zero in the kept health would make the check treat an equal status as a
    // change.
    h->NumberOfNodes = 1;
    return {h, nullptr};
  }
  core_elastic::Answer<std::shared_ptr<core_elastic::GetResponse>> Get(const std::string& index, const std::string&,
                                                                       const std::string& id) override {
    auto r = std::make_shared<core_elastic::GetResponse>();
    auto it = docs.find(index + "/" + id);
    // A missing document is an answer with Found false and no error, which leads the module into
    // its "not found" branch, not its error branch.
    r->StatusCode = it == docs.end() ? 404 : 200;
    r->Found = it != docs.end();
    if (r->Found) r->Source = it->second;
    return {r, nullptr};
  }
  core_elastic::Answer<std::shared_ptr<core_elastic::InsertResponse>> Index(const std::string& index,
                                                                            const std::string&, const lang::Value& id,
                                                                            const lang::Value& doc,
                                                                            const std::string&) override {
    // The document goes through JSON text and back, so the tests read the stored key names, such
    // as "payload" for the activity's Fields.
    std::string text;
    EXPECT_EQ(lang::json::Write(text, doc), nullptr);
    lang::Result<lang::Value> parsed = lang::json::Parse(text);
    EXPECT_TRUE(parsed);
    docs[index + "/" + id.AsString()] = parsed->AsMap();
    indexed.push_back(index + "/" + id.AsString());
    return {std::make_shared<core_elastic::InsertResponse>(), nullptr};
  }
  core_elastic::Answer<std::string> ClusterAllocationExplain(const core_elastic::OptionalContext&, const std::string&,
                                                             const core_elastic::QueryValues&) override {
    return {"explained", nullptr};
  }
};

class HealthCheckTest : public core_elastic::testing::ElasticTest {
 protected:
  void SetUp() override {
    ElasticTest::SetUp();
    // Cleared here and again in TearDown, so that a handler holding one test's engine does not
    // stay registered for the next.
    coreorm::internal::ResetRegistriesForTest();
    id = Unique("health");
    core_elastic::ElasticsearchConfig cfg;
    cfg.ID = id;
    cfg.Name = id;
    cfg.Enabled = true;
    // This source is what allows the status to be written back; the second test changes it.
    cfg.Source = "elastic";
    cfg.Endpoint = "http://" + id + ":9200";
    core_elastic::RegisterInstance(cfg, engine);
    // Points the system cluster at the checked cluster, so status updates and activities land in
    // the same engine.
    global::Register(kSystemClusterIDKey, lang::Value(id));
    orm::ORMConfig ormConfig;
    ormConfig.Enabled = true;
    coreorm::Register("elastic", std::make_shared<orm::ElasticORM>(engine, ormConfig));
    // The index names are asked for after the ORM handler is registered, since they are looked up
    // through the ORM.
    core_elastic::ElasticsearchConfig clusterRecord;
    clusterIndex = coreorm::GetIndexName(coreorm::RecordRef(&clusterRecord));
    core::event::Activity activityRecord;
    activityIndex = coreorm::GetIndexName(coreorm::RecordRef(&activityRecord));
    // The document must exist or the status update stops before writing. Having no labels, it
    // makes the first activity report "unknown" as the old status.
    engine->docs[clusterIndex + "/" + id] = lang::Map{{"name", lang::Value(id)}};
    m.SetupWith(ModuleConfig{}, {});
  }
  void TearDown() override {
    coreorm::internal::ResetRegistriesForTest();
    ElasticTest::TearDown();
  }
  // The activities recorded so far, oldest first.
  std::vector<lang::Map> Activities() const {
    std::vector<lang::Map> out;
    for (const std::string& key : engine->indexed) {
      // A match at position 0 is a prefix test, and the added slash keeps out indexes whose names
      // merely start with the activity index's name.
      if (key.rfind(activityIndex + "/", 0) == 0) out.push_back(engine->docs.at(key));
    }
    return out;
  }
  // No labels give an empty map, whereas a missing cluster document throws from `at`.
  lang::Map StoredLabels() const {
    const lang::Map& doc = engine->docs.at(clusterIndex + "/" + id);
    auto it = doc.find("labels");
    return it == doc.end() ? lang::Map{} : it->second.AsMap();
  }
  static std::string Label(const lang::Map& activity, const std::string& key) {
    const lang::Map& labels = activity.at("metadata").AsMap().at("labels").AsMap();
    auto it = labels.find(key);
    return it == labels.end() || !it->second.IsString() ? "<none>" : it->second.AsString();
  }

  std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
  std::string id, clusterIndex, activityIndex;
  ElasticModule m;
};

// The first check finds no kept health and so writes the cluster document and one activity. Each
// later move of the status should add exactly one more activity.
TEST_F(HealthCheckTest, StatusMovesAreWrittenBackOnceEach) {
  m.clusterHealthCheck(id, false);
  ASSERT_EQ(Activities().size(), 1u);
  EXPECT_EQ(StoredLabels().at("health_status").AsString(), "yellow");
  EXPECT_EQ(Label(Activities()[0], "from"), "unknown") << "the stored document had no labels";
  EXPECT_EQ(Label(Activities()[0], "to"), "yellow");
  EXPECT_EQ(Label(Activities()[0], "cluster_id"), id);
  EXPECT_EQ(Activities()[0].at("metadata").AsMap().at("name").AsString(), "cluster_health_change");
  EXPECT_TRUE(Activities()[0].at("payload").IsNull()) << "no payload unless red";

  // The same status again, forced or not: the label is not written again.
  clock.Advance(lang::Duration::Seconds(2));
  // Two different guards are exercised: the unforced check sees an unchanged status, while the
  // forced one reaches the status update and stops at the equal label.
  const size_t writes = engine->indexed.size();
  m.clusterHealthCheck(id, false);
  m.clusterHealthCheck(id, true);
  EXPECT_EQ(engine->indexed.size(), writes);

  // Yellow to red is a change against the kept health, and red also makes the module ask for the
  // allocation explanation.
  engine->status = "red";
  clock.Advance(lang::Duration::Seconds(2));
  m.clusterHealthCheck(id, false);
  ASSERT_EQ(Activities().size(), 2u);
  EXPECT_EQ(StoredLabels().at("health_status").AsString(), "red");
  EXPECT_EQ(Label(Activities()[1], "from"), "yellow");
  EXPECT_EQ(Activities()[1].at("payload").AsMap().at("cluster_health").AsMap().at("allocation_explain").AsString(),
            "explained");
  std::shared_ptr<const core_elastic::ClusterHealth> kept = core_elastic::GetMetadata(id)->Health.load();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Status, "red");
}

// The check is forced, so it enters the write-back branch whatever the status; the source alone
// then holds back the writes. The health is still kept in the metadata.
TEST_F(HealthCheckTest, ClustersFromTheFileAreNotWrittenBack) {
  core_elastic::ElasticsearchConfig cfg = *core_elastic::GetConfig(id);
  cfg.Source = "file";
  core_elastic::RegisterInstance(cfg, engine);
  m.clusterHealthCheck(id, true);
  EXPECT_TRUE(engine->indexed.empty());
  EXPECT_TRUE(core_elastic::GetMetadata(id)->Health.load());
}

}  // namespace
}  // namespace framework::modules::elastic
