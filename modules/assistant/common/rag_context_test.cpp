/*
 * Checks how request parameters, a header and an assistant's configuration combine into a
 * retrieval context, and how that context settles on the model that writes the answer. The first
 * tests send in-memory requests through NewRagContext and read the resulting fields. The later
 * ones fill a RAGContext by hand and call MustGetAnsweringModel, which either returns a model or
 * raises a panic. Where defaults from the server settings matter, a fixture keeps them in an
 * in-memory key-value store and resets the app config after writing, so that the next lookup sees
 * the new values.
 */
#include "modules/assistant/common/rag_context.h"

#include <gtest/gtest.h>

#include "framework/core/config/config.h"
#include "framework/core/env/env.h"
#include "framework/core/global/global.h"
#include "framework/core/kv/kv.h"
#include "framework/core/lang/panic.h"
#include "framework/core/locker/memory_store_test_support.h"
#include "modules/common/app_config.h"
#include "framework/lib/httpserver/recorder.h"

namespace modules::assistant::common {
namespace {

// Both lists are switched on here, so the identifiers given limit what a request can select. A
// test that needs a list switched off has to build its own assistant.
std::shared_ptr<const core::Assistant> AssistantWith(std::vector<std::string> datasources,
                                                     std::vector<std::string> servers) {
  auto a = std::make_shared<core::Assistant>();
  a->Name = "helper";
  a->Datasource.Enabled = true;
  a->Datasource.IDs = std::move(datasources);
  a->MCPServers.Enabled = true;
  a->MCPServers.IDs = std::move(servers);
  return a;
}

// The result is the overlap of the request and the assistant, in the assistant's order: "C,B"
// against {B, C} gives "B,C". Leaving the parameter out selects nothing; it does not stand for the
// assistant's whole list.
TEST(NewRagContext, NarrowsDatasourcesAndServersToTheAssistant) {
  struct Case {
    const char* name;
    std::string target;
    std::string wantDatasource;
    // Servers come through only when the request also switches mcp on, and "TRUE" counts as on.
    // With m3,m1 requested from {m1, m2, m3} the expected list is m1, m3.
    std::vector<std::string> wantServers;
  } cases[] = {
      {"A and B for an assistant of B and C", "/x?datasource=A,B", "B", {}},
      {"only an identifier the assistant lacks", "/x?datasource=A", "", {}},
      {"no datasource parameter", "/x", "", {}},
      {"assistant order wins", "/x?datasource=C,B", "B,C", {}},
      {"servers without mcp", "/x?mcp_servers=m1,m2", "", {}},
      {"servers with mcp", "/x?mcp=TRUE&mcp_servers=m3,m1", "", {"m1", "m3"}},
      {"mcp without servers", "/x?mcp=true", "", {}},
  };
  for (const Case& c : cases) {
    auto r = httpserver::NewRequest("POST", c.target);
    auto rag = NewRagContext(r, AssistantWith({"B", "C"}, {"m1", "m2", "m3"}), "s1");
    ASSERT_TRUE(rag.has_value()) << c.name;
    EXPECT_EQ((*rag)->Datasource, c.wantDatasource) << c.name;
    EXPECT_EQ((*rag)->MCPServers, c.wantServers) << c.name;
    EXPECT_EQ((*rag)->SessionID, "s1") << c.name;
  }
}

// With no assistant there is no list to narrow by, so the fields come from the request and the
// defaults. "True" switches search on, and the absent mcp parameter leaves that switch off.
TEST(NewRagContext, ReadsSwitchesPagingFiltersAndTheIntegrationHeader) {
  auto r = httpserver::NewRequest(
      "POST", "/x?search=True&deep_thinking=yes&from=5&size=abc&category=c&tags=t&subcategory=s&rich_category=rc");
  r.Header.Set("APP-INTEGRATION-ID", "int-1");
  auto rag = NewRagContext(r, nullptr, "s");
  ASSERT_TRUE(rag.has_value());
  const RAGContext& c = **rag;
  EXPECT_TRUE(c.SearchDB);
  EXPECT_FALSE(c.DeepThink);  // "yes" keeps the default
  EXPECT_FALSE(c.MCP);
  EXPECT_EQ(c.From, 5);
  EXPECT_EQ(c.Size, 10);  // not a number: the default
  EXPECT_EQ(c.Category, "c");
  EXPECT_EQ(c.Tags, "t");
  EXPECT_EQ(c.Subcategory, "s");
  EXPECT_EQ(c.RichCategory, "rc");
  EXPECT_EQ(c.IntegrationID, "int-1");
}

// The assistant's {"B"} would cut "A,B" down to "B" if the list were enabled. Switched off, it is
// ignored and both requested identifiers stay.
TEST(NewRagContext, DisabledAssistantListLeavesTheRequestAlone) {
  auto a = std::make_shared<core::Assistant>();
  a->Datasource.Enabled = false;
  a->Datasource.IDs = {"B"};
  auto r = httpserver::NewRequest("POST", "/x?datasource=A,B");
  auto rag = NewRagContext(r, a, "s");
  EXPECT_EQ((*rag)->Datasource, "A,B");
}

}  // namespace
}  // namespace modules::assistant::common

