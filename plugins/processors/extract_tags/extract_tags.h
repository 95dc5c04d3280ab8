// File: extract_tags.h
// The processor "extract_tags": asks a language model for short tags that
// describe a document, from its AI insights (`ai_insights.text`, written by
// the summarization), and adds them to the document's `tags`.
//
//   processor:
//     - document_summarization: {...}
//     - extract_tags:
//         model_provider: openai
//         model: gpt-4o-mini
//         output_queue: {name: tagged_documents}
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/document.h"
#include "framework/core/config/config.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/pipeline/processor.h"
#include "plugins/processors/enrichment_processor.h"
#include "plugins/processors/summary/llm_batch.h"

namespace plugins::processors::extract_tags {

namespace lang = framework::core::lang;
namespace config = framework::core::config;
namespace pipeline = framework::core::pipeline;
using summary::Batch;

struct Config : processors::ProcessorConfig {
  std::string ModelProvider;
  std::string Model;
  // Refused at creation from 1 to 3999; nothing else reads it.
  uint32_t ModelContextLength = 0;
  std::string LLMGenerationLang;
};
DECLARE_RECORD(Config);

class ExtractTagsProcessor final : public summary::LanguageModelProcessor {
 public:
  ExtractTagsProcessor(Config cfg, queue::QueueConfigPtr outputQueue);

  lang::Result<Handled> handleWith(core::Document& doc, const Batch& batch) const override;
  void logFailure(const core::Document& doc, const lang::error& err) const override;

  // The normalised tags the model gives for the insights.
  lang::Result<std::vector<std::string>> extractTagsFromInsights(std::string_view insights, const Batch& batch) const;

 private:
  const Config config_;
};

std::string buildTagExtractionPrompt(std::string_view insights, std::string_view language);

// The strings of the JSON array from the first "[" to the last "]" of the
// trimmed answer: "no valid JSON array found in response" without one,
// "failed to unmarshal JSON: %w" when it is not a list of strings.
lang::Result<std::vector<std::string>> parseTagsFromResponse(std::string_view answer);

// Lower-cased (Unicode, root locale) and trimmed; empty and repeated tags
// left out, first occurrences kept in order.
std::vector<std::string> normalizeTags(const std::vector<std::string>& tags);

// `existing` as it is, followed by the tags of `found` whose normalised
// form is not among the normalised existing ones yet.
std::vector<std::string> mergeTags(const std::vector<std::string>& existing, const std::vector<std::string>& found);

// Unpack failures are logged and returned as "failed to unpack the
// configuration of %s processor: %s"; a context length of 1 to 3999 throws
// lang::Panic "Model's context length is too low".
lang::Result<pipeline::ProcessorPtr> New(const config::Config& cfg);

// Registers "extract_tags".
void Register();

}  // namespace plugins::processors::extract_tags
