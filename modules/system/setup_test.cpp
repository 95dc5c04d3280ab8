/*
 * Checks the setup step's model validation, its Host header rule and the way chosen default models
 * are written to provider records. The validation tests are tables of input and expected result
 * and touch no shared state. The provider tests go through the ORM into an in-memory backend, so
 * they can seed a record, call applySetupDefaultModels and then read back the stored JSON.
 * Keystore, ORM registries and lookup cache are process-wide, which is why the fixture resets them
 * around its tests.
 */
#include "modules/system/setup.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "framework/core/keystore/keystore.h"
#include "framework/core/lang/json.h"
#include "framework/core/util/testing/scoped_env.h"
#include "framework/core/util/testing/temp_dir.h"
#include "framework/core/orm/facade.h"
#include "framework/core/orm/memory_backend_test.h"
#include "modules/common/lookups.h"

namespace modules::system {
namespace {

// A decode error is reported with the JSON text but does not stop the test; the caller then goes
// on with whatever was decoded.
SetupDefaultModelConfig Parse(const std::string& json) {
  SetupDefaultModelConfig cfg;
  EXPECT_FALSE(lang::json::Decode(json, cfg)) << json;
  return cfg;
}

// Each row holds one rule, and the full text is compared because clients see it. In the row with
// three slots, language and embedding both name provider "p" with tokens "a" and "c", so these two
// are reported; vision uses "q", and its token "b" conflicts with nothing. The next row repeats
// one token for "p" and passes.
TEST(SetupValidationTest, DefaultModelChecks) {
  struct {
    const char* body;
    const char* want;  // "" for no error
  } rows[] = {
      {R"({})", ""},
      {R"({"language_model":{"model_provider":{"id":"p"},"model_id":"m","model":{"id":"m"}}})",
       "language_model: exactly one of model_id or model must be set"},
      {R"({"vision_model":{"model_provider":{"id":"p"}}})", "vision_model: exactly one of model_id or model must be set"},
      {R"({"language_model":{"model_provider":{},"model":{"id":""}}})", "language_model: model.id is required"},
      {R"({"vision_model":{"model_provider":{},"model":{"id":"v","support_reasoning":true}}})",
       "vision_model: support_reasoning is only valid for language models"},
      {R"({"language_model":{"model_provider":{},"model":{"id":"l","support_reasoning":true}}})", ""},
      {R"({"embedding_model":{"model_provider":{},"model_id":"e"}})",
       "embedding_model: model_id cannot be used with a custom provider; use model instead"},
      {R"({"language_model":{"model_provider":{"id":"p"},"model_id":"l","api_token":"a"},
           "vision_model":{"model_provider":{"id":"q"},"model_id":"v","api_token":"b"},
           "embedding_model":{"model_provider":{"id":"p"},"model_id":"e","api_token":"c"}})",
       "conflicting api_token for the same model provider used by language_model and embedding_model"},
      {R"({"language_model":{"model_provider":{"id":"p"},"model_id":"l","api_token":"a"},
           "embedding_model":{"model_provider":{"id":"p"},"model_id":"e","api_token":"a"}})",
       ""},
  };
  for (const auto& row : rows) {
    lang::error err = validateDefaultModelConfig(Parse(row.body));
    EXPECT_EQ(err ? err->Error() : "", row.want) << row.body;
  }
}

// The port rows probe both ends of the range: 0 and 99999 are refused, as is a colon with no
// digits after it. An IPv6 address needs its closing bracket, and only a port may follow it, so
// "[::1]:8080" passes while "[::1" and "[::1]x" fail.
TEST(SetupValidationTest, HostHeaders) {
  struct {
    const char* host;
    bool ok;
  } rows[] = {
      {"localhost", true},      {"127.0.0.1:2900", true}, {"ruvo.example.com:443", true}, {"[::1]:8080", true},
      {"[fe80::1]", true},      {"", false},              {"a/../b", false},              {"a b", false},
      {"host:", false},         {"host:99999", false},    {"host:0", false},              {"[::1", false},
      {"evil.com/x?y", false},  {"a..b", false},          {"x\"y", false},               {"[::1]x", false},
  };
  for (const auto& row : rows) EXPECT_EQ(ValidHostHeader(row.host), row.ok) << row.host;
}

