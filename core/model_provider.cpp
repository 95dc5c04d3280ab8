/*
 * Implements lookup and validation for provider models and describes the provider and MCP server
 * records for JSON, settings files and index mappings. When a provider is decoded, its `models`
 * member goes through the ModelList type information at the end, which fills the underlying vector
 * and then calls Reindex. GetModel then answers from that index through Find. Code that edits the
 * list itself must call Reindex afterwards.
 */
#include "core/model_provider.h"

#include "framework/core/errors/errors.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"

namespace core {

namespace errors = framework::core::errors;

lang::error Model::Validate() const {
  if (SupportReasoning && !Type.empty() && Type != "language") {
    return errors::New(lang::Sprintf("model %q: support_reasoning is only valid for language models", Name));
  }
  return nullptr;
}

void ModelList::Reindex() {
  // Without the clear, a name no longer in the list would keep its old position.
  byName_.clear();
  // Ascending order makes a later duplicate overwrite the earlier one: names a, b, a give a=2 and
  // b=1.
  for (size_t i = 0; i < size(); i++) byName_[(*this)[i].Name] = i;
}

// Returns a pointer into the vector, not a copy, so it is valid only until the list is reallocated
// or the entry goes away.
const Model* ModelList::Find(std::string_view name) const {
  auto it = byName_.find(name);
  // The position is checked against the current size and name before use, because the vector can
  // be changed without the index noticing.
  if (it != byName_.end() && it->second < size() && (*this)[it->second].Name == name) return &(*this)[it->second];
  // Not indexed (a list built in code): the same answer without the index.
  for (size_t i = size(); i-- > 0;) {
    // Going backwards lets the later of equal names win, as in the index. The test comes before
    // the decrement, so `i` runs from size()-1 down to 0 and an empty list is skipped.
    if ((*this)[i].Name == name) return &(*this)[i];
  }
  return nullptr;
}

lang::error ModelProvider::ValidateModels() const {
  for (const Model& m : Models) {
    if (lang::error err = m.Validate()) return err;
  }
  return nullptr;
}

// No mapping tags here: ModelProvider maps `models` as an object with enabled false, so
// Elasticsearch does not index what is inside.
DESCRIBE_RECORD(Model, NO_BASES,
  (Name,             R"(json:"name" config:"name")"),
  (Type,             R"(json:"type,omitempty" config:"type")"),
  (SupportReasoning, R"(json:"support_reasoning,omitempty" config:"support_reasoning")"));

DESCRIBE_RECORD(ModelId, NO_BASES,
  (ProviderID, R"(json:"provider_id,omitempty" config:"provider_id")"),
  (ID,         R"(json:"id,omitempty" config:"id")"));

// No member has omitempty, so empty ones are written too. The name in each elastic_mapping tag
// must match the JSON name, or the mapping would describe a field the stored document does not
// have.
DESCRIBE_RECORD(ModelProvider, BASES(CombinedFullText),
  (Name,        R"(json:"name" elastic_mapping:"name: { type: keyword, copy_to: combined_fulltext, fields: { text: { type: text }, pinyin: { type: text, analyzer: pinyin_analyzer } } }")"),
  (APIKey,      R"(json:"api_key" elastic_mapping:"api_key: { type: keyword, index: false }")"),
  (APIType,     R"(json:"api_type" elastic_mapping:"api_type: { type: keyword }")"),
  (Icon,        R"(json:"icon" elastic_mapping:"icon: { type: object, enabled: false }")"),
  (Models,      R"(json:"models" elastic_mapping:"models: { type: object, enabled: false }")"),
  (BaseURL,     R"(json:"base_url" elastic_mapping:"base_url: { type: object, enabled: false }")"),
  (Enabled,     R"(json:"enabled" elastic_mapping:"enabled: { type: boolean }")"),
  (Builtin,     R"(json:"builtin" elastic_mapping:"builtin: { type: boolean }")"),
  (Description, R"(json:"description" elastic_mapping:"description: { type: text, copy_to: combined_fulltext }")"),
  (Website,     R"(json:"website" elastic_mapping:"website: { type: keyword }")"));

DESCRIBE_RECORD(StdioConfig, NO_BASES,
  (Command, R"(json:"command" config:"command")"),
  (Args,    R"(json:"args,omitempty" config:"args")"),
  (Env,     R"(json:"env,omitempty" config:"env")"));

DESCRIBE_RECORD(SSEConfig, NO_BASES,
  (URL, R"(json:"url" config:"url" elastic_mapping:"url: { type: keyword }")"));

DESCRIBE_RECORD(StreamableHttpConfig, NO_BASES,
  (URL, R"(json:"url" config:"url" elastic_mapping:"url: { type: keyword }")"));

// `tags` has no copy_to, unlike name, description, type and category, so a search on
// combined_fulltext does not reach it.
DESCRIBE_RECORD(MCPServer, BASES(CombinedFullText),
  (Name,        R"(json:"name" elastic_mapping:"name: { type: keyword, copy_to: combined_fulltext, fields: { text: { type: text }, pinyin: { type: text, analyzer: pinyin_analyzer } } }")"),
  (Description, R"(json:"description,omitempty" elastic_mapping:"description: { type: text, copy_to: combined_fulltext }")"),
  (Icon,        R"(json:"icon,omitempty" elastic_mapping:"icon: { type: object, enabled: false }")"),
  (Type,        R"(json:"type" elastic_mapping:"type: { type: keyword, copy_to: combined_fulltext }")"),
  (Category,    R"(json:"category,omitempty" elastic_mapping:"category: { type: keyword, copy_to: combined_fulltext }")"),
  (Tags,        R"(json:"tags,omitempty" elastic_mapping:"tags: { type: keyword }")"),
  (Config,      R"(json:"config,omitempty" elastic_mapping:"config: { type: object, enabled: false }")"),
  (Enabled,     R"(json:"enabled" elastic_mapping:"enabled: { type: boolean }")"));

}  // namespace core

namespace framework::core::lang {

const TypeInfo& TypeTraits<::core::ModelList, void>::Get() {
  using ::core::ModelList;
  using Models = std::vector<::core::Model>;
  // Built once, on the first call; C++ makes the initialisation of a local static thread-safe.
  static const TypeInfo info = [] {
    const TypeInfo& list = TypeOf<Models>();
    TypeInfo t;
    t.repr = Repr::Custom;
    // Kind, type name and element type come from the plain vector, so the list presents itself as
    // an ordinary list of Model.
    t.kind = list.kind;
    t.go_type = list.go_type;
    t.elem = list.elem;
    // The void pointer must first become the ModelList it was taken from, and only then its vector
    // base; a direct cast to the vector would rely on the base's position in the object.
    t.to_value = [](const void* o) -> Value { return TypeOf<Models>().to_value(static_cast<const Models*>(static_cast<const ModelList*>(o))); };
    t.from_value = [](void* o, const Value& v) -> error {
      auto* models = static_cast<ModelList*>(o);
      error err = TypeOf<Models>().from_value(static_cast<Models*>(models), v);
      // Runs even when decoding failed, so the index matches whatever the vector holds by then.
      models->Reindex();
      return err;
    };
    t.is_zero = [](const void* o) -> bool { return static_cast<const ModelList*>(o)->empty(); };
    t.is_empty = t.is_zero;
    t.write_json = [](std::string& out, const void* o) {
      (void)json::WriteTyped(out, static_cast<const Models*>(static_cast<const ModelList*>(o)), TypeOf<Models>());
    };
    return t;
  }();
  return info;
}

}  // namespace framework::core::lang
