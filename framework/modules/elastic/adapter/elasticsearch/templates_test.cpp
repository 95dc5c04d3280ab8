/*
 * Tests the template texts themselves and the adapter operations that test for, install, read and
 * build templates. The text tests parse the generated JSON to check its values, and search the raw
 * text where the order of keys matters. The operation tests script the engine's replies on the
 * fixture's wire and compare results, requests, panics or log lines. InitDefaultTemplate ties the
 * two halves together: it asks whether a template exists and puts the default one only after a
 * 404.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/core/env/env.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/json.h"
#include "framework/core/util/json.h"
#include "framework/core/util/testing/log_capture.h"
#include "framework/core/util/testing/panic_text.h"
#include "framework/modules/elastic/adapter/elasticsearch/esapi_v8.h"
#include "framework/modules/elastic/adapter/elasticsearch/templates.h"
#include "framework/modules/elastic/adapter/elasticsearch/test_fixture.h"

namespace framework::modules::elastic::adapter::elasticsearch {
namespace {

using testing::AdapterTest;
using ::framework::core::util::testing::LogCapture;
using ::framework::core::util::testing::PanicText;
namespace log = ::framework::core::lang::log;
namespace env = ::framework::core::env;
namespace global = ::framework::core::global;

class TemplatesTest : public AdapterTest {
 protected:
  void SetUp() override {
    AdapterTest::SetUp();
    // The program's name is registered in mixed case because InitDefaultTemplate falls back to it,
    // in lower case, when it is given no template name.
    global::RegisterEnv(env::NewEnv("Ruvo", "", "", "", "", "", "", ""));
  }
};

// Whether each key occurs once in the text, in the given order.
bool KeysInOrder(const std::string& text, const std::vector<std::string>& keys) {
  size_t last = 0;
  for (const std::string& key : keys) {
    // The quotes belong to the search, so "analysis" is not found inside
    // "index.analysis.analyzer".
    const std::string quoted = "\"" + key + "\"";
    const size_t at = text.find(quoted);
    // The whole text is searched, not one level of the object. A key that turns up again in a
    // nested object, or as a string value, therefore fails the check just as a missing or
    // misplaced one does.
    if (at == std::string::npos || at < last || text.find(quoted, at + 1) != std::string::npos) return false;
    last = at;
  }
  return true;
}

TEST_F(TemplatesTest, DefaultTemplatesByForm) {
  using V = std::vector<std::string>;
  struct {
    TemplateForm form;
    V top, settings;
    // This is the mapping parsed and written again, so its keys come in alphabetical order: the V0
    // template has "type" before "index", but the text expected here starts with "index".
    std::string dynamicMapping;
  } rows[] = {
      {TemplateForm::V0, {"template", "settings", "mappings"}, {"number_of_shards"},
       R"({"index":"not_analyzed","type":"string"})"},
      {TemplateForm::V5,
       {"template", "settings", "mappings"},
       {"number_of_shards", "index.mapping.total_fields.limit", "index.max_result_window", "index.analysis.analyzer"},
       R"({"ignore_above":256,"type":"keyword"})"},
      {TemplateForm::V6,
       {"index_patterns", "settings", "mappings"},
       {"number_of_shards", "index.mapping.total_fields.limit", "index.max_result_window", "index.analysis.analyzer"},
       R"({"ignore_above":256,"type":"keyword"})"},
      {TemplateForm::V7,
       {"index_patterns", "settings", "mappings"},
       {"number_of_shards", "index.mapping.total_fields.limit", "index.max_result_window", "analysis"},
       R"({"ignore_above":256,"type":"keyword"})"},
  };
  for (const auto& row : rows) {
    const int form = static_cast<int>(row.form);
    const std::string text = DefaultTemplate(row.form, "app_");
    auto doc = lang::json::Parse(text);
    ASSERT_TRUE(doc) << form << ": " << text;
    EXPECT_TRUE(KeysInOrder(text, row.top)) << form << ": " << text;
    EXPECT_TRUE(KeysInOrder(text, row.settings)) << form << ": " << text;
    // Together with KeysInOrder, the size proves the exact set of keys: the named ones are present
    // and nothing else is. The settings are checked in the same way on the next line.
    EXPECT_EQ(doc->AsMap().size(), 3u) << form;
    EXPECT_EQ(doc->Find("settings")->AsMap().size(), row.settings.size()) << form;
    EXPECT_EQ(lang::json::Parse(text)->Find(row.top[0])->AsString(), "app_*") << form;
    const lang::Value& settings = *doc->Find("settings");
    EXPECT_EQ(settings.Find("number_of_shards")->NumberText(), "1") << form;
    const lang::Value* mappings = doc->Find("mappings");
    // Typed forms keep their dynamic templates one level deeper, under "doc"; V7 has them directly
    // under "mappings".
    if (row.form != TemplateForm::V7) mappings = mappings->Find("doc");
    ASSERT_TRUE(mappings && mappings->Find("dynamic_templates")) << form;
    const lang::Value& strings = mappings->Find("dynamic_templates")->AsList().at(0);
    std::string mapping;
    ASSERT_FALSE(lang::json::Write(mapping, *strings.Find("strings")->Find("mapping")));
    EXPECT_EQ(mapping, row.dynamicMapping) << form;
    EXPECT_EQ(strings.Find("strings")->Find("match_mapping_type")->AsString(), "string") << form;
    if (row.form != TemplateForm::V0) {
      // The dotted names are single flat keys in the template, not paths through nested objects.
      // V0 has neither limit and is skipped.
      EXPECT_EQ(settings.Find("index.max_result_window")->NumberText(), "10000000") << form;
      EXPECT_EQ(settings.Find("index.mapping.total_fields.limit")->NumberText(), "20000") << form;
    }
  }
  // The analyzer's two keys swap places from 7 on.
  EXPECT_TRUE(KeysInOrder(DefaultTemplate(TemplateForm::V6, "a"), {"filter", "tokenizer"}));
  EXPECT_TRUE(KeysInOrder(DefaultTemplate(TemplateForm::V7, "a"), {"tokenizer", "filter"}));
}

// The prefix tries to end its string and add settings of its own. It has to come back whole as the
// pattern, with "*" appended, and the shard count must stay 1 instead of becoming 99.
TEST_F(TemplatesTest, PrefixStaysInsideItsString) {
  const std::string text = DefaultTemplate(TemplateForm::V7, R"(x","settings":{"number_of_shards":99},"y":")");
  auto doc = lang::json::Parse(text);
  ASSERT_TRUE(doc) << text;
  EXPECT_EQ(doc->Find("index_patterns")->AsString(), R"(x","settings":{"number_of_shards":99},"y":"*)");
  EXPECT_EQ(doc->Find("settings")->Find("number_of_shards")->NumberText(), "1");
}

// The expected texts have their keys in alphabetical order, so the pattern's key moves with its
// name: "index_patterns" comes first, "template" last. Null settings bring in the defaults, while
// the empty map of the es8 row must stay {}.
TEST_F(TemplatesTest, BuildTemplatePerForm) {
  const lang::Value mappings(lang::Map{{"properties", lang::Value(lang::Map{})}});
  const std::string defaults =
      R"({"analysis":{"analyzer":{"suggest_text_search":{"filter":["lowercase","word_delimiter"],"tokenizer":"classic"}}}})";
  struct {
    const char* engine;
    lang::Value settings;
    std::string want;
  } rows[] = {
      {"es2", lang::Value(), R"({"mappings":{"doc":{"properties":{}}},"settings":)" + defaults + R"(,"template":"o*"})"},
      {"es5.6", lang::Value(lang::Map{{"n", lang::Value(1)}}),
       R"({"mappings":{"doc":{"properties":{}}},"settings":{"n":1},"template":"o*"})"},
      {"es6.5", lang::Value(), R"({"index_patterns":"o*","mappings":{"doc":{"properties":{}}},"settings":)" + defaults + "}"},
      {"es6", lang::Value(), R"({"index_patterns":"o*","mappings":{"doc":{"properties":{}}},"settings":)" + defaults + "}"},
      {"es7", lang::Value(), R"({"index_patterns":"o*","mappings":{"properties":{}},"settings":)" + defaults + "}"},
      {"es8", lang::Value(lang::Map{}), R"({"index_patterns":"o*","mappings":{"properties":{}},"settings":{}})"},
  };
  for (const auto& row : rows) {
    auto r = Engine(row.engine)->BuildTemplate("o*", row.settings, mappings);
    EXPECT_FALSE(r.err) << row.engine;
    EXPECT_EQ(r.value, row.want) << row.engine;
  }
  // Building a template is local work and must send no request.
  EXPECT_EQ(wire.Count(), 0u);
  // Each call gets its own default settings.
  util::MapStr a = ESAPIV0::GetDefaultIndexTemplateSettings();
  // Changing one result must not show in the next; a map shared between calls would fail the
  // comparison below.
  a.Put("analysis", lang::Value("changed"));
  EXPECT_EQ(util::MustToJSON(ESAPIV0::GetDefaultIndexTemplateSettings()), defaults);
}

// Only 200 and 404 count as answers to the question. With 401 or 500 the value is false as well,
// but an error holding the reply's body comes with it, so callers must look at the error before
// they trust a false.
TEST_F(TemplatesTest, TemplateExistsByStatus) {
  struct {
    int status;
    bool want;
    bool wantErr;
  } rows[] = {{200, true, false}, {404, false, false}, {401, false, true}, {500, false, true}};
  auto client = Engine("es7");
  for (const auto& row : rows) {
    wire.Clear();
    wire.Reply(row.status, "answer");
    auto r = client->TemplateExists("t/1");
    EXPECT_EQ(r.value, row.want) << row.status;
    EXPECT_EQ(static_cast<bool>(r.err), row.wantErr) << row.status;
    if (r.err) {
      EXPECT_EQ(r.err.Error(), "answer");
    }
    EXPECT_EQ(wire.Last().url, std::string(kEndpoint) + "/_template/t%2F1");
  }
}

TEST_F(TemplatesTest, InitDefaultTemplate) {
  const std::string refusal = R"({"error":{"type":"invalid_index_template_exception"},"status":400})";
  struct {
    const char* name;
    const char* engine;
    std::string templateName, prefix;
    // The replies are listed in the order of the requests: first the answer to the existence test,
    // then the answer to the put. A row with one reply expects no put.
    std::vector<std::pair<int, std::string>> replies;
    std::vector<std::string> wantRequests;  // method and path
    std::string wantPanic;                  // "" = none
  } rows[] = {
      {"missing: tested, then put", "es7", "t", "app_", {{404, "{}"}, {200, R"({"acknowledged":true})"}},
       {"GET /_template/t", "PUT /_template/t"}, ""},
      {"named by the program in lower case", "es8", "", "app_", {{404, "{}"}, {200, "{}"}},
       {"GET /_template/ruvo", "PUT /_template/ruvo"}, ""},
      {"present: tested only", "es2", "t", "app_", {{200, "{}"}}, {"GET /_template/t"}, ""},
      {"a failed test raises and puts nothing", "es7", "t", "app_", {{500, "down"}}, {"GET /_template/t"}, "down"},
      {"a refusal with an error member raises", "es7", "t", "app_", {{404, "{}"}, {400, refusal}},
       {"GET /_template/t", "PUT /_template/t"}, refusal},
      {"the oldest form raises on it too", "es2", "t", "app_", {{404, "{}"}, {400, refusal}},
       {"GET /_template/t", "PUT /_template/t"}, refusal},
      {"the word alone in an answer is no refusal", "es6.5", "t", "app_",
       {{404, "{}"}, {200, R"({"acknowledged":true,"note":"error-free"})"}}, {"GET /_template/t", "PUT /_template/t"},
       ""},
      {"an empty prefix installs nothing", "es7", "t", "", {}, {}, ""},
  };
  for (const auto& row : rows) {
    auto client = Engine(row.engine);
    wire.Clear();
    for (const auto& [status, body] : row.replies) wire.Reply(status, body);
    // Rows that must not raise expect the empty text passed to PanicText here. A raised failure
    // carries the engine's whole reply as its text.
    const std::string panic =
        PanicText([&] { client->InitDefaultTemplate(row.templateName, row.prefix); }, "");
    EXPECT_EQ(panic, row.wantPanic) << row.name;
    std::vector<std::string> sent;
    for (const auto& r : wire.Seen()) sent.push_back(r.method + " " + r.url.substr(std::string(kEndpoint).size()));
    // Comparing the whole list catches an extra request and a wrong order as well as a missing
    // one.
    EXPECT_EQ(sent, row.wantRequests) << row.name;
  }
}

TEST_F(TemplatesTest, InitDefaultTemplateLogs) {
  auto logs = LogCapture::Install();
  // The level is changed for the whole logger, so the old one is kept here and put back at the
  // end. The checks between are EXPECTs, which do not leave the function early; an ASSERT that
  // failed would skip the restoring.
  const log::Level level = log::GetLevel();
  log::SetLevel(log::Level::Debug);
  wire.Reply(200, "{}");
  Engine("es2")->InitDefaultTemplate("t", "app_");
  // This negative check must run before the 5.6 adapter is used, because both write to the same
  // capture and that adapter does log the message.
  EXPECT_FALSE(logs->Contains(log::Level::Debug, "elasticsearch template successful initialized"))
      << "the oldest form ends at once on a present template";
  wire.Reply(200, "{}");
  Engine("es5.6")->InitDefaultTemplate("t", "app_");
  EXPECT_TRUE(logs->Contains(log::Level::Debug, "elasticsearch template successful initialized"));

  // No reply is queued, as an empty prefix must end the call with a warning before any request.
  Engine("es7")->InitDefaultTemplate("t", "");
  EXPECT_TRUE(logs->HasPrefix(log::Level::Warn, "index prefix is empty, template [t] is not installed"));
  log::SetLevel(level);
}

TEST_F(TemplatesTest, PutAndGetTemplates) {
  auto client = Engine("es7");
  wire.Reply(400, "refused");
  // An error status is not an error of PutTemplate: the refusal arrives as the value.
  auto put = client->PutTemplate("t", "{}");
  EXPECT_FALSE(put.err) << "the caller judges the answer";
  EXPECT_EQ(put.value, "refused");
  EXPECT_EQ(wire.Last().method, "PUT");

  wire.Reply(200, R"({"a":{"order":0},"b":{}})");
  // An empty name asks for all templates, without a trailing slash in the path, and the result has
  // one entry per template name.
  auto all = client->GetTemplate("");
  EXPECT_EQ(wire.Last().url, std::string(kEndpoint) + "/_template");
  ASSERT_FALSE(all.err);
  EXPECT_EQ(all.value.size(), 2u);
  wire.Reply(404, "{}");
  // Unlike in TemplateExists, a 404 is an error here, with the reply's body as its text.
  EXPECT_EQ(client->GetTemplate("x").err.Error(), "{}");
  EXPECT_EQ(wire.Last().url, std::string(kEndpoint) + "/_template/x");
}

}  // namespace
}  // namespace framework::modules::elastic::adapter::elasticsearch