class SetupProviderTest : public ::testing::Test {
 protected:
  // The keystore variable is built from dir_'s path, so dir_ must stay declared before keystore_.
  // Both exist before the body runs, so KEYSTORE_PATH already names the temporary directory when
  // the keystore is reset.
  SetupProviderTest()
      : dir_("setup_provider"), keystore_("KEYSTORE_PATH", dir_.path().c_str()),
        backend_(std::make_shared<orm::testing::MemoryORM>()) {
    framework::core::keystore::internal::ResetForTest();
    orm::internal::ResetRegistriesForTest();
    orm::Register("memory", backend_);
    // The cache outlives a single test, so an entry left by an earlier one could hide what this
    // test's new backend holds.
    common::SharedCache().Clear();
  }
  // The body runs before the members are destroyed, so the registries let go of their state while
  // the backend and the directory still exist.
  ~SetupProviderTest() override {
    orm::internal::ResetRegistriesForTest();
    framework::core::keystore::internal::ResetForTest();
  }
  framework::core::util::testing::TempDir dir_;
  framework::core::util::testing::ScopedEnv keystore_;
  std::shared_ptr<orm::testing::MemoryORM> backend_;
};

TEST_F(SetupProviderTest, ExistingProviderWithModelIDOnlyGetsItsKeyAndIsEnabled) {
  core::ModelProvider provider;
  provider.ID = "p1";
  provider.Name = "Existing";
  provider.Models = {core::Model{"gpt", "language", false}, core::Model{"emb", "embedding", false}};
  // The record is put straight into the backend, so the provider exists before setup code runs. It
  // starts with no key and two models, neither of them the "other" that the request names.
  backend_->Put("modelprovider", "p1", *lang::json::Encode(provider));
  const std::string before = backend_->Stored("modelprovider", "p1");
  auto cfg = Parse(R"({"language_model":{"model_provider":{"id":"p1"},"model_id":"other","api_token":"sk-1"}})");
  core::Config settings;
  settings.DefaultModel = core::DefaultModel{};
  // An entry the request does not mention, seeded to show that the result starts from the current
  // settings instead of an empty section.
  settings.DefaultModel->AnsweringModel = core::ModelId{"x", "y"};
  auto ctx = orm::NewContext();
  ctx->DirectAccess();
  auto models = applySetupDefaultModels(ctx, cfg, settings);
  ASSERT_TRUE(models) << models.error()->Error();
  ASSERT_TRUE(models->LanguageModel);
  EXPECT_EQ(models->LanguageModel->ProviderID, "p1");
  EXPECT_EQ(models->LanguageModel->ID, "other");
  ASSERT_TRUE(models->AnsweringModel) << "entries not given keep their value";
  core::ModelProvider stored;
  // The stored JSON is decoded again, so these checks cover what was saved and not just the
  // returned section.
  ASSERT_FALSE(lang::json::Decode(backend_->Stored("modelprovider", "p1"), stored));
  EXPECT_TRUE(stored.Enabled);
  EXPECT_EQ(stored.APIKey.Get(), "sk-1");
  ASSERT_EQ(stored.Models.size(), 2u) << "the model list is not changed";
  EXPECT_EQ(stored.Models[0].Name, "gpt");

  // A slot that gives a provider id refers to an existing record; an unknown id is an error and
  // creates nothing in its place. The prefix names the slot that failed.
  auto missing = applySetupDefaultModels(
      ctx, Parse(R"({"vision_model":{"model_provider":{"id":"nope"},"model_id":"v"}})"), settings);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error()->Error(), "apply vision model: model provider [nope] not found");
}

