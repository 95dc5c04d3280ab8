// File: llm_factory.h
// Model clients from a model choice: a provider identifier with a model
// name, or a stage's ModelConfig; the provider record (cached 30 minutes by
// the shared lookups) gives the endpoint, API type and key. Also the
// generation settings of a ModelConfig with the caller's defaults and the
// current-time sentence that ends every system prompt.
//
//   auto llm = SimplyGetLLM(model.ProviderID, model.Name, "");
//   if (!llm) return llm.error();                       // provider lookup
//   auto r = (*llm)->GenerateContent(ctx, {SystemTextParts(rolePrompt), human},
//                                    {llms::WithMaxTokens(GetMaxTokens(model, 1024))});
//
// Every call builds a new client that its caller owns. An API type of
// exactly "ollama" is the local-model client; anything else is
// OpenAI-compatible. Construction failures (no model name, no API key, a
// server URL that does not parse) throw lang::Panic carrying the error. In
// debug mode (lang::DebugMode()) each OpenAI-compatible request is logged
// with its credentials masked. Any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/assistant.h"
#include "framework/core/lang/error.h"
#include "quillmesh/llms/content.h"
#include "quillmesh/llms/model.h"

namespace modules::assistant::llmchain {

namespace lang = framework::core::lang;
namespace llms = quillmesh::llms;

// The API type that selects the local-model client.
inline constexpr std::string_view kAPITypeOllama = "ollama";

// The client for the provider's model; the provider lookup's error when it
// cannot be loaded (no client is built then).
lang::Result<std::shared_ptr<llms::Model>> SimplyGetLLM(const std::string& providerID, const std::string& modelName,
                                                        const std::string& keepalive);
// SimplyGetLLM with the configuration's provider_id, name and keepalive.
lang::Result<std::shared_ptr<llms::Model>> GetLLMByConfig(const core::ModelConfig& config);

// A chat client. Both clients also implement embeddings::EmbedderClient.
std::shared_ptr<llms::Model> GetLLM(const std::string& baseURL, const std::string& apiType,
                                    const std::string& modelName, const std::string& apiKey,
                                    const std::string& keepalive);
// An embedding client; `dimensions` above 0 are sent by the OpenAI-compatible
// client and ignored by the local one.
std::shared_ptr<llms::Model> GetEmbeddingLLM(const std::string& baseURL, const std::string& apiType,
                                             const std::string& modelName, const std::string& apiKey,
                                             int dimensions);

// The configured value when above 0 (at least 1 for the integers), else
// the default.
double GetTemperature(const core::ModelConfig& config, double defaultValue);
int GetMaxTokens(const core::ModelConfig& config, int defaultValue);
int GetMaxLength(const core::ModelConfig& config, int defaultValue);

// The prompt trimmed of white space, a blank line and the current-time
// sentence; the sentence alone for an empty or all-blank prompt.
std::string PromptWithCurrentTime(std::string_view prompt);
std::string SystemPromptWithCurrentTime(std::string_view prompt);
// One system message holding SystemPromptWithCurrentTime(prompt).
llms::MessageContent SystemTextParts(std::string_view prompt);

// The current-time sentence for `now` in the server's local time zone.
std::string CurrentTimeSentence(lang::Time now);

}  // namespace modules::assistant::llmchain
