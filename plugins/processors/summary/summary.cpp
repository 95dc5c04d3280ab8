/*
 * Writes a model-made analysis and a short summary into each document. handleWith skips small
 * documents and works on a copy; summarizeDocument sends the whole JSON in one prompt if it fits
 * the context. Otherwise summarizeDocumentMultiPasses packs the chunk texts into groups,
 * summarizes each group and combines the summaries until they fit one group or the pass limit is
 * reached. The short summary is then asked for from the finished analysis, so a summarized
 * document costs at least two requests. New checks the configuration and builds the processor;
 * Register makes it known by name.
 */
#include "plugins/processors/summary/summary.h"

#include <chrono>
#include <mutex>
#include <utility>

#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/util/strings.h"
#include "modules/assistant/llmchain/llm_factory.h"
#include "plugins/processors/llm_lang.h"
#include "plugins/processors/summary/prompts.h"

namespace plugins::processors::summary {

// The tags hold the keys that New unpacks, so changing one stops existing configurations from
// setting that field.
DESCRIBE_RECORD(Config, BASES(processors::ProcessorConfig),
                (MinInputDocumentLength, R"(config:"min_input_document_length" json:"min_input_document_length")"),
                (MaxInputDocumentLength, R"(config:"max_input_document_length" json:"max_input_document_length")"),
                (ModelProvider, R"(config:"model_provider" json:"model_provider")"),
                (Model, R"(config:"model" json:"model")"),
                (ModelContextLength, R"(config:"model_context_length" json:"model_context_length")"),
                (AIInsightsMaxLength, R"(config:"ai_insights_max_length" json:"ai_insights_max_length")"),
                (LLMGenerationLang, R"(config:"llm_generation_lang" json:"llm_generation_lang")"));

namespace {

constexpr std::string_view kName = "document_summarization";
namespace strings = framework::core::util;

// The byte length of the code point starting at text[i]; 1 for a byte that
// starts none.
size_t CodePointLength(std::string_view text, size_t i) {
  // char may be signed; without the cast, bytes from 0x80 up could be negative and pass the
  // single-byte test below.
  const auto b = static_cast<unsigned char>(text[i]);
  // The high bits of the lead byte give the length: 0xC3 >> 5 is 0x6, so two bytes; 0xE2 >> 4 is
  // 0xE, so three. A stray continuation byte such as 0x80 matches none and counts as one.
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text counts byte by byte, so callers that add the result
  // to an index never step past the end.
  if (i + n > text.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    // Returning 1 for a broken sequence lets the scan resume at the very next byte, so a valid
    // character after it is not swallowed.
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

}  // namespace

size_t CountCodePoints(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); i += CodePointLength(text, i)) ++n;
  return n;
}

lang::Result<int64_t> calculateContentBudget(std::string_view systemText, std::string_view prefix,
                                             uint32_t contextLength) {
  // The system text is counted with its current-time sentence because Generate sends it in that
  // form.
  const int64_t used = static_cast<int64_t>(
      CountCodePoints(modules::assistant::llmchain::SystemPromptWithCurrentTime(systemText)) + CountCodePoints(prefix));
  // Signed arithmetic keeps an overdrawn budget visible: 4096 minus 4100 gives -4 and fails, where
  // unsigned values would wrap to a huge budget.
  const int64_t budget = static_cast<int64_t>(contextLength) - used;
  if (budget <= 0) return lang::Fail(lang::Errorf("model context length is too small for prompts (%d)", used));
  return budget;
}

// Packs greedily and keeps the order of the texts. With a budget of 10, "abcd" and "efgh" share a
// group (4 + 1 + 4 = 9), while "ijk" would bring it to 13 and starts a new one. A budget below 1
// gives no groups.
std::vector<std::string> aggregateTexts(const std::vector<std::string>& texts, int64_t budget) {
  std::vector<std::string> groups;
  if (budget < 1) return groups;
  const auto limit = static_cast<size_t>(budget);
  std::string current;
  size_t currentCount = 0;
  // Ends the open group, if there is one. The clear is needed because a moved-from string has no
  // guaranteed content, and the next text is appended to it.
  auto close = [&] {
    if (current.empty()) return;
    groups.push_back(std::move(current));
    current.clear();
    currentCount = 0;
  };
  for (const std::string& raw : texts) {
    const std::string text = strings::TrimSpaces(raw);
    if (text.empty()) continue;
    const size_t n = CountCodePoints(text);
    if (n > limit) {
      // The open group goes out first, so the pieces of the long text follow what came before it.
      close();
      size_t start = 0;
      while (start < text.size()) {
        size_t end = start;
        // Advances by whole code points, so no character is split. The limit is at least 1 here,
        // so each round moves on. A text of 25 code points with a limit of 10 gives pieces of 10,
        // 10 and 5, and the last is not filled up with the next text.
        for (size_t k = 0; k < limit && end < text.size(); ++k) end += CodePointLength(text, end);
        groups.push_back(text.substr(start, end - start));
        start = end;
      }
      continue;
    }
    // The 1 is the line feed that would join the text to the group.
    if (!current.empty() && currentCount + 1 + n > limit) close();
    if (!current.empty()) {
      current += '\n';
      currentCount += 1;
    }
    current += text;
    currentCount += n;
  }
  close();
  return groups;
}

std::string buildAnalysisPrompt(std::string_view documentJSON, uint32_t length, std::string_view language) {
  // The order must follow the fill-ins of the prompt: %d for the length, then %s for the language
  // and %s for the JSON.
  return lang::Sprintf(prompts::kAnalysis, length, language, documentJSON);
}

std::string buildFinalAnalysisPrompt(std::string_view summary, uint32_t length, std::string_view language) {
  return lang::Sprintf(prompts::kFinalAnalysis, length, language, summary);
}

std::string buildShortSummaryPrompt(std::string_view insights, std::string_view language) {
  // Both fill-ins are %s, so swapped arguments would still format and only the prompt would be
  // wrong.
  return lang::Sprintf(prompts::kShortSummary, language, insights);
}

// The base class is initialized before config_, so it copies its values out of cfg before cfg is
// moved from.
DocumentSummarizationProcessor::DocumentSummarizationProcessor(Config cfg, queue::QueueConfigPtr outputQueue)
    : LanguageModelProcessor(std::string(kName), cfg.MessageField, std::move(outputQueue), cfg.ModelProvider,
                             cfg.Model),
      config_(std::move(cfg)) {}

lang::Result<std::string> DocumentSummarizationProcessor::summarizeDocumentMultiPasses(const core::Document& doc,
                                                                                      const Batch& batch) const {
  const std::string& language = config_.LLMGenerationLang;
  const uint32_t contextLength = config_.ModelContextLength ? config_.ModelContextLength : kDefaultModelContextLength;
  const std::string system = lang::Sprintf(prompts::kChunkSystem, language);
  const std::string chunkPrefix = lang::Sprintf(prompts::kChunkPrefix, language);
  auto budget = calculateContentBudget(system, chunkPrefix, contextLength);
  if (!budget) return lang::Fail(budget.error());
  LOG_TRACEF("processor [%s] chunking document", Name());

  std::vector<std::string> texts;
  for (const core::DocumentChunk& c : doc.Chunks) {
    std::string t = strings::TrimSpaces(c.Text);
    if (!t.empty()) texts.push_back(std::move(t));
  }
  // Chunks holding only white space were dropped above; a document left with no text fails here
  // before any request is made.
  if (texts.empty()) return lang::Fail(lang::NewError("document has no chunk text to summarize"));
  std::vector<std::string> groups = aggregateTexts(texts, *budget);
  if (groups.empty()) return lang::Fail(lang::NewError("failed to merge document chunks for summarization"));
  LOG_DEBUGF("processor [%s]: document got split into [%d] chunks", Name(), groups.size());
  LOG_TRACEF("processor [%s] summarizing chunks", Name());

  // Asks once per group, one after another, and gives back one summary per group in the same
  // order. The first failed request drops the summaries made so far.
  auto summarizeGroups = [&](const std::vector<std::string>& in,
                             const std::string& prefix) -> lang::Result<std::vector<std::string>> {
    std::vector<std::string> out;
    for (size_t k = 0; k < in.size(); ++k) {
      LOG_TRACEF("processor [%s] summarizing chunk [%d]", Name(), k);
      auto answer = batch.Generate(system, prefix + in[k]);
      if (!answer) return lang::Fail(answer.error());
      // An answer may be empty after trimming; it still takes its place here, and aggregateTexts
      // leaves it out later.
      out.push_back(strings::TrimSpaces(*answer));
    }
    return out;
  };
  auto summaries = summarizeGroups(groups, chunkPrefix);
  if (!summaries) return lang::Fail(summaries.error());
  if (summaries->empty()) return lang::Fail(lang::NewError("no summaries generated for document chunks"));

  auto analyse = [&](std::string_view text) -> lang::Result<std::string> {
    return batch.Generate(lang::Sprintf(prompts::kAnalystSystem, language),
                          buildFinalAnalysisPrompt(text, config_.AIInsightsMaxLength, language));
  };
  // A single summary has nothing to be combined with and goes straight to the analysis.
  if (summaries->size() == 1) return analyse(summaries->front());

  LOG_TRACEF("processor [%s] need to summarize summaries", Name());
  const std::string combinePrefix = lang::Sprintf(prompts::kCombinePrefix, language);
  // The combining prefix differs in length from the chunk prefix, so the room for content has to
  // be worked out again.
  auto combineBudget = calculateContentBudget(system, combinePrefix, contextLength);
  if (!combineBudget) return lang::Fail(combineBudget.error());
  // Summaries too long to share a group would never grow fewer: the passes
  // are bounded and the last one's texts go to the analysis joined.
  for (int pass = 0; summaries->size() > 1; ++pass) {
    LOG_DEBUGF("processor [%s]: [%d] summaries to summarize", Name(), summaries->size());
    std::vector<std::string> combined = aggregateTexts(*summaries, *combineBudget);
    // Empty when every summary was blank, as the budget is known to be positive here.
    if (combined.empty()) return lang::Fail(lang::NewError("no summaries generated for document chunks"));
    if (combined.size() == 1) return analyse(combined.front());
    // Checked before the model is asked, so passes 0 to 7 make requests and pass 8 only joins. It
    // joins the summaries and not the groups, because a long summary may have been cut into pieces
    // there.
    if (pass == kMaxCombiningPasses) {
      LOG_WARNF("processor [%s]: [%d] summaries left after %d combining passes, analysing them as they are", Name(),
                summaries->size(), kMaxCombiningPasses);
      std::string joined;
      for (const std::string& s : *summaries) {
        if (s.empty()) continue;
        if (!joined.empty()) joined += '\n';
        joined += s;
      }
      return analyse(joined);
    }
    summaries = summarizeGroups(combined, combinePrefix);
    if (!summaries) return lang::Fail(summaries.error());
  }
  return analyse(summaries->front());
}

lang::error DocumentSummarizationProcessor::summarizeDocument(core::Document& doc, const Batch& batch) const {
  const std::string& language = config_.LLMGenerationLang;
  std::string insights;
  bool onePass = false;
  {
    // The block ends before the chunk route begins, so the encoded document and its prompt are
    // freed by then.
    auto docJSON = lang::json::Encode(doc);
    if (!docJSON) return docJSON.error();
    const std::string system = lang::Sprintf(prompts::kAnalystSystem, language);
    const std::string human = buildAnalysisPrompt(*docJSON, config_.AIInsightsMaxLength, language);
    const uint32_t contextLength =
        config_.ModelContextLength ? config_.ModelContextLength : kDefaultModelContextLength;
    // Compares bytes, while the chunk budgets count code points: a three-byte character weighs
    // three here and one there. An exact fit still goes in one pass.
    if (static_cast<uint64_t>(contextLength) >= system.size() + human.size()) {
      auto answer = batch.Generate(system, human);
      if (!answer) return answer.error();
      insights = std::move(*answer);
      onePass = true;
    }
  }
  if (onePass) {
    LOG_TRACE("ai_insights generated in one pass");
  } else {
    LOG_TRACE("ai_insights needs to be generated in multiple passes");
    auto multi = summarizeDocumentMultiPasses(doc, batch);
    if (!multi) return multi.error();
    insights = std::move(*multi);
  }
  LOG_TRACE("generating short_summary from ai_insights");
  // Made from the analysis, not from the document, so the same prompt serves both routes. The
  // document is not written to until this request has succeeded too.
  auto shortSummary = batch.Generate(lang::Sprintf(prompts::kShortSummarySystem, language),
                                     buildShortSummaryPrompt(insights, language));
  if (!shortSummary) return shortSummary.error();
  doc.Summary = std::move(*shortSummary);
  // Starting from a fresh value drops an embedding that belonged to the previous text.
  doc.AiInsights = core::AiInsights{};
  doc.AiInsights.Text = std::move(insights);
  return nullptr;
}

lang::Result<EnrichmentProcessor::Handled> DocumentSummarizationProcessor::handleWith(core::Document& doc,
                                                                                     const Batch& batch) const {
  // The document as the queue carries it stands for the message's length.
  auto bytes = lang::json::Encode(doc);
  if (!bytes) return lang::Fail(bytes.error());
  // The limit applies to the encoded JSON, so titles and other fields count as well as content.
  // With the default of 100, a document of 99 bytes is skipped and one of 100 is summarized.
  if (static_cast<uint32_t>(bytes->size()) < config_.MinInputDocumentLength) return Handled::Skipped;
  LOG_INFOF("processor [%s] start summarizing document [%s/%s]", Name(), doc.Title, doc.ID);
  const auto start = std::chrono::steady_clock::now();
  // The copy is assigned back only on success, so a failed document keeps its old summary and
  // analysis.
  core::Document work = doc;
  if (lang::error err = summarizeDocument(work, batch)) return lang::Fail(err);
  doc = std::move(work);
  LOG_INFOF("[%s] finished summarizing doc [%s/%s], elapsed: [%v], short_summary: [%v], ai_insights_length: [%v]",
            Name(), doc.Title, doc.ID, lang::Duration(std::chrono::steady_clock::now() - start), doc.Summary,
            doc.AiInsights.Text.size());
  return Handled::Updated;
}

void DocumentSummarizationProcessor::logFailure(const core::Document& doc, const lang::error& err) const {
  LOG_ERRORF("[%s] failed to summarize document [%s/%s], error [%s]", Name(), doc.Title, doc.ID, err);
}

lang::Result<pipeline::ProcessorPtr> New(const config::Config& cfg) {
  Config c;
  if (lang::error err = cfg.Unpack(&c)) {
    LOG_ERROR(err);
    return lang::Fail(lang::Errorf("failed to unpack the configuration of %s processor: %s", kName, err));
  }
  // The language goes into every prompt, so it is settled once here before the configuration is
  // moved into the processor.
  c.LLMGenerationLang = ResolveLLMGenerationLang(kName, c.LLMGenerationLang);
  if (c.MessageField.empty()) c.MessageField = "messages";
  // Throws where the other checks return an error; a chain made through BuildChain gets it back as
  // an error.
  CheckModelContextLength(c.ModelContextLength);
  auto q = ResolveOutputQueue(c.OutputQueue);
  if (!q) return lang::Fail(q.error());
  return std::make_shared<DocumentSummarizationProcessor>(std::move(c), std::move(*q));
}

void Register() {
  // Further calls do nothing, also when several threads call Register at once, so the name is
  // registered a single time from here.
  static std::once_flag once;
  std::call_once(once, [] { pipeline::RegisterProcessorPlugin(kName, New); });
}

}  // namespace plugins::processors::summary