TEST_F(SetupProviderTest, ModelsAreUpsertedAndCustomProvidersCreated) {
  core::ModelProvider provider;
  provider.Models = {core::Model{"m", "", false}};
  // Models are matched by name: "m" is already listed, so its empty type and its reasoning flag
  // are filled in place, while "n" is new and appended. That makes two entries, not three.
  upsertProviderModel(provider, "m", true, "language");
  upsertProviderModel(provider, "n", false, "vision");
  ASSERT_EQ(provider.Models.size(), 2u);
  EXPECT_EQ(provider.Models[0].Type, "language");
  EXPECT_TRUE(provider.Models[0].SupportReasoning);
  EXPECT_EQ(provider.GetModel("n")->Type, "vision");

  auto ctx = orm::NewContext();
  ctx->DirectAccess();
  // No provider id is given, so a record is created and the returned entry must carry the id it
  // received.
  auto models = applySetupDefaultModels(
      ctx, Parse(R"({"embedding_model":{"model_provider":{"name":"Local","api_type":"ollama"},"model":{"id":"bge"}}})"),
      core::Config{});
  ASSERT_TRUE(models) << models.error()->Error();
  ASSERT_TRUE(models->EmbeddingModel);
  EXPECT_FALSE(models->EmbeddingModel->ProviderID.empty());
  EXPECT_EQ(models->EmbeddingModel->ID, "bge");
}

TEST_F(SetupProviderTest, OneNewProviderServesEverySlotThatDescribesIt) {
  struct Case {
    const char* name;
    const char* body;
    bool shared;
  } cases[] = {
      {"same provider and key",
       R"({"language_model":{"model_provider":{"name":"OpenAI","base_url":"http://a/v1","api_type":"openai"},"model":{"id":"gpt"},"api_token":"sk-1"},
           "embedding_model":{"model_provider":{"name":"OpenAI","base_url":"http://a/v1","api_type":"openai"},"model":{"id":"emb"},"api_token":"sk-1"}})",
       true},
      {"another key",
       R"({"language_model":{"model_provider":{"name":"OpenAI","base_url":"http://a/v1","api_type":"openai"},"model":{"id":"gpt"},"api_token":"sk-1"},
           "embedding_model":{"model_provider":{"name":"OpenAI","base_url":"http://a/v1","api_type":"openai"},"model":{"id":"emb"},"api_token":"sk-2"}})",
       false},
      {"another address",
       R"({"language_model":{"model_provider":{"name":"OpenAI","base_url":"http://a/v1","api_type":"openai"},"model":{"id":"gpt"}},
           "embedding_model":{"model_provider":{"name":"OpenAI","base_url":"http://b/v1","api_type":"openai"},"model":{"id":"emb"}}})",
       false},
  };
  // The cases run against one backend without a reset, so providers of earlier cases are still
  // stored. Each check compares only the two ids returned by its own call.
  for (const Case& c : cases) {
    auto ctx = orm::NewContext();
    ctx->DirectAccess();
    auto models = applySetupDefaultModels(ctx, Parse(c.body), core::Config{});
    ASSERT_TRUE(models) << c.name << ": " << models.error()->Error();
    ASSERT_TRUE(models->LanguageModel && models->EmbeddingModel) << c.name;
    // Equal ids mean the embedding slot reused the record the language slot created. A different
    // token or a different address alone must be enough to split them.
    EXPECT_EQ(models->LanguageModel->ProviderID == models->EmbeddingModel->ProviderID, c.shared) << c.name;
    if (!c.shared) continue;
    core::ModelProvider stored;
    ASSERT_FALSE(lang::json::Decode(backend_->Stored("modelprovider", models->LanguageModel->ProviderID), stored))
        << c.name;
    // One model comes from each slot: "gpt" from the one that creates the record, "emb" from the
    // one that joins it.
    ASSERT_EQ(stored.Models.size(), 2u) << c.name;
    EXPECT_EQ(stored.GetModel("gpt")->Type, "language") << c.name;
    EXPECT_EQ(stored.GetModel("emb")->Type, "embedding") << c.name;
    EXPECT_EQ(stored.APIKey.Get(), "sk-1") << c.name;
  }
}

}  // namespace
}  // namespace modules::system
