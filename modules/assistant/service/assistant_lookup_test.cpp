/*
 * Runs the assistant lookup against an in-memory ORM and checks the defaults it fills in, the "*"
 * lists, the type settings, the cache and the count of enabled assistants. Each test writes raw
 * JSON records into the backend and reads them back through the service functions, so decoding,
 * preparing and caching are exercised together. Writes go straight to the backend and leave the
 * cache alone, which is how a test tells a cached answer from a fresh one. The fixture resets the
 * ORM registries and the shared cache around each test, because the tests share both.
 */
#include "modules/assistant/service/assistant_lookup.h"

#include <gtest/gtest.h>

#include "framework/core/lang/json.h"
#include "framework/core/orm/facade.h"
#include "framework/core/orm/memory_backend_test.h"
#include "modules/assistant/llmchain/final_answer.h"
#include "modules/assistant/llmchain/query_intent.h"
#include "modules/common/lookups.h"

namespace modules::assistant::service {
namespace {

namespace orm = framework::core::orm;
using ::modules::common::SharedCache;

class AssistantLookupTest : public ::testing::Test {
 protected:
  // The registries are emptied before the backend is registered, so this test's backend is the
  // only one in place. The cache must be emptied too: the count of assistants has no identifier to
  // tell one test's entry from another's.
  AssistantLookupTest() : backend_(std::make_shared<orm::testing::MemoryORM>()) {
    orm::internal::ResetRegistriesForTest();
    orm::Register("memory", backend_);
    SharedCache().Clear();
  }
  ~AssistantLookupTest() override {
    SharedCache().Clear();
    orm::internal::ResetRegistriesForTest();
  }
  // Takes the storage key from the JSON's own "id", so the two cannot differ. A failed ASSERT
  // leaves only this helper, not the calling test, which then carries on without the record.
  void Put(const std::string& json) {
    auto v = lang::json::Parse(json);
    ASSERT_TRUE(v.has_value());
    backend_->Put("assistant", v->Find("id")->AsString(), json);
  }
  // Joins the JSON by hand without escaping, so `id` must hold no quotes or backslashes.
  // ("datasource", "ds2", false) stores {"id":"ds2","enabled":false}.
  void PutEnabled(const std::string& index, const std::string& id, bool enabled) {
    backend_->Put(index, id, R"({"id":")" + id + R"(","enabled":)" + (enabled ? "true" : "false") + "}");
  }

