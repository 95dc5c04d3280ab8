/*
 * Tests the behaviour of the core records: their JSON forms, embeddings, document categories,
 * assistant settings, deep research settings, language tags, model lookup and the settings file.
 * Most cases decode or build a record, call one method and compare the exact result. Many expected
 * strings are complete JSON texts or error messages, so a change in member order or wording shows
 * up here.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/assistant.h"
#include "core/chat.h"
#include "core/datasource.h"
#include "core/document.h"
#include "core/integration.h"
#include "core/model_provider.h"
#include "core/settings.h"
#include "framework/core/config/config.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/panic.h"

namespace core {
namespace {

// Decodes into a default record and encodes it again, so members the input leaves out show their
// default or are missing by the omit rules. Failures are reported with the input text, and the
// empty string returned then matches no expected JSON.
template <class T>
std::string RoundTrip(const std::string& in) {
  T record;
  lang::error err = lang::json::Decode(in, record);
  EXPECT_EQ(err, nullptr) << in;
  auto out = lang::json::Encode(record);
  EXPECT_TRUE(out.has_value()) << in;
  return out ? *out : "";
}

// Pins which empty members are dropped, which are written as null and which keep their empty
// record. For a datasource, an unset `enrichment_pipeline` must appear as null, while an unset
// `connector` appears as {}.
TEST(RecordJSON, OmitRulesAndNulls) {
  struct Case {
    const char* name;
    // Computed while the array is being filled, so a decoding error is reported before the loop,
    // with the input rather than the case name.
    std::string got;
    std::string want;
  } cases[] = {
      {"empty document keeps its record members", RoundTrip<Document>("{}"),
       R"({"source":{},"ai_insights":{"text":"","embedding":{}},"processed":false})"},
      {"combined_fulltext is dropped", RoundTrip<Document>(R"({"combined_fulltext":"x","title":"t"})"),
       R"({"source":{},"title":"t","ai_insights":{"text":"","embedding":{}},"processed":false})"},
      {"datasource without pipeline writes null",
       RoundTrip<DataSource>(R"({"name":"n"})"),
       R"({"name":"n","connector":{},"sync":{"enabled":false,"strategy":"","interval":"","page_size":0},)"
       R"("enabled":false,"enrichment_pipeline":null,"webhook":{"enabled":false},)"
       R"("document_processing_config":{"enabled":false,"pipeline":""}})"},
      {"chat message details and payload are null", RoundTrip<ChatMessage>(R"({"type":"user"})"),
       R"({"type":"user","session_id":"","from":"","details":null,"up_vote":0,"down_vote":0,"assistant_id":"",)"
       R"("payload":null})"},
      {"message payload kept", RoundTrip<ChatMessage>(R"({"payload":{"a":1},"details":[]})"),
       R"({"type":"","session_id":"","from":"","details":[],"up_vote":0,"down_vote":0,"assistant_id":"",)"
       R"("payload":{"a":1}})"},
      {"mcp model null", RoundTrip<MCPConfig>(R"({"ids":["*"]})"),
       R"({"enabled":false,"ids":["*"],"visible":false,"model":null,"max_iterations":0,"enabled_by_default":false})"},
      {"chunk omits its three optional members",
       lang::json::Encode(NewMessageChunk("s", "m", "assistant", "r", 3, "response", "hi")).value(),
       R"({"session_id":"s","message_id":"m","message_type":"assistant","reply_to_message":"r",)"
       R"("chunk_sequence":3,"chunk_type":"response","message_chunk":"hi"})"},
      {"start page keeps display_assistants in JSON",
       RoundTrip<ChatStartPageConfig>(R"({"display_assistants":["a"]})"),
       R"({"enabled":false,"logo":{"light":"","dark":""},"introduction":"","display_assistants":["a"]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(RecordJSON, ServerInfoFlagsOmittedRecordsKept) {
  const std::string out = RoundTrip<ServerInfo>(R"({"public":false,"managed":false})");
  // The quotes belong to the search text, so a longer key that merely contains the word does not
  // match.
  EXPECT_EQ(out.find("\"public\""), std::string::npos);
  EXPECT_EQ(out.find("\"managed\""), std::string::npos);
  EXPECT_EQ(out.find("\"encode_icon_to_base64\""), std::string::npos);
  // Record members stay in the output even when nothing was set in them, unlike the false flags
  // above.
  for (const char* key : {"\"auth_provider\":{\"sso\":{\"url\":\"\"}}", "\"store\":{", "\"minimal_client_version\":{"}) {
    EXPECT_NE(out.find(key), std::string::npos) << key;
  }
  // The counterpart to the checks above: the flag is missing because it is false, not because it
  // is never written.
  EXPECT_NE(RoundTrip<ServerInfo>(R"({"public":true})").find("\"public\":true"), std::string::npos);
}

// Each vector goes to the member for its length, and the second call leaves the first vector in
// place.
TEST(Embedding, SetValueFillsItsDimensionOnly) {
  Embedding e;
  // 0.25 and 0.5 are exact in binary floating point, so their JSON text is short and predictable.
  e.SetValue(std::vector<float>(768, 0.25f));
  e.SetValue(std::vector<float>(1024, 0.5f));
  EXPECT_EQ(e.Embedding768.size(), 768u);
  EXPECT_EQ(e.Embedding1024.size(), 1024u);
  EXPECT_TRUE(e.Embedding128.empty());
  const std::string json = lang::json::Encode(e).value();
  EXPECT_NE(json.find("\"embedding768\":[0.25"), std::string::npos);
  EXPECT_NE(json.find("\"embedding1024\":[0.5"), std::string::npos);
}

TEST(Embedding, UnacceptedDimensionPanics) {
  // An empty vector, a length between the accepted 768 and 1024, and one just above the largest
  // accepted length.
  for (size_t n : {size_t{0}, size_t{1000}, size_t{4097}}) {
    Embedding e;
    try {
      e.SetValue(std::vector<float>(n, 0.5f));
      // Reached only when SetValue returns normally, which would mean the length was accepted.
      ADD_FAILURE() << n;
    } catch (const lang::Panic& p) {
      EXPECT_EQ(p.Text(), "embedding's dimension is invalid, we accept [128 256 384 512 768 1024 1536 2048 2560 4096]")
          << n;
    }
  }
}

TEST(Document, CategoriesAndCleanup) {
  Document d;
  EXPECT_EQ(d.GetAllCategories(), "");
  d.Category = "A";
  d.Categories = {"x", "y"};
  d.RichCategories = {{"x", "", ""}, {"y", "", ""}};
  // The single category comes first, then the list, then the rich categories; duplicates are kept.
  EXPECT_EQ(d.GetAllCategories(), "A, x, y, x, y");

  Document r;
  // Title and labels differ only in surrounding spaces, so a match shows that these are ignored in
  // the comparison.
  r.Title = "  Report ";
  r.RichCategories = {{"Report", "", ""}, {" Report", "", ""}, {"Report  ", "", ""}};
  r.Cleanup();
  // One call removes one matching entry: three become two here, and the second call leaves one.
  ASSERT_EQ(r.RichCategories.size(), 2u);
  r.Cleanup();
  ASSERT_EQ(r.RichCategories.size(), 1u);
  r.RichCategories = {{"Other", "", ""}};
  r.Cleanup();
  // A label different from the title is left alone.
  EXPECT_EQ(r.RichCategories.size(), 1u);
}

// SetIDs puts a resolved list in front of the configured IDs, and GetIDs returns the resolved list
// when there is one.
TEST(AssistantConfigs, ResolvedIdentifiers) {
  DatasourceConfig d;
  d.IDs = {"*"};
  EXPECT_EQ(d.GetIDs(), std::vector<std::string>{"*"});
  // An empty list is a real answer, meaning no identifiers, and must not fall back to the
  // configured "*".
  d.SetIDs(std::vector<std::string>{});
  EXPECT_TRUE(d.GetIDs().empty());
  // nullopt withdraws the resolved list, so the configured IDs show again.
  d.SetIDs(std::nullopt);
  EXPECT_EQ(d.GetIDs(), std::vector<std::string>{"*"});
  MCPConfig m;
  m.IDs = {"*"};
  m.SetIDs(std::vector<std::string>{"a", "b"});
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(m.GetIDs(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(lang::json::Encode(d).value().find("\"a\""), std::string::npos);
}

TEST(DeepResearch, MergeFillsDefaultsInPlace) {
  // With no configuration given, a new one is returned that has every default and passes Validate.
  auto fresh = MergeDeepResearchConfig(nullptr);
  EXPECT_EQ(fresh->MaxSteps, 5);
  EXPECT_EQ(fresh->ResearchDepth, "basic");
  EXPECT_EQ(fresh->ReportFormat, "markdown");
  EXPECT_EQ(fresh->ExternalSearch.Engine, "duckduckgo");
  EXPECT_EQ(fresh->Validate(), nullptr);

  auto given = std::make_shared<DeepResearchConfig>();
  given->MaxSteps = 8;
  given->MaxResults = -1;
  auto merged = MergeDeepResearchConfig(given);
  // The caller's own object is filled in and returned, so everyone who shares it sees the defaults
  // appear.
  EXPECT_EQ(merged.get(), given.get());
  EXPECT_EQ(merged->MaxSteps, 8);
  // The merge keeps a negative number, as it is not an unset value; judging numbers is left to
  // Validate.
  EXPECT_EQ(merged->MaxResults, -1);
  EXPECT_EQ(merged->ReportFormat, "markdown");
}

TEST(DeepResearch, ValidateReportsTheFirstFailure) {
  struct Case {
    const char* name;
    // Lambdas without captures convert to this plain function pointer.
    void (*change)(DeepResearchConfig&);
    const char* want;  // nullptr: valid
  } cases[] = {
      {"defaults", [](DeepResearchConfig&) {}, nullptr},
      {"zh-CN", [](DeepResearchConfig& c) { c.ReportLang = "zh-CN"; }, nullptr},
      {"bad tag", [](DeepResearchConfig& c) { c.ReportLang = "zh_CN!"; },
       "report_lang is invalid: [language: tag is not well-formed]"},
      {"negative steps", [](DeepResearchConfig& c) { c.MaxSteps = -1; }, "max_steps must be positive"},
      {"zero results", [](DeepResearchConfig& c) { c.MaxResults = 0; }, "max_results must be positive"},
      {"engine", [](DeepResearchConfig& c) { c.ExternalSearch.Engine = "bing"; },
       "external_search.engine must be one of: [duckduckgo wikipedia tavily]"},
      {"tavily without key", [](DeepResearchConfig& c) { c.ExternalSearch.Engine = "tavily"; },
       R"(external_search.api_key is required when engine is "tavily")"},
      {"tavily with key",
       [](DeepResearchConfig& c) {
         // Tavily needs a key, so engine and key are set together; the case before sets the engine
         // alone and must fail.
         c.ExternalSearch.Engine = "tavily";
         c.ExternalSearch.APIKey = "k";
       },
       nullptr},
      {"depth", [](DeepResearchConfig& c) { c.ResearchDepth = "deep"; },
       "research_depth must be one of: [basic comprehensive exhaustive]"},
      {"format", [](DeepResearchConfig& c) { c.ReportFormat = "doc"; },
       "report_format must be one of: [markdown html pdf]"},
      {"timeout", [](DeepResearchConfig& c) { c.Timeout = "10x"; },
       R"(timeout is invalid: time: unknown unit "x" in duration "10x")"},
      {"timeout ok", [](DeepResearchConfig& c) { c.Timeout = "90s"; }, nullptr},
  };
  for (const Case& c : cases) {
    // A new configuration for each case keeps one case's change out of the next.
    auto config = MergeDeepResearchConfig(nullptr);
    // Applied after the merge, so a zero such as MaxResults = 0 reaches Validate instead of being
    // replaced by its default.
    c.change(*config);
    lang::error err = config->Validate();
    if (c.want == nullptr) {
      EXPECT_EQ(err, nullptr) << c.name << ": " << (err ? err->Error() : "");
    } else {
      // ASSERT rather than EXPECT, because the next line dereferences the error.
      ASSERT_NE(err, nullptr) << c.name;
      EXPECT_EQ(err->Error(), c.want) << c.name;
    }
  }
}

TEST(LanguageTag, WholeTagMustParse) {
  // These cover a bare language, a region, a script with a region, and a variant ("1996").
  for (const char* ok : {"en", "en-US", "zh-Hans-CN", "de-CH-1996"}) EXPECT_EQ(ParseLanguageTag(ok), nullptr) << ok;
  // "en-" and "en--US" start with a readable "en", so they check that a partly read tag is
  // refused. The digits are longer than the eight characters a subtag may have.
  for (const char* bad : {"", "en US", "en-", "-en", "en--US", "12345678901"}) {
    EXPECT_NE(ParseLanguageTag(bad), nullptr) << bad;
  }
}

TEST(ModelProvider, GetModelAndValidate) {
  ModelProvider p;
  // The name "a" appears twice with different types, so the lookup shows which entry wins: the
  // later one, at position 2.
  ASSERT_EQ(lang::json::Decode(R"({"models":[{"name":"a","type":"language"},{"name":"b"},)"
                               R"({"name":"a","type":"embedding"}]})",
                               p),
            nullptr);
  ASSERT_NE(p.GetModel("a"), nullptr);
  EXPECT_EQ(p.GetModel("a")->Type, "embedding");
  // Compares addresses: GetModel must point at the provider's own entry, not at a copy.
  EXPECT_EQ(p.GetModel("a"), &p.Models[2]);
  EXPECT_EQ(p.GetModel("missing"), nullptr);
  EXPECT_EQ(p.ValidateModels(), nullptr);

  ModelProvider built;  // not decoded: no index, same answers
  // Both entries are reasoning models. The first passes because its type is empty, so the error
  // must come from the second, whose type is "embedding".
  built.Models = {{"x", "", true}, {"x", "embedding", true}};
  EXPECT_EQ(built.GetModel("x"), &built.Models[1]);
  ASSERT_NE(built.ValidateModels(), nullptr);
  EXPECT_EQ(built.ValidateModels()->Error(), R"(model "x": support_reasoning is only valid for language models)");
  EXPECT_EQ((Model{"y", "", true}.Validate()), nullptr);
}

// Attachments alone make a request worth handling, even when the message text is empty.
TEST(MessageRequest, EmptyOnlyWithoutMessageAndAttachments) {
  EXPECT_TRUE(MessageRequest{}.IsEmpty());
  EXPECT_FALSE((MessageRequest{"", {"a1"}}.IsEmpty()));
  EXPECT_FALSE((MessageRequest{"hi", {}}.IsEmpty()));
}

}  // namespace
}  // namespace core

namespace core {
namespace {

// `display_assistants` in JSON is `displayassistants` in the settings file; the other keys used
// here are spelled the same in both.
TEST(SettingsFile, KeysFollowTheJSONNamesExceptDisplayAssistants) {
  auto tree = framework::core::config::NewConfigWithYAML(
      "server:\n  name: Ruvo\n  public: true\ndefault_model:\n  answering_model:\n    provider_id: p\n    id: m\n"
      "app_settings:\n  chat:\n    start_page:\n      enabled: true\n      displayassistants: [a, b]\n",
      "ruvo.yml");
  ASSERT_TRUE(tree.has_value());
  Config cfg;
  // Unpack fills the record from the parsed tree; the ASSERT checks that follow guard the nested
  // members before they are dereferenced.
  ASSERT_EQ(tree->Unpack(&cfg), nullptr);
  ASSERT_TRUE(cfg.ServerInfo.has_value());
  EXPECT_EQ(cfg.ServerInfo->Name, "Ruvo");
  EXPECT_TRUE(cfg.ServerInfo->Public);
  ASSERT_TRUE(cfg.DefaultModel && cfg.DefaultModel->AnsweringModel);
  EXPECT_EQ(cfg.DefaultModel->AnsweringModel->ProviderID, "p");
  // The && chain stops at the first missing level, so no deeper level is read through an unset
  // one.
  ASSERT_TRUE(cfg.AppSettings && cfg.AppSettings->Chat && cfg.AppSettings->Chat->StartPage);
  EXPECT_EQ(cfg.AppSettings->Chat->StartPage->DisplayAssistants, (std::vector<std::string>{"a", "b"}));
  // A section the file does not mention stays unset, which lets callers tell it from one that is
  // present with default values.
  EXPECT_FALSE(cfg.SearchSettings.has_value());
}

}  // namespace
}  // namespace core
