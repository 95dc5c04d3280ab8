/*
 * Adds tags to a document by asking a language model to derive them from the document's AI
 * insights. handleWith passes the insights to extractTagsFromInsights, which sends the prompts,
 * cuts the JSON array out of the answer and normalizes it; mergeTags then appends what the
 * document does not have yet. An error on the way returns before the document's tags are touched.
 * New checks and completes the configuration before building the processor, and Register makes New
 * available to pipelines under the processor's name.
 */
#include "plugins/processors/extract_tags/extract_tags.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/strings.h"
#include "framework/core/util/strings.h"
#include "plugins/processors/llm_lang.h"
#include "plugins/processors/summary/prompts.h"

namespace plugins::processors::extract_tags {

// Naming the base record brings in message_field and output_queue beside the keys listed here.
DESCRIBE_RECORD(Config, BASES(processors::ProcessorConfig),
                (ModelProvider, R"(config:"model_provider" json:"model_provider")"),
                (Model, R"(config:"model" json:"model")"),
                (ModelContextLength, R"(config:"model_context_length" json:"model_context_length")"),
                (LLMGenerationLang, R"(config:"llm_generation_lang" json:"llm_generation_lang")"));

namespace {

constexpr std::string_view kName = "extract_tags";
namespace prompts = summary::prompts;
namespace strings = framework::core::util;

}  // namespace

// The template takes the language before the insights, the reverse of the parameter order. Both
// are string views, so swapping them would still compile.
std::string buildTagExtractionPrompt(std::string_view insights, std::string_view language) {
  return lang::Sprintf(prompts::kTagExtraction, language, insights);
}

// Takes everything from the first '[' to the last ']', so text around the array does no harm:
// 'Tags: ["a","b"] done' yields a and b. Brackets in that text widen the slice: 'see [1]: ["a"]'
// is cut to '[1]: ["a"]', which is not valid JSON and gives an error. An empty array is a success
// with no tags.
lang::Result<std::vector<std::string>> parseTagsFromResponse(std::string_view answer) {
  const std::string trimmed = strings::TrimSpaces(answer);
  const size_t first = trimmed.find('[');
  const size_t last = trimmed.rfind(']');
  if (first == std::string::npos || last == std::string::npos || last < first) {
    return lang::Fail(lang::NewError("no valid JSON array found in response"));
  }
  std::vector<std::string> tags;
  if (lang::error err = lang::json::Decode(std::string_view(trimmed).substr(first, last - first + 1), tags)) {
    return lang::Fail(lang::Errorf("failed to unmarshal JSON: %w", err));
  }
  return tags;
}

// Lower-cases and trims each tag, then drops empty ones and repeats while keeping the order of
// first appearance: {" AI ", "ai", "", "Cloud"} becomes {"ai", "cloud"}.
std::vector<std::string> normalizeTags(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  for (const std::string& tag : tags) {
    std::string t = strings::TrimSpaces(lang::ToLower(tag));
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

// Existing tags keep their spelling and order, and new ones are appended in normalized form:
// {"AI", "Law"} with {"ai", "Tax"} gives {"AI", "Law", "tax"}.
std::vector<std::string> mergeTags(const std::vector<std::string>& existing, const std::vector<std::string>& found) {
  std::vector<std::string> out = existing;
  // Used for comparison only, so that a stored "AI" blocks a found "ai" without being rewritten
  // itself.
  std::vector<std::string> seen = normalizeTags(existing);
  for (const std::string& tag : normalizeTags(found)) {
    if (std::find(seen.begin(), seen.end(), tag) != seen.end()) continue;
    seen.push_back(tag);
    out.push_back(tag);
  }
  return out;
}

// The base is initialized before config_, so it reads its values from cfg before cfg is moved
// away.
ExtractTagsProcessor::ExtractTagsProcessor(Config cfg, queue::QueueConfigPtr outputQueue)
    : LanguageModelProcessor(std::string(kName), cfg.MessageField, std::move(outputQueue), cfg.ModelProvider,
                             cfg.Model),
      config_(std::move(cfg)) {}

lang::Result<std::vector<std::string>> ExtractTagsProcessor::extractTagsFromInsights(std::string_view insights,
                                                                                    const Batch& batch) const {
  // The language goes into both the system prompt and the user prompt.
  auto answer = batch.Generate(lang::Sprintf(prompts::kTagSystem, config_.LLMGenerationLang),
                               buildTagExtractionPrompt(insights, config_.LLMGenerationLang));
  if (!answer) return lang::Fail(answer.error());
  auto tags = parseTagsFromResponse(*answer);
  if (!tags) return lang::Fail(lang::Errorf("failed to parse tags from LLM response: %w", tags.error()));
  return normalizeTags(*tags);
}

lang::Result<EnrichmentProcessor::Handled> ExtractTagsProcessor::handleWith(core::Document& doc,
                                                                           const Batch& batch) const {
  // Without insights there is nothing to derive tags from, so the model is not called and the
  // message is left for the second pass of Process.
  if (doc.AiInsights.Text.empty()) {
    LOG_DEBUGF("[%s] document [%s/%s] has no ai_insights, skipping tag extraction", Name(), doc.Title, doc.ID);
    return Handled::Skipped;
  }
  LOG_INFOF("processor [%s] start extracting tags for document [%s/%s]", Name(), doc.Title, doc.ID);
  const auto start = std::chrono::steady_clock::now();
  auto tags = extractTagsFromInsights(doc.AiInsights.Text, batch);
  if (!tags) return lang::Fail(tags.error());
  doc.Tags = mergeTags(doc.Tags, *tags);
  LOG_INFOF("[%s] finished extracting tags for doc, %v, %v, elapsed: %v, tags: %v", Name(), doc.Title, doc.ID,
            lang::Duration(std::chrono::steady_clock::now() - start), doc.Tags);
  // Returned even when the merge added nothing, so the document is still written back and pushed
  // in the first pass.
  return Handled::Updated;
}

// Process calls this both when the handling step fails and when the updated document cannot be
// encoded.
void ExtractTagsProcessor::logFailure(const core::Document& doc, const lang::error& err) const {
  LOG_ERRORF("[%s] failed to extract tags for document [%s/%s], error [%s]", Name(), doc.Title, doc.ID, err);
}

lang::Result<pipeline::ProcessorPtr> New(const config::Config& cfg) {
  Config c;
  if (lang::error err = cfg.Unpack(&c)) {
    LOG_ERROR(err);
    return lang::Fail(lang::Errorf("failed to unpack the configuration of %s processor: %s", kName, err));
  }
  c.LLMGenerationLang = ResolveLLMGenerationLang(kName, c.LLMGenerationLang);
  // The record's default covers a missing key; this also covers one that is set to an empty
  // string.
  if (c.MessageField.empty()) c.MessageField = "messages";
  summary::CheckModelContextLength(c.ModelContextLength);
  // Has to run before c is moved into the processor below. A null queue is accepted here and means
  // that nothing is pushed.
  auto q = ResolveOutputQueue(c.OutputQueue);
  if (!q) return lang::Fail(q.error());
  return std::make_shared<ExtractTagsProcessor>(std::move(c), std::move(*q));
}

// Repeated or concurrent calls register the plugin a single time.
void Register() {
  static std::once_flag once;
  std::call_once(once, [] { pipeline::RegisterProcessorPlugin(kName, New); });
}

}  // namespace plugins::processors::extract_tags