  std::shared_ptr<orm::testing::MemoryORM> backend_;
};

// Iterations 0 and 1 both become 5 while 2 is kept, which pins the threshold between 1 and 2. Rows
// without "mcp_servers" also expect 5.
TEST_F(AssistantLookupTest, PreparesDefaultsAndKeepsGivenValues) {
  struct {
    const char* name;
    const char* json;
    int iterations;
    const char* rolePrompt;
    const char* answerTemplate;  // null: the built-in one
  } rows[] = {
      {"iterations 0", R"({"id":"a0","mcp_servers":{"max_iterations":0}})", 5, nullptr, nullptr},
      {"iterations 1", R"({"id":"a1","mcp_servers":{"max_iterations":1}})", 5, nullptr, nullptr},
      {"iterations 2", R"({"id":"a2","mcp_servers":{"max_iterations":2}})", 2, nullptr, nullptr},
      {"own prompts", R"({"id":"a3","role_prompt":"Be terse.","answering_model":{"prompt":{"template":"T {{.query}}"}}})",
       5, "Be terse.", "T {{.query}}"},
      {"empty template", R"({"id":"a4","answering_model":{"prompt":{"template":""}}})", 5, nullptr, nullptr},
  };
  for (const auto& r : rows) {
    // Each row needs its own id: prepared records are cached by id, so a reused one would return
    // the record of an earlier row.
    Put(r.json);
    std::string id = lang::json::Parse(r.json)->Find("id")->AsString();
    AssistantLookup got = InternalGetAssistant(lang::Background(), id);
    ASSERT_FALSE(got.Err) << r.name << ": " << got.Err.Error();
    ASSERT_TRUE(got.Exists && got.Assistant) << r.name;
    EXPECT_EQ(got.Assistant->MCPServers.MaxIterations, r.iterations) << r.name;
    EXPECT_EQ(got.Assistant->RolePrompt, r.rolePrompt ? r.rolePrompt : kDefaultRolePrompt) << r.name;
    ASSERT_TRUE(got.Assistant->AnsweringModel.Prompt) << r.name;
    EXPECT_EQ(got.Assistant->AnsweringModel.Prompt->PromptTemplate,
              r.answerTemplate ? std::string_view(r.answerTemplate) : llmchain::kDefaultAnswerTemplate)
        << r.name;
  }
}

TEST_F(AssistantLookupTest, AStarStandsForEveryEnabledRecordWhileTheJSONKeepsIt) {
  PutEnabled("datasource", "ds1", true);
  PutEnabled("datasource", "ds2", false);
  PutEnabled("datasource", "ds3", true);
  PutEnabled("mcpserver", "m1", true);
  Put(R"({"id":"star","datasource":{"ids":["*"]},"mcp_servers":{"ids":["m9",""]}})");
  // ds2 is disabled but named outright, and is expected to stay: the enabled filter applies to the
  // expansion of "*", not to a written list.
  Put(R"({"id":"listed","datasource":{"ids":["ds2"]}})");

  AssistantLookup star = InternalGetAssistant(lang::Background(), "star");
  ASSERT_TRUE(star.Assistant) << (star.Err ? star.Err.Error() : "missing");
  EXPECT_EQ(star.Assistant->Datasource.GetIDs(), (std::vector<std::string>{"ds1", "ds3"}));
  EXPECT_EQ(star.Assistant->MCPServers.GetIDs(), (std::vector<std::string>{"m1"}));
  // GetIDs gives the resolved list while encoding still writes the stored "*", so a record that is
  // encoded again does not freeze today's datasources into it.
  std::string json = *lang::json::Encode(*star.Assistant);
  EXPECT_NE(json.find(R"("ids":["*"])"), std::string::npos) << json;

  AssistantLookup listed = InternalGetAssistant(lang::Background(), "listed");
  ASSERT_TRUE(listed.Assistant);
  EXPECT_EQ(listed.Assistant->Datasource.GetIDs(), (std::vector<std::string>{"ds2"}));
}

TEST_F(AssistantLookupTest, ThePreparedRecordIsCachedUntilDropped) {
  Put(R"({"id":"c1","name":"first"})");
  AssistantLookup one = InternalGetAssistant(lang::Background(), "c1");
  ASSERT_TRUE(one.Assistant);
  // Overwrites the record behind the cache. Comparing pointers below proves that the very same
  // object is handed out, not an equal one.
  Put(R"({"id":"c1","name":"second"})");
  AssistantLookup two = InternalGetAssistant(lang::Background(), "c1");
  EXPECT_EQ(two.Assistant.get(), one.Assistant.get());
  ClearAssistantCache("c1");
  EXPECT_EQ(InternalGetAssistant(lang::Background(), "c1").Assistant->Name, "second");

  AssistantLookup missing = InternalGetAssistant(lang::Background(), "nobody");
  EXPECT_FALSE(missing.Exists);
  EXPECT_FALSE(missing.Err);
  EXPECT_FALSE(missing.Assistant);

  // The fault sits in the backend, so the cached record has to be dropped as well; otherwise the
  // lookup would answer "second" from the cache and never meet the error.
  backend_->FailNext("get:c1", lang::NewError("engine down"));
  ClearAssistantCache("c1");
  AssistantLookup failed = InternalGetAssistant(lang::Background(), "c1");
  ASSERT_TRUE(failed.Err);
  EXPECT_FALSE(failed.Assistant);
}

TEST_F(AssistantLookupTest, TypeSettingsAreDecodedAndAFailedResearchCheckIsNotCached) {
  // One model comes without a prompt and must get the built-in one; the other brings "mine", which
  // must survive the defaulting.
  Put(R"({"id":"think","type":"deep_think","config":{"intent_analysis_model":{"provider_id":"p","name":"m"},
          "picking_doc_model":{"name":"pick","prompt":{"template":"mine"}}}})");
  AssistantLookup think = InternalGetAssistant(lang::Background(), "think");
  ASSERT_TRUE(think.Assistant) << (think.Err ? think.Err.Error() : "missing");
  ASSERT_TRUE(think.Assistant->DeepThinkCfg);
  const core::DeepThinkConfig& cfg = *think.Assistant->DeepThinkCfg;
  EXPECT_EQ(cfg.IntentAnalysisModel.ProviderID, "p");
  ASSERT_TRUE(cfg.IntentAnalysisModel.Prompt);
  EXPECT_EQ(cfg.IntentAnalysisModel.Prompt->PromptTemplate, llmchain::kQueryIntentPrompt);
  EXPECT_EQ(cfg.PickingDocModel.Prompt->PromptTemplate, "mine");

  Put(R"({"id":"research","type":"deep_research","config":{"max_steps":-1}})");
  AssistantLookup bad = InternalGetAssistant(lang::Background(), "research");
  EXPECT_TRUE(bad.Exists);
  ASSERT_TRUE(bad.Err);
  EXPECT_EQ(bad.Err.Error(), "max_steps must be positive");
  // The record is replaced without ClearAssistantCache, so the next lookup succeeds only if the
  // failed one left nothing in the cache.
  Put(R"({"id":"research","type":"deep_research","config":{"max_steps":3}})");
  AssistantLookup good = InternalGetAssistant(lang::Background(), "research");
  ASSERT_TRUE(good.Assistant) << (good.Err ? good.Err.Error() : "missing");
  ASSERT_TRUE(good.Assistant->DeepResearchCfg);
  EXPECT_EQ(good.Assistant->DeepResearchCfg->MaxSteps, 3);
  // The config gives only "max_steps", so this value comes from the defaults merged under it.
  EXPECT_EQ(good.Assistant->DeepResearchCfg->ResearchDepth, "basic");
}

TEST_F(AssistantLookupTest, TheCountIsCachedUntilCleared) {
  PutEnabled("assistant", "x1", true);
  auto count = CountAssistants();
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 1);
  // x2 is stored after the first count, so 1 is the cached number and 2 appears only after the
  // clear.
  PutEnabled("assistant", "x2", true);
  EXPECT_EQ(*CountAssistants(), 1);
  ClearAssistantsCache();
  EXPECT_EQ(*CountAssistants(), 2);
}

}  // namespace
}  // namespace modules::assistant::service
