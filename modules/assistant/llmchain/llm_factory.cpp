/*
 * Turns a model choice into a ready chat or embedding client and prepares the system prompt that
 * goes with it. The lookup route resolves a provider record and then joins the direct route, so
 * chat and embedding clients alike come out of getLLMInternal, which branches once on the API
 * type. A failed lookup comes back in the Result, while a failed construction is thrown, so
 * callers of the lookup route have to expect both. No client or prompt is kept between calls.
 */
#include "modules/assistant/llmchain/llm_factory.h"

#include "framework/core/lang/clock.h"
#include "framework/core/lang/duration.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/task/cronsched/location.h"
#include "framework/core/util/strings.h"
#include "modules/assistant/llmchain/logging_round_tripper.h"
#include "modules/common/lookups.h"
#include "quillmesh/httputil/http.h"
#include "quillmesh/llms/ollama/ollama.h"
#include "quillmesh/llms/openai/openai.h"

namespace modules::assistant::llmchain {

namespace cronsched = framework::core::task::cronsched;
namespace httputil = quillmesh::httputil;

namespace {

// CurrentTimeSentence fills the single %s; another placeholder would need another argument there.
constexpr std::string_view kCurrentTimeFormat =
    "The current time is %s. Use this value as the authoritative current date and time. If the user asks about the "
    "current date or time, answer directly from this value and ignore earlier conversation turns that claim the "
    "current time is unavailable.";
// A layout written as a sample date: 14:07 on 5 March 2025 comes out as "March 05, 2025 14:07".
constexpr std::string_view kCurrentTimeLayout = "January 02, 2006 15:04";

std::shared_ptr<llms::Model> getLLMInternal(const std::string& baseURL, const std::string& apiType,
                                            const std::string& modelName, const std::string& apiKey, int dimensions,
                                            const std::string& keepalive) {
  // Tested ahead of the branch, so both client kinds refuse an empty name with the same text.
  if (modelName.empty()) throw lang::Panic(lang::NewError("model is empty"));
  LOG_DEBUG("use model:", modelName, ",type:", apiType);
  // Only this branch uses keepalive; apiKey and dimensions are dropped here without an error.
  if (apiType == kAPITypeOllama) {
    auto llm = llms::ollama::New(
        {llms::ollama::WithServerURL(baseURL), llms::ollama::WithModel(modelName), llms::ollama::WithKeepAlive(keepalive)});
    if (!llm) throw lang::Panic(llm.error());
    return std::make_shared<llms::ollama::LLM>(std::move(*llm));
  }
  // The one name is set as both chat and embedding model, so the same construction serves GetLLM
  // and GetEmbeddingLLM.
  std::vector<llms::openai::Option> options = {llms::openai::WithToken(apiKey), llms::openai::WithBaseURL(baseURL),
                                               llms::openai::WithModel(modelName),
                                               llms::openai::WithEmbeddingModel(modelName)};
  if (dimensions > 0) options.push_back(llms::openai::WithEmbeddingDimensions(dimensions));
  // Debug mode is read at construction: a client built while it was off stays unlogged after it is
  // switched on, and one built while it was on keeps logging.
  if (lang::DebugMode()) {
    auto client = std::make_shared<httputil::Client>();
    client->Transport = std::make_shared<LoggingRoundTripper>(httputil::DefaultTransport());
    options.push_back(llms::openai::WithHTTPClient(std::move(client)));
  }
  auto llm = llms::openai::New(options);
  if (!llm) {
    // The toolkit points at its environment variable; here the key belongs on the provider record.
    if (apiKey.empty()) {
      // An empty baseURL would print as empty brackets, so the message names the default endpoint
      // instead.
      throw lang::Panic(lang::Errorf("the model provider at [%s] has no API key: set the key on the provider",
                                     baseURL.empty() ? std::string("the default OpenAI endpoint") : baseURL));
    }
    throw lang::Panic(llm.error());
  }
  return std::make_shared<llms::openai::LLM>(std::move(*llm));
}

}  // namespace

lang::Result<std::shared_ptr<llms::Model>> SimplyGetLLM(const std::string& providerID, const std::string& modelName,
                                                        const std::string& keepalive) {
  auto provider = modules::common::GetModelProvider(providerID);
  if (!provider) return lang::Fail(provider.error());
  const core::ModelProvider& p = **provider;
  // An empty APIType in the record is passed on as it is and ends in the OpenAI-compatible client.
  return GetLLM(p.BaseURL, p.APIType, modelName, p.APIKey.Get(), keepalive);
}

lang::Result<std::shared_ptr<llms::Model>> GetLLMByConfig(const core::ModelConfig& config) {
  return SimplyGetLLM(config.ProviderID, config.Name, config.Keepalive);
}

std::shared_ptr<llms::Model> GetLLM(const std::string& baseURL, const std::string& apiType,
                                    const std::string& modelName, const std::string& apiKey,
                                    const std::string& keepalive) {
  return getLLMInternal(baseURL, apiType, modelName, apiKey, 0, keepalive);
}

std::shared_ptr<llms::Model> GetEmbeddingLLM(const std::string& baseURL, const std::string& apiType,
                                             const std::string& modelName, const std::string& apiKey,
                                             int dimensions) {
  return getLLMInternal(baseURL, apiType, modelName, apiKey, dimensions, "");
}

// Zero counts as not set: with a default of 0.8, both 0 and -1 give 0.8, while 0.3 is kept. The
// default itself is not checked.
double GetTemperature(const core::ModelConfig& config, double defaultValue) {
  return config.Settings.Temperature > 0 ? config.Settings.Temperature : defaultValue;
}
int GetMaxTokens(const core::ModelConfig& config, int defaultValue) {
  return config.Settings.MaxTokens >= 1 ? config.Settings.MaxTokens : defaultValue;
}
int GetMaxLength(const core::ModelConfig& config, int defaultValue) {
  return config.Settings.MaxLength >= 1 ? config.Settings.MaxLength : defaultValue;
}

std::string CurrentTimeSentence(lang::Time now) {
  // The offset is asked for this very instant, because daylight saving can give two dates
  // different offsets in one zone.
  const int offset = cronsched::Location::Local().OffsetAt(now);
  return lang::Sprintf(kCurrentTimeFormat, lang::FormatTime(now, kCurrentTimeLayout, offset));
}

std::string PromptWithCurrentTime(std::string_view prompt) {
  std::string sentence = CurrentTimeSentence(lang::Now());
  std::string trimmed = framework::core::util::TrimSpaces(prompt);
  // Without this return a blank prompt would put two line feeds in front of the sentence.
  if (trimmed.empty()) return sentence;
  return trimmed + "\n\n" + sentence;
}

std::string SystemPromptWithCurrentTime(std::string_view prompt) { return PromptWithCurrentTime(prompt); }

llms::MessageContent SystemTextParts(std::string_view prompt) {
  return llms::TextParts(llms::ChatMessageTypeSystem, {SystemPromptWithCurrentTime(prompt)});
}

}  // namespace modules::assistant::llmchain
