/*
 * Runs the connector processor base end to end with a small connector that collects a preset
 * batch. The fixture rebuilds the process-wide registries around an in-memory key-value store, an
 * in-memory ORM and a fake queue. A typical test calls Init, puts the two records into a pipeline
 * context, calls Process and then pops the queue to see what was sent. Failures arrive as panics
 * rather than returned errors, so the tests compare panic texts. The shutdown state and the
 * deletion mark are global too and have to be undone before other code runs.
 */
#include "plugins/connectors/common/processor_base.h"

#include <gtest/gtest.h>

#include "framework/core/api/registration.h"
#include "framework/core/config/config.h"
#include "framework/core/global/global.h"
#include "framework/core/kv/kv.h"
#include "framework/core/lang/json.h"
#include "framework/core/locker/memory_store_test_support.h"
#include "framework/core/orm/facade.h"
#include "framework/core/orm/memory_backend_test.h"
#include "framework/core/pipeline/processor.h"
#include "framework/core/queue/fake_backend_test_support.h"
#include "framework/core/util/mapstr.h"
#include "framework/core/util/testing/panic_text.h"
#include "framework/lib/httpserver/recorder.h"
#include "modules/common/lookups.h"
#include "plugins/connectors/errors.h"

namespace plugins::connectors::common {

// Stands in for a connector's own settings. The preset Token shows whether a field the settings do
// not name survives unpacking.
struct BaseTestSettings {
  std::string Token = "keep";
  std::vector<std::string> Paths;
};
DECLARE_RECORD(BaseTestSettings);
DESCRIBE_RECORD(BaseTestSettings, NO_BASES, (Token, R"(config:"token")"), (Paths, R"(config:"paths")"));

namespace {

namespace global = framework::core::global;
namespace kv = framework::core::kv;

// The EXPECT checks record a failure but do not stop, and the results are dereferenced right
// after, so callers must pass valid JSON that forms a configuration.
config::Config Settings(std::string_view json) {
  auto v = lang::json::Parse(json);
  EXPECT_TRUE(v.has_value());
  auto cfg = config::NewConfigFrom(*v);
  EXPECT_TRUE(cfg.has_value());
  return *cfg;
}

// A connector whose Fetch collects the documents it was given.
class Collecting final : public ConnectorProcessorBase, public ConnectorAPI {
 public:
  std::string Name() const override { return "collecting"; }
  lang::error Fetch(pipeline::Context* ctx, const core::Connector& c, const core::DataSource& ds) override {
    // A failed enrichment or push leaves BatchCollect as a panic, so the return below is reached
    // only when the batch was sent or collection stopped quietly.
    BatchCollect(ctx, c, ds, batch);
    return nullptr;
  }
  // Passed on by value, so a run leaves it as it was and a second Process would send the same
  // documents again unless the test changes it.
  std::vector<core::Document> batch;
};

// An enrichment step that sees the batch and changes it in place; it can
// also mark the datasource deleted or begin the shutdown after it ran.
class Enrich final : public pipeline::Processor {
 public:
  std::string Name() const override { return "enrich_for_test"; }
  lang::error Process(pipeline::Context* ctx) override {
    // This is the list that is sent afterwards, so the summaries written through the reference in
    // the loop below show up in the messages.
    auto docs = GetDocuments(ctx);
    if (!docs) return lang::NewError("no documents");
    seen = docs->size();
    ++runs;
    for (core::Document& d : *docs) d.Summary = "enriched";
    return nullptr;
  }
  // Static because the pipeline builds its own instance through the registered factory and the
  // test never holds it. SetUp sets both counters back to zero.
  static inline size_t seen = 0;
  static inline int runs = 0;
};

class ProcessorBaseTest : public ::testing::Test {
 protected:
  // Clears each registry before registering into it, so that nothing left by an earlier test is
  // picked up.
  void SetUp() override {
    kv::internal::ResetForTest();
    queue::internal::ResetConfigsForTest();
    queue::internal::ResetBackendsForTest();
    kv::Register("memory", store_);
    framework::core::orm::internal::ResetRegistriesForTest();
    framework::core::orm::Register("memory", orm_);
    modules::common::SharedCache().Clear();
    queue::Register("fake", backend_);
    queue::RegisterDefaultHandler(backend_);
    // SetUp runs before each test, but the processor plugin is not among the things reset here, so
    // it is registered once per process.
    static std::once_flag once;
    std::call_once(once, [] {
      pipeline::RegisterProcessorPlugin("enrich_for_test", [](const config::Config&) -> lang::Result<pipeline::ProcessorPtr> {
        return std::make_shared<Enrich>();
      });
    });
    Enrich::seen = 0;
    Enrich::runs = 0;
    connector_ = std::make_shared<core::Connector>();
    connector_->Name = "conn";
    datasource_ = std::make_shared<core::DataSource>();
    // The same ID is used by the deletion marks, the stored texts and the reset route; TearDown
    // clears the mark for exactly this ID.
    datasource_->ID = "ds1";
    datasource_->Name = "docs";
  }
  // Undoes what a test may have left in process-wide state, even when one of its assertions ended
  // it early. A leftover shutdown state or deletion mark would stop the collecting in later tests.
  void TearDown() override {
    global::Env()->UpdateState(0);
    modules::common::MarkDatasourceNotDeleted("ds1");
    queue::internal::ResetBackendsForTest();
    queue::internal::ResetConfigsForTest();
    kv::internal::ResetForTest();
    modules::common::SharedCache().Clear();
    framework::core::orm::internal::ResetRegistriesForTest();
  }

