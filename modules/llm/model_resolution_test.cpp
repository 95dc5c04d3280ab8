/*
 * Checks model selection in two layers. The table tests run the With forms over hand-built
 * defaults and need no environment. The fixture at the end puts settings as JSON into an in-memory
 * key-value store and runs the plain forms, which read them through AppConfig. That state is
 * process-wide, so the fixture resets it around the test, and the test resets it once more after
 * storing values.
 */
#include "modules/llm/model_resolution.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "framework/core/config/config.h"
#include "framework/core/env/env.h"
#include "framework/core/global/global.h"
#include "framework/core/kv/kv.h"
#include "framework/core/locker/memory_store_test_support.h"
#include "modules/common/app_config.h"

namespace modules::llm {
namespace {

namespace config = framework::core::config;
namespace env = framework::core::env;
namespace global = framework::core::global;
namespace kv = framework::core::kv;

using core::ModelId;

// The defaults share the provider "p" and differ in the model name, so a default taken from the
// wrong field shows in the compared text; kMine differs in both parts.
const ModelId kLang{"p", "lang"};
const ModelId kVision{"p", "vis"};
const ModelId kEmbed{"p", "emb"};
const ModelId kPickTool{"p", "tool"};
const ModelId kAnswer{"p", "answer"};
const ModelId kMine{"mine", "m1"};

// Gives both sides of a comparison a readable form: {"p", "lang"} becomes "p/lang" and an absent
// model "none".
std::string Text(const std::optional<ModelId>& m) { return m ? m->ProviderID + "/" + m->ID : "none"; }

core::DefaultModel Defaults(std::optional<ModelId> lang, std::optional<ModelId> vision = std::nullopt) {
  core::DefaultModel d;
  d.LanguageModel = std::move(lang);
  d.VisionModel = std::move(vision);
  return d;
}

TEST(ResolveModel, ByUse) {
  core::DefaultModel full = Defaults(kLang, kVision);
  full.EmbeddingModel = kEmbed;
  // Only the language default is usable here, which shows that "vision" and "embedding" end in
  // none instead of borrowing it.
  core::DefaultModel langOnly = Defaults(kLang);
  // The optional holds a value, but its empty model name must make it count as no default at all.
  core::DefaultModel halfLang = Defaults(ModelId{"p", ""});
  ModelId noModel{"mine", ""};
  ModelId noProvider{"", "m1"};
  struct {
    const char* name;
    const core::DefaultModel* defaults;
    const char* use;
    const ModelId* chosen;
    std::optional<ModelId> want;
  } rows[] = {
      {"complete choice wins", &full, "language", &kMine, kMine},
      {"complete choice wins without settings", nullptr, "vision", &kMine, kMine},
      {"choice without model falls back", &full, "language", &noModel, kLang},
      {"choice without provider falls back", &full, "language", &noProvider, kLang},
      {"vision default", &full, "vision", nullptr, kVision},
      {"embedding default", &full, "embedding", nullptr, kEmbed},
      {"vision does not fall back to language", &langOnly, "vision", nullptr, std::nullopt},
      {"embedding does not fall back to language", &langOnly, "embedding", nullptr, std::nullopt},
      {"incomplete default is none", &halfLang, "language", nullptr, std::nullopt},
      {"use is case-sensitive", &full, "Language", nullptr, std::nullopt},
      {"unknown use", &full, "audio", nullptr, std::nullopt},
      {"no defaults", nullptr, "language", nullptr, std::nullopt},
  };
  for (const auto& r : rows) {
    // The row name goes into the failure text because every row is checked by this one line.
    EXPECT_EQ(Text(ResolveModelWith(r.defaults, r.use, r.chosen)), Text(r.want)) << r.name;
  }
}

TEST(ResolveAssistantModel, ByUseWithLanguageFallBack) {
  core::DefaultModel full = Defaults(kLang);
  full.PickingToolModel = kPickTool;
  full.AnsweringModel = kAnswer;
  full.IntentAnalysisModel = ModelId{"p", "intent"};
  full.PickingDocModel = ModelId{"p", "doc"};
  core::DefaultModel langOnly = Defaults(kLang);
  core::DefaultModel halfTool = Defaults(kLang);
  // Set but without a provider, so the lookup must pass over it and go on to the language default,
  // unlike ResolveModelWith, which would stop at none.
  halfTool.PickingToolModel = ModelId{"", "tool"};
  // Defaults that exist but hold nothing: the lookup runs through to the language default and
  // finds that empty too, while the null row of the table returns before any lookup.
  core::DefaultModel nothing;
  ModelId noModel{"mine", ""};
  struct {
    const char* name;
    const core::DefaultModel* defaults;
    int use;
    const ModelId* chosen;
    std::optional<ModelId> want;
  } rows[] = {
      {"complete choice wins", &full, ModelUseAnswering, &kMine, kMine},
      {"answering default", &full, ModelUseAnswering, nullptr, kAnswer},
      {"intent default", &full, ModelUseIntentAnalysis, nullptr, ModelId{"p", "intent"}},
      {"picking doc default", &full, ModelUsePickingDoc, nullptr, ModelId{"p", "doc"}},
      {"picking tool default", &full, ModelUsePickingTool, nullptr, kPickTool},
      {"incomplete choice falls back to the use's default", &full, ModelUsePickingTool, &noModel, kPickTool},
      {"picking tool falls back to language", &langOnly, ModelUsePickingTool, nullptr, kLang},
      {"incomplete picking tool falls back to language", &halfTool, ModelUsePickingTool, nullptr, kLang},
      {"answering falls back to language", &langOnly, ModelUseAnswering, nullptr, kLang},
      {"code 7 gives the language default", &full, 7, nullptr, kLang},
      {"negative code gives the language default", &full, -1, nullptr, kLang},
      {"neither default", &nothing, ModelUsePickingTool, nullptr, std::nullopt},
      {"no settings", nullptr, ModelUseAnswering, nullptr, std::nullopt},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(Text(ResolveAssistantModelWith(r.defaults, r.use, r.chosen)), Text(r.want)) << r.name;
  }
}

// The plain forms read the stored settings.
class ResolveFromSettingsTest : public ::testing::Test {
 protected:
  // Builds the process environment that AppConfig needs: an Env with default system settings, an
  // empty configuration tree and store_ as the key-value backend. The AppConfig reset comes last,
  // so that nothing read under an earlier environment answers for this one.
  ResolveFromSettingsTest() : store_(std::make_shared<framework::core::locker::testing::MemoryStore>()) {
    auto e = env::NewEnv("ruvo", "", "0.11.0", "2258", "", "", "", "");
    auto sys = std::make_shared<config::SystemConfig>(env::GetDefaultSystemConfig());
    e->SetSystemConfig(sys);
    global::RegisterEnv(e);
    auto tree = config::NewConfigWithYAML("{}", "ruvo.yml");
    env::internal::SetLoadedConfig(*tree, *sys);
    kv::internal::ResetForTest();
    kv::Register("memory", store_);
    common::internal::ResetAppConfigForTest();
  }
  // Takes the same process-wide state down again, so that later tests meet neither these settings
  // nor store_; the loaded configuration is replaced by empty values.
  ~ResolveFromSettingsTest() override {
    common::internal::ResetAppConfigForTest();
    kv::internal::ResetForTest();
    env::internal::SetLoadedConfig(config::Config(), config::SystemConfig{});
  }
  std::shared_ptr<framework::core::locker::testing::MemoryStore> store_;
};

TEST_F(ResolveFromSettingsTest, DefaultsComeFromTheSettings) {
  // Nothing is stored yet, so neither form has a default to offer, not even the language one.
  EXPECT_EQ(Text(ResolveModel("language", nullptr)), "none");
  EXPECT_EQ(Text(ResolveAssistantModel(ModelUseAnswering, nullptr)), "none");
  // Stored parts count once the server part is stored.
  ASSERT_FALSE(kv::AddValue(common::kDefaultSettingBucket, common::kDefaultServerConfigKey, "{}"));
  // Only the language default is stored, so the checks below can tell a fall-back from a default
  // of the use's own.
  ASSERT_FALSE(kv::AddValue(common::kDefaultSettingBucket, common::kDefaultModelKey,
                            R"({"language_model":{"provider_id":"p","id":"lang"}})"));
  // Drops what AppConfig holds since the two reads above, so that the next call works from the
  // values just stored.
  common::internal::ResetAppConfigForTest();
  EXPECT_EQ(Text(ResolveModel("language", nullptr)), "p/lang");
  EXPECT_EQ(Text(ResolveModel("vision", nullptr)), "none");
  // No picking-tool default is stored, so the language one answers, whereas "vision" just above
  // has no such fall-back.
  EXPECT_EQ(Text(ResolveAssistantModel(ModelUsePickingTool, nullptr)), "p/lang");
  EXPECT_EQ(Text(ResolveAssistantModel(ModelUseAnswering, &kMine)), "mine/m1");
}

}  // namespace
}  // namespace modules::llm
