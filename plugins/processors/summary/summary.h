// File: summary.h
// The processor "document_summarization": asks a language model for a
// Markdown analysis of each document (`ai_insights.text`, ending with a
// Mermaid mind map) and a one- or two-sentence summary of it (`summary`).
// A document whose prompt fits the model's context is analysed in one pass
// from its JSON; a larger one chunk group by chunk group, the summaries
// combined until one text remains, and the analysis written from that.
//
//   processor:
//     - document_summarization:
//         model_provider: openai
//         model: gpt-4o-mini
//         model_context_length: 32000
//         output_queue: {name: summarized_documents}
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

namespace plugins::processors::summary {

namespace config = framework::core::config;

// Combining passes after the first; the texts of the last one go to the
// analysis as they are.
inline constexpr int kMaxCombiningPasses = 8;

struct Config : processors::ProcessorConfig {
  uint32_t MinInputDocumentLength = 100;
  // Kept for configurations that set it; nothing reads it.
  uint32_t MaxInputDocumentLength = 100000;
  std::string ModelProvider;
  std::string Model;
  // 0: the default context length.
  uint32_t ModelContextLength = 0;
  uint32_t AIInsightsMaxLength = 500;
  std::string LLMGenerationLang;
};
DECLARE_RECORD(Config);

class DocumentSummarizationProcessor final : public LanguageModelProcessor {
 public:
  DocumentSummarizationProcessor(Config cfg, queue::QueueConfigPtr outputQueue);

  lang::Result<Handled> handleWith(core::Document& doc, const Batch& batch) const override;
  void logFailure(const core::Document& doc, const lang::error& err) const override;

  // Fills `summary` and `ai_insights` (its embedding cleared), or fails
  // leaving the document as it was.
  lang::error summarizeDocument(core::Document& doc, const Batch& batch) const;

 private:
  lang::Result<std::string> summarizeDocumentMultiPasses(const core::Document& doc, const Batch& batch) const;

  const Config config_;
};

// The number of Unicode code points of `text` (an invalid byte counts one).
size_t CountCodePoints(std::string_view text);

// contextLength minus the code points of the system text with its
// current-time sentence and of the prefix; 0 or less is "model context
// length is too small for prompts (%d)".
lang::Result<int64_t> calculateContentBudget(std::string_view systemText, std::string_view prefix,
                                             uint32_t contextLength);

// Packs the trimmed, non-empty texts into groups of at most `budget` code
// points joined by line feeds; a longer text is cut into pieces of `budget`
// code points, each a group of its own.
std::vector<std::string> aggregateTexts(const std::vector<std::string>& texts, int64_t budget);

std::string buildAnalysisPrompt(std::string_view documentJSON, uint32_t length, std::string_view language);
std::string buildFinalAnalysisPrompt(std::string_view summary, uint32_t length, std::string_view language);
std::string buildShortSummaryPrompt(std::string_view insights, std::string_view language);

// Unpack failures are logged and returned as "failed to unpack the
// configuration of %s processor: %s"; a context length of 1 to 3999 throws
// lang::Panic "Model's context length is too low".
lang::Result<pipeline::ProcessorPtr> New(const config::Config& cfg);

// Registers "document_summarization".
void Register();

}  // namespace plugins::processors::summary