  // Drains the queue and returns the messages in the order popped. A second call therefore returns
  // only what was pushed since the first.
  std::vector<std::string> Sent(const std::string& queueName = "indexing_documents") {
    queue::QueueConfigPtr q = queue::GetConfigByKey(queueName);
    std::vector<std::string> out;
    // No queue configuration under this name means that nothing was sent there, reported as an
    // empty list.
    if (!q) return out;
    while (true) {
      // The fake backend gives no count here, so a pop that times out after one millisecond marks
      // the end.
      auto r = backend_->Pop(q->ID, lang::Duration::Milliseconds(1));
      if (r.TimedOut) break;
      out.push_back(r.Data);
    }
    return out;
  }

  // Gives a fresh context with both records in place, as the dispatcher would leave it. Tests
  // about missing records acquire a bare context instead.
  std::shared_ptr<pipeline::Context> Context() {
    pipeline::PipelineConfigV2 cfg;
    cfg.Name = "dynamic-datasource-task-ds1";
    auto ctx = pipeline::AcquireContext(cfg);
    SetBasicInfo(ctx.get(), connector_, datasource_);
    return ctx;
  }

  static core::Document Doc(std::string id) {
    core::Document d;
    d.ID = std::move(id);
    d.Title = "t-" + d.ID;
    return d;
  }

  // GoogleTest builds a new fixture object for each test, so the stores and the fake queue start
  // empty every time.
  std::shared_ptr<framework::core::locker::testing::MemoryStore> store_ =
      std::make_shared<framework::core::locker::testing::MemoryStore>();
  // Kept under its concrete type so that tests can pop messages and switch on push failures.
  std::shared_ptr<queue::testing::FakeBackend> backend_ = std::make_shared<queue::testing::FakeBackend>("fake");
  std::shared_ptr<framework::core::orm::testing::MemoryORM> orm_ =
      std::make_shared<framework::core::orm::testing::MemoryORM>();
  std::shared_ptr<core::Connector> connector_;
  std::shared_ptr<core::DataSource> datasource_;
};

TEST_F(ProcessorBaseTest, InitDefaultsAndRefusals) {
  Collecting p;
  p.Init(Settings("{}"), &p);
  ASSERT_NE(p.BaseConfig().Queue, nullptr);
  EXPECT_EQ(p.BaseConfig().Queue->Name, "indexing_documents");
  EXPECT_EQ(p.BaseConfig().MessageField, "messages");

  Collecting named;
  // "paths" is not a setting of the base. Init has to accept it, because connector settings and
  // base settings come from the same map.
  named.Init(Settings(R"({"queue": {"name": "elsewhere"}, "paths": ["/x"]})"), &named);
  EXPECT_EQ(named.BaseConfig().Queue->Name, "elsewhere");

  Collecting empty;
  // An explicit empty text replaces the default "messages" and so reaches the check; leaving the
  // key out would not.
  EXPECT_EQ(framework::core::util::testing::PanicText([&] { empty.Init(Settings(R"({"message_field": ""})"), &empty); }),
            "message field is empty");
}

TEST_F(ProcessorBaseTest, OneDocumentIsOneMessageOfItsJSON) {
  Collecting p;
  p.Init(Settings("{}"), &p);
  core::Document d = Doc("d1");
  p.batch = {d};
  auto ctx = Context();
  ASSERT_EQ(p.Process(ctx.get()), nullptr);
  std::vector<std::string> sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], DocumentMessage(d));
  // The checks from here on pin the wire format: no newline at the end, "id" first and "processed"
  // last. The objects "source" and "ai_insights" are written even though Doc sets only ID and
  // Title.
  EXPECT_FALSE(sent[0].ends_with("\n"));
  EXPECT_TRUE(sent[0].starts_with(R"({"id":"d1",)")) << sent[0];
  EXPECT_NE(sent[0].find(R"("source":{)"), std::string::npos) << sent[0];
  EXPECT_NE(sent[0].find(R"("ai_insights":{)"), std::string::npos) << sent[0];
  EXPECT_TRUE(sent[0].ends_with(R"("processed":false})")) << sent[0];
}

