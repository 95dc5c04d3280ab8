// File: model_provider.h
// The model records: Model (one model of a provider), ModelId (a reference
// to one), ModelProvider (an LLM API with its key and models) and
// MCPServer with its transport settings.
//
//   const Model* m = provider.GetModel("qwen3");      // null when none
//   if (lang::error err = provider.ValidateModels()) ...
//
// A provider may be shared by several threads (providers are cached): its
// name index is built when `models` is decoded and only read afterwards, so
// GetModel takes no lock and never changes the provider.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/document.h"
#include "core/encrypted_string.h"
#include "core/secret_settings.h"
#include "framework/core/lang/error.h"

namespace core {

struct Model {
  std::string Name;
  std::string Type;  // "language" marks a language model
  bool SupportReasoning = false;

  // "model %q: support_reasoning is only valid for language models" for a
  // reasoning model whose type is neither empty nor "language".
  lang::error Validate() const;
};
DECLARE_RECORD(Model);

// The models of a provider with a name index (the later of equal names
// wins). Decoding builds the index; Reindex rebuilds it after changes.
class ModelList : public std::vector<Model> {
 public:
  using std::vector<Model>::vector;
  void Reindex();
  // The model of that name: through the index when it is current, else by a
  // scan from the end. Null when none.
  const Model* Find(std::string_view name) const;

 private:
  std::map<std::string, size_t, std::less<>> byName_;
};

struct ModelId {
  std::string ProviderID;
  std::string ID;
};
DECLARE_RECORD(ModelId);

struct ModelProvider : CombinedFullText {
  std::string Name;
  EncryptedString APIKey;
  std::string APIType;  // "ollama" or an OpenAI-compatible API
  std::string Icon;
  ModelList Models;
  std::string BaseURL;
  bool Enabled = false;
  bool Builtin = false;
  std::string Description;
  std::string Website;

  // The provider's own entry of that name, or null.
  const Model* GetModel(std::string_view name) const { return Models.Find(name); }
  // The first failing model's Validate, in list order.
  lang::error ValidateModels() const;
};
DECLARE_RECORD(ModelProvider);

struct StdioConfig {
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
};
DECLARE_RECORD(StdioConfig);

struct SSEConfig {
  std::string URL;
};
DECLARE_RECORD(SSEConfig);

struct StreamableHttpConfig {
  std::string URL;
};
DECLARE_RECORD(StreamableHttpConfig);

struct MCPServer : CombinedFullText {
  std::string Name;
  std::string Description;
  std::string Icon;
  std::string Type;  // "stdio", "sse" or "streamable_http"
  std::string Category;
  std::vector<std::string> Tags;
  // A StdioConfig, SSEConfig or StreamableHttpConfig by Type; its headers,
  // environment values and other secrets stored sealed.
  ConnectorSettings Config;
  bool Enabled = false;
};
DECLARE_RECORD(MCPServer);

}  // namespace core

template <>
struct framework::core::lang::TypeTraits<::core::ModelList, void> {
  static const framework::core::lang::TypeInfo& Get();
};