namespace modules::assistant::common {
namespace {

namespace config = framework::core::config;
namespace env = framework::core::env;
namespace global = framework::core::global;
namespace kv = framework::core::kv;

// Turns the raised panic into text that a test can compare. An empty result means nothing was
// raised, so comparing with a real message also fails when the call unexpectedly succeeds.
std::string AnsweringPanic(const RAGContext& rag) {
  try {
    (void)rag.MustGetAnsweringModel();
  } catch (const lang::Panic& p) {
    // A panic may carry an error or just a text; the error's message is preferred when there is
    // one.
    return p.Error() ? p.Error().Error() : p.Text();
  }
  return "";
}

// Provider and name are both set, so the assistant's own choice is complete and needs no default.
// This test therefore runs without the settings fixture.
TEST(MustGetAnsweringModel, OwnModelKeepsItsSettings) {
  auto a = std::make_shared<core::Assistant>();
  a->Name = "helper";
  a->AnsweringModel.ProviderID = "p1";
  a->AnsweringModel.Name = "m1";
  a->AnsweringModel.Settings.Temperature = 0.3;
  a->AnsweringModel.Keepalive = "5m";
  a->AnsweringModel.Prompt = core::PromptConfig{"{{.query}}", {"query"}};
  RAGContext rag;
  rag.AssistantCfg = a;
  core::ModelConfig m = rag.MustGetAnsweringModel();
  EXPECT_EQ(m.ProviderID, "p1");
  EXPECT_EQ(m.Name, "m1");
  EXPECT_EQ(m.Settings.Temperature, 0.3);
  EXPECT_EQ(m.Keepalive, "5m");
  // The prompt is optional, so its presence is asserted before the template is read through it.
  ASSERT_TRUE(m.Prompt.has_value());
  EXPECT_EQ(m.Prompt->PromptTemplate, "{{.query}}");
}

// Server settings from an empty main file and a memory key-value store.
class SettingsDefaults : public ::testing::Test {
 protected:
  SettingsDefaults() : store_(std::make_shared<framework::core::locker::testing::MemoryStore>()) {
    auto e = env::NewEnv("ruvo", "", "0.11.0", "2258", "", "", "", "");
    e->SetSystemConfig(std::make_shared<config::SystemConfig>(env::GetDefaultSystemConfig()));
    global::RegisterEnv(e);
    // Clears any store registered earlier before adding this fixture's own, then resets the app
    // config so that values read before do not carry over.
    kv::internal::ResetForTest();
    kv::Register("memory", store_);
    modules::common::internal::ResetAppConfigForTest();
  }
  ~SettingsDefaults() override {
    modules::common::internal::ResetAppConfigForTest();
    kv::internal::ResetForTest();
  }
  // Stored parts count only beside a stored server part.
  void PutDefaults(const std::string& json) {
    // ASSERT_FALSE passes when AddValue returns no error. A failed assertion leaves this helper
    // only, not the test that called it.
    ASSERT_FALSE(kv::AddValue(modules::common::kDefaultSettingBucket, modules::common::kDefaultServerConfigKey, "{}"));
    ASSERT_FALSE(kv::AddValue(modules::common::kDefaultSettingBucket, modules::common::kDefaultModelKey, json));
    modules::common::internal::ResetAppConfigForTest();
  }
  std::shared_ptr<framework::core::locker::testing::MemoryStore> store_;
};

// Provider and name come from the default, whose "id" becomes the model's Name, while Reasoning
// and MaxTokens stay as the assistant set them.
TEST_F(SettingsDefaults, UnsetModelTakesTheDefaultAndKeepsItsSettings) {
  PutDefaults(R"({"answering_model":{"provider_id":"p9","id":"m9"},"language_model":{"provider_id":"pl","id":"ml"}})");
  auto a = std::make_shared<core::Assistant>();
  a->Name = "helper";
  a->AnsweringModel.Settings.Reasoning = true;
  a->AnsweringModel.Settings.MaxTokens = 77;
  RAGContext rag;
  rag.AssistantCfg = a;
  core::ModelConfig m = rag.MustGetAnsweringModel();
  EXPECT_EQ(m.ProviderID, "p9");
  EXPECT_EQ(m.Name, "m9");
  EXPECT_TRUE(m.Settings.Reasoning);
  EXPECT_EQ(m.Settings.MaxTokens, 77);

  // A default with a provider but no id is incomplete, so the lookup moves on to the language
  // model, pl/ml. The same context is asked again, which shows that the choice follows the current
  // settings.
  PutDefaults(R"({"answering_model":{"provider_id":"p9"},"language_model":{"provider_id":"pl","id":"ml"}})");
  m = rag.MustGetAnsweringModel();
  EXPECT_EQ(m.ProviderID, "pl");
  EXPECT_EQ(m.Name, "ml");
}

// The fixture stores no defaults here, so neither case has a model to fall back on. A missing
// assistant is reported by its own message, apart from a missing model.
TEST_F(SettingsDefaults, RaisesWithoutAssistantOrModel) {
  RAGContext none;
  EXPECT_EQ(AnsweringPanic(none), "invalid AssistantCfg");
  auto a = std::make_shared<core::Assistant>();
  a->Name = "helper";
  a->AnsweringModel.ProviderID = "p1";  // no model name: incomplete
  RAGContext rag;
  rag.AssistantCfg = a;
  EXPECT_EQ(AnsweringPanic(rag), "assistant [helper] has no answering model configured and no default in settings");
}

}  // namespace
}  // namespace modules::assistant::common