TEST_F(ProcessorBaseTest, EnrichmentSeesTheWholeBatchFirstAndItsChangesAreSent) {
  pipeline::PipelineConfigV2 enrichment;
  enrichment.Name = "enrich";
  // A processor entry is a map from the registered plugin name to its settings, which are empty
  // here.
  enrichment.Processors.push_back(lang::Map{{"enrich_for_test", lang::Value(lang::Map{})}});
  datasource_->EnrichmentPipeline = enrichment;
  Collecting p;
  p.Init(Settings("{}"), &p);
  p.batch = {Doc("a"), Doc("b"), Doc("c")};
  auto ctx = Context();
  ASSERT_EQ(p.Process(ctx.get()), nullptr);
  // One run that saw three documents, rather than three runs that saw one each, proves that the
  // batch was enriched as a whole.
  EXPECT_EQ(Enrich::seen, 3u);
  std::vector<std::string> sent = Sent();
  ASSERT_EQ(sent.size(), 3u);
  for (const std::string& m : sent) EXPECT_NE(m.find(R"("summary":"enriched")"), std::string::npos) << m;

  // An empty batch still runs the enrichment once and sends nothing.
  p.batch.clear();
  ASSERT_EQ(p.Process(ctx.get()), nullptr);
  // The counter spans both Process calls: one run for the batch of three and one for the empty
  // batch make two.
  EXPECT_EQ(Enrich::runs, 2);
  EXPECT_TRUE(Sent().empty());
}

