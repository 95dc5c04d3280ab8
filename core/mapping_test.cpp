/*
 * Checks the search-index mappings generated from the record descriptions. MappingOf turns a
 * record type into mapping text and parses that back, and At follows a dotted path through the
 * result and returns what it finds as compact JSON. The tests compare those texts exactly, so a
 * changed tag, a renamed field or a different member order makes them fail.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/assistant.h"
#include "core/chat.h"
#include "core/datasource.h"
#include "core/document.h"
#include "core/integration.h"
#include "core/model_provider.h"
#include "framework/core/lang/json.h"
#include "framework/modules/elastic/orm/mapping.h"

namespace core {
namespace {

template <class T>
lang::Value MappingOf() {
  // Parsing the generated text back also proves that the mapping is well-formed JSON.
  auto parsed = lang::json::Parse(framework::modules::elastic::orm::MappingText(lang::RecordOf<T>()));
  EXPECT_TRUE(parsed.has_value());
  // EXPECT_TRUE does not leave the function, so a failed parse must not be dereferenced here.
  return parsed ? *parsed : lang::Value();
}

// The compact JSON of the mapping at a dotted path below "properties".
std::string At(const lang::Value& mapping, const std::string& path) {
  const lang::Value* v = mapping.Find("properties");
  size_t start = 0;
  // For "owner.username" the walk goes properties, owner, properties, username. The last name
  // stops before another "properties" step, so the field's own definition is returned.
  while (v != nullptr) {
    size_t dot = path.find('.', start);
    std::string name = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    v = v->Find(name);
    if (dot == std::string::npos || v == nullptr) break;
    // A field without sub-properties gives null here and ends the loop, so a path that goes on
    // below a plain field is reported as absent.
    v = v->Find("properties");
    start = dot + 1;
  }
  // The bare word is not valid JSON, so it cannot be confused with a mapping that was written out.
  if (v == nullptr) return "absent";
  std::string out;
  (void)lang::json::Write(out, *v);
  return out;
}

TEST(Mapping, FieldForms) {
  const lang::Value doc = MappingOf<Document>();
  const lang::Value provider = MappingOf<ModelProvider>();
  const lang::Value assistant = MappingOf<Assistant>();
  const lang::Value integration = MappingOf<Integration>();
  // The expected texts pin booleans as strings: the tag `index: false` of api_key must come out as
  // "false" in quotes.
  struct Case {
    const lang::Value& mapping;
    const char* path;
    const char* want;
  } cases[] = {
      {doc, "ai_insights.embedding.embedding1024",
       R"({"knn":{"L":99,"dims":1024,"k":1,"model":"lsh","similarity":"cosine"},"type":"knn_dense_float_vector"})"},
      {doc, "title",
       R"({"copy_to":"combined_fulltext","fields":{"keyword":{"type":"keyword"},)"
       R"("pinyin":{"analyzer":"pinyin_analyzer","type":"text"}},"type":"text"})"},
      {doc, "payload", R"({"enabled":"false","type":"object"})"},
      {doc, "icon", R"({"enabled":"false","type":"object"})"},
      {doc, "combined_fulltext",
       R"({"analyzer":"combined_text_analyzer","index_phrases":"true","index_prefixes":{},"type":"text"})"},
      {doc, "document_chunk.embedding.embedding128",
       R"({"knn":{"L":99,"dims":128,"k":1,"model":"lsh","similarity":"cosine"},"type":"knn_dense_float_vector"})"},
      {doc, "document_chunk.range.start", R"({"type":"integer"})"},
      {doc, "owner.username", R"({"copy_to":"combined_fulltext","type":"keyword"})"},
      {doc, "id", R"({"type":"keyword"})"},
      {provider, "api_key", R"({"index":"false","type":"keyword"})"},
      {provider, "models", R"({"enabled":"false","type":"object"})"},
      {assistant, "role_prompt", R"({"enabled":"false","type":"object"})"},
      {assistant, "upload", R"({"enabled":"false","type":"object"})"},
      {integration, "enabled_module.ai_chat.start_page_config", R"({"enabled":"false","type":"object"})"},
      {integration, "cors.allowed_origins", R"({"type":"keyword"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(At(c.mapping, c.path), c.want) << c.path;
}

TEST(Mapping, ChatRecordsLeaveDynamicFieldsOut) {
  const lang::Value message = MappingOf<ChatMessage>();
  EXPECT_EQ(At(message, "type"), "absent");
  EXPECT_EQ(At(message, "details"), "absent");
  // A field that must be present; without it, an empty mapping would pass the absence checks
  // above.
  EXPECT_EQ(At(message, "reply_to_message"), R"({"type":"keyword"})");
  // The answer is the same whether `sync` itself or just its `page_size` is missing.
  EXPECT_EQ(At(MappingOf<DataSource>(), "sync.page_size"), "absent");
}

}  // namespace
}  // namespace core
