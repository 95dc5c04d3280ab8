/*
 * Supports the research state with JSON names for its records, progress chunks, model selection
 * and small text helpers. For a stage's model, stageModel first has resolveStageModel settle
 * provider and name, then asks the GetLLM hook if one is set, or the factory otherwise. Chunks
 * passed to sendAndCollect go to the Sender, when there is one, and are also kept in the state.
 */
#include "modules/assistant/deepresearch/state.h"

#include <ctime>

#include "framework/core/lang/clock.h"
#include "framework/core/lang/format.h"
#include "framework/core/util/strings.h"
#include "modules/assistant/llmchain/llm_factory.h"
#include "modules/llm/model_resolution.h"

namespace modules::assistant::deepresearch {

namespace util = framework::core::util;

DESCRIBE_RECORD(Request, NO_BASES,
  (Query, R"(json:"query")"));
DESCRIBE_RECORD(StepResult, NO_BASES,
  (StepNumber,     R"(json:"step_number")"),
  (StepQuery,      R"(json:"step_query")"),
  (SearchResults,  R"(json:"search_results")"),
  (Analysis,       R"(json:"analysis")"),
  (Status,         R"(json:"status")"),
  (Confidence,     R"(json:"confidence")"),
  (SearchQueries,  R"(json:"search_queries")"),
  (ProcessingTime, R"(json:"processing_time")"),
  (ErrorMessage,   R"(json:"error_message")"));
DESCRIBE_RECORD(ChapterOutline, NO_BASES,
  (ID,           R"(json:"id")"),
  (Title,        R"(json:"title")"),
  (Description,  R"(json:"description")"),
  (Priority,     R"(json:"priority")"),
  (Status,       R"(json:"status")"),
  (Keywords,     R"(json:"keywords")"),
  (RelatedSteps, R"(json:"related_steps")"));
DESCRIBE_RECORD(MaterialReference, NO_BASES,
  (ID,         R"(json:"id")"),
  (ChapterID,  R"(json:"chapter_id")"),
  (StepNumber, R"(json:"step_number")"),
  (Source,     R"(json:"source")"),
  (Title,      R"(json:"title")"),
  (URL,        R"(json:"url")"),
  (DocumentID, R"(json:"document_id,omitempty")"),
  (Content,    R"(json:"content")"),
  (Summary,    R"(json:"summary")"),
  (Relevance,  R"(json:"relevance")"),
  (Confidence, R"(json:"confidence")"),
  (CreatedAt,  R"(json:"created_at")"));
DESCRIBE_RECORD(ChapterContent, NO_BASES,
  (ChapterID,       R"(json:"chapter_id")"),
  (Title,           R"(json:"title")"),
  (Content,         R"(json:"content")"),
  (Materials,       R"(json:"materials")"),
  (ImageReferences, R"(json:"image_references")"),
  (Status,          R"(json:"status")"),
  (LastUpdated,     R"(json:"last_updated")"),
  (KeyPoints,       R"(json:"key_points")"),
  (SourceCount,     R"(json:"source_count")"),
  (InternalSources, R"(json:"internal_sources")"),
  (ExternalSources, R"(json:"external_sources")"));
// An empty message_chunk is left out of the JSON, so such a chunk shows only its type.
DESCRIBE_RECORD(ChunkRecord, NO_BASES,
  (ChunkType,    R"(json:"chunk_type")"),
  (MessageChunk, R"(json:"message_chunk,omitempty")"));
// Lists the research data only. Working members such as Config, Sender, GetLLM, Chunks, StartTime
// and MaterialRegistry are not described here and get no JSON key from this list.
DESCRIBE_RECORD(State, NO_BASES,
  (Request,         R"(json:"request")"),
  (Plan,            R"(json:"plan")"),
  (StepResults,     R"(json:"step_results")"),
  (ResearchResults, R"(json:"research_results")"),
  (ChapterOutline,  R"(json:"chapter_outline")"),
  (ChapterContents, R"(json:"chapter_contents")"),
  (AllMaterials,    R"(json:"all_materials,omitempty")"));

// The chunk is recorded whether or not a Sender exists, and the outcome of sending is ignored, so
// a failed delivery doesn't interrupt the research. Chunks keeps the order of the calls.
void State::sendAndCollect(std::string_view chunkType, std::string_view text) {
  if (Sender) (void)Sender->SendChunkMessage("assistant", chunkType, text, 0);
  Chunks.push_back(ChunkRecord{std::string(chunkType), std::string(text)});
}

// A resolution error is returned before a model is requested, so the hook and the factory see only
// resolved settings.
lang::Result<std::shared_ptr<llms::Model>> State::stageModel(std::string_view stage,
                                                             const core::ModelConfig& config) {
  auto resolved = resolveStageModel(stage, config);
  if (!resolved) return lang::Fail(resolved.error());
  return GetLLM ? GetLLM(*resolved) : llmchain::GetLLMByConfig(*resolved);
}

std::string reportLang(std::string_view configured) {
  return configured.empty() ? std::string("en-US") : std::string(configured);
}

// Offers the configured provider and name as the choice and takes both back from the resolved
// model, since they may differ from what was configured. The stage name serves only the error
// text.
lang::Result<core::ModelConfig> resolveStageModel(std::string_view stage, const core::ModelConfig& config) {
  core::ModelId chosen{config.ProviderID, config.Name};
  auto model = llm::ResolveModel("language", &chosen);
  if (!model) {
    return lang::Fail(lang::Errorf(
        "deep research %s stage: no model configured and no default language model in settings", stage));
  }
  // Copied from the input first, so the other model settings survive the change of provider and
  // name.
  core::ModelConfig out = config;
  out.ProviderID = model->ProviderID;
  out.Name = model->ID;
  return out;
}

// Text without a fence is only trimmed. The outer trim comes first so that the fence stands at the
// very start and end: "```json\n{}\n```" with "json" becomes "{}".
std::string stripFence(std::string_view text, std::string_view lang) {
  std::string s = util::TrimSpaces(text);
  // The tagged fence is tried before the bare one; the other way round, the language tag would be
  // left in the text.
  s = util::TrimLeftStr(s, "```" + std::string(lang));
  s = util::TrimLeftStr(s, "```");
  s = util::TrimRightStr(s, "```");
  return util::TrimSpaces(s);
}

// Formats the current time in the local zone with a strftime layout. A result that doesn't fit the
// 64-byte buffer makes strftime return 0, which gives an empty string.
std::string localTimeText(const char* layout) {
  std::time_t now = std::chrono::system_clock::to_time_t(lang::Now());
  std::tm tm{};
  // Fills the local tm instead of the static storage that plain localtime shares between callers.
  localtime_r(&now, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, layout, &tm);
  return std::string(buf, n);
}

// Gives 19 characters for a four-digit year, well within the buffer of localTimeText.
std::string localTimestamp() { return localTimeText("%Y-%m-%d %H:%M:%S"); }

}  // namespace modules::assistant::deepresearch