TEST_F(ProcessorBaseTest, BatchStopsOnShutdownDeletionCancellationAndPushFailure) {
  struct Case {
    const char* name;
    // Brings on the trouble after the first document has been pushed and before the batch is
    // collected.
    std::function<void(pipeline::Context*)> before;
    std::string wantPanic;  // empty: no error
    // Messages expected beyond the first document. It is 0 in each case, since the trouble is
    // there before the batch starts.
    size_t wantSent;
  };
  Case cases[] = {
      {"shutdown", [](pipeline::Context*) { global::Env()->UpdateState(1); }, "", 0},
      {"deleted", [](pipeline::Context*) { modules::common::MarkDatasourceDeleted("ds1"); },
       "datasource has been deleted, skip further collect", 0},
      {"cancelled", [](pipeline::Context* c) { c->CancelTask(); }, "context canceled: context canceled", 0},
      {"push refused", [this](pipeline::Context*) { backend_->fail_push = true; }, "push refused", 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Collecting p;
    p.Init(Settings("{}"), &p);
    auto ctx = Context();
    // The first document goes out before the trouble begins.
    p.Collect(ctx.get(), *connector_, *datasource_, Doc("first"));
    tc.before(ctx.get());
    p.batch = {Doc("x"), Doc("y")};
    // Shutdown is the one case that expects no text, because BatchCollect then stops without
    // raising.
    std::string got = framework::core::util::testing::PanicText([&] { (void)p.Process(ctx.get()); }, "");
    EXPECT_EQ(got, tc.wantPanic);
    // The cases share the environment, the deletion mark and the backend, so each is restored
    // before the next case runs.
    global::Env()->UpdateState(0);
    modules::common::MarkDatasourceNotDeleted("ds1");
    backend_->fail_push = false;
    // The document pushed before the trouble stays in the queue, giving 1 + 0 messages. Draining
    // it here also leaves the queue empty for the next case.
    EXPECT_EQ(Sent().size(), 1u + tc.wantSent);
  }
}

TEST_F(ProcessorBaseTest, CancellationResolvesToCodeThree) {
  Collecting p;
  p.Init(Settings("{}"), &p);
  auto ctx = Context();
  ctx->CancelTask();
  p.batch = {Doc("x")};
  // Catches the panic by hand because the error object itself is needed to resolve the code, not
  // just its text.
  try {
    (void)p.Process(ctx.get());
    ADD_FAILURE() << "no panic";
  } catch (const lang::Panic& e) {
    EXPECT_EQ(connectors::ResolveCode(e.Error()), connectors::kCodeCanceled);
  }
}

TEST_F(ProcessorBaseTest, MissingRecordsInTheContext) {
  Collecting p;
  p.Init(Settings("{}"), &p);
  pipeline::PipelineConfigV2 cfg;
  cfg.Name = "p1";
  // Neither record is set yet. The connector is reported first, which shows the order of the two
  // checks.
  auto ctx = pipeline::AcquireContext(cfg);
  EXPECT_EQ(framework::core::util::testing::PanicText([&] { (void)p.Process(ctx.get()); }),
            "invalid connector in pipeline context [p1][" + ctx->ID() + "]");
  // A value of the wrong type under the key is refused with the same message as a missing one.
  ctx->Set(kConnectorKey, lang::Value("not a record"));
  EXPECT_EQ(framework::core::util::testing::PanicText([&] { (void)p.Process(ctx.get()); }),
            "invalid connector in pipeline context [p1][" + ctx->ID() + "]");
  // The valid connector replaces the text set above, so the check now gets as far as the null
  // datasource.
  SetBasicInfo(ctx.get(), connector_, nullptr);
  EXPECT_EQ(framework::core::util::testing::PanicText([&] { (void)p.Process(ctx.get()); }),
            "invalid datasource in pipeline context [p1][" + ctx->ID() + "]");
}

TEST_F(ProcessorBaseTest, LastModifiedTimeRoundTripAndMustParseConfig) {
  Collecting p;
  p.Init(Settings("{}"), &p);
  // A datasource without a stored text gives an empty string, not an error.
  EXPECT_EQ(p.GetLastModifiedTime("ds1").value(), "");
  ASSERT_EQ(p.SaveLastModifiedTime("ds1", "2026-01-01T00:00:00Z"), nullptr);
  EXPECT_EQ(p.GetLastModifiedTime("ds1").value(), "2026-01-01T00:00:00Z");
  // Texts are kept per datasource, so saving for ds1 leaves ds2 empty.
  EXPECT_EQ(p.GetLastModifiedTime("ds2").value(), "");

  core::DataSource ds;
  ds.Name = "docs";
  // Names only "paths", so Paths is filled while Token must keep its preset "keep".
  ds.Connector.Config = lang::Value(lang::Map{{"paths", lang::Value(lang::List{lang::Value("/a")})}});
  BaseTestSettings own;
  p.MustParseConfig(ds, &own);
  EXPECT_EQ(own.Token, "keep");
  EXPECT_EQ(own.Paths, std::vector<std::string>{"/a"});
}

TEST_F(ProcessorBaseTest, ResetRouteForgetsTheTextOfAKnownDatasourceOnly) {
  RegisterRoutes();
  Collecting p;
  p.Init(Settings("{}"), &p);
  ASSERT_EQ(p.SaveLastModifiedTime("ds1", "x"), nullptr);
  // Makes ds1 a known datasource; "nope" gets no record and is expected to answer 404.
  orm_->Put("datasource", "ds1", *lang::json::Encode(*datasource_));
  struct Case {
    const char* method;
    const char* id;
    // Value of the Sec-Fetch-Site request header; an empty text sends no such header.
    const char* site;
    int want;
    const char* wantBody;
  } cases[] = {
      {"GET", "ds1", "cross-site", 403, "acknowledged\": false"},
      {"GET", "nope", "", 404, "acknowledged\": false"},
      {"DELETE", "ds1", "", 200, "acknowledged\": true"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.id);
    framework::core::api::internal::WithWebTables([&](framework::core::api::internal::WebTables& t) {
      // The handler is taken from the route table and called directly. No path matching takes
      // place, so the "x" in the request path is irrelevant and the ID comes from the Params
      // passed in.
      auto& route = t.routes[framework::core::api::Method(tc.method)]["/datasource/:id/reset_last_modified_time"];
      ASSERT_TRUE(route.Handler);
      auto r = framework::lib::httpserver::NewRequest(tc.method, "/datasource/x/reset_last_modified_time", "");
      if (*tc.site) r.Header.Set("Sec-Fetch-Site", tc.site);
      framework::lib::httpserver::ResponseRecorder w;
      route.Handler(w, r, framework::core::api::router::Params{{"id", tc.id}});
      EXPECT_EQ(w.Code, tc.want);
      EXPECT_NE(w.Body.find(tc.wantBody), std::string::npos) << w.Body;
    });
  }
  // The DELETE case, the only one answered with 200, has removed the text saved at the start.
  EXPECT_EQ(p.GetLastModifiedTime("ds1").value(), "");
}

}  // namespace
}  // namespace plugins::connectors::common
