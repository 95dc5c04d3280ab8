// File: state.h
// The working record of one deep-research run and the records it holds:
// the plan, the per-step results, the chapter outline with each chapter's
// materials and content, and every chunk sent so far. One State is made per
// run and touched by one thread at a time (the nodes run in sequence), so
// it has no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/assistant.h"
#include "core/chat.h"
#include "framework/core/lang/context.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "quillmesh/llms/model.h"

namespace modules::assistant::deepresearch {

namespace lang = framework::core::lang;
namespace llms = quillmesh::llms;

struct Request {
  std::string Query;
};
DECLARE_RECORD(Request);

struct StepResult {
  int StepNumber = 0;
  std::string StepQuery;
  std::string SearchResults;
  std::string Analysis;
  std::string Status;  // "pending", "in_progress", "completed", "failed"
  double Confidence = 0;
  std::vector<std::string> SearchQueries;
  std::string ProcessingTime;
  std::string ErrorMessage;
};
DECLARE_RECORD(StepResult);

struct ChapterOutline {
  std::string ID;
  std::string Title;
  std::string Description;
  int Priority = 0;
  std::string Status;
  std::vector<std::string> Keywords;
  std::vector<int> RelatedSteps;
};
DECLARE_RECORD(ChapterOutline);

struct MaterialReference {
  std::string ID;
  std::string ChapterID;
  int StepNumber = 0;
  std::string Source;
  std::string Title;
  std::string URL;
  std::string DocumentID;  // an indexed document's identifier (internal materials)
  std::string Content;
  std::string Summary;
  double Relevance = 0;
  double Confidence = 0;
  std::string CreatedAt;
};
DECLARE_RECORD(MaterialReference);

struct ChapterContent {
  std::string ChapterID;
  std::string Title;
  std::string Content;
  std::vector<MaterialReference> Materials;
  std::vector<std::string> ImageReferences;
  std::string Status;
  std::string LastUpdated;
  std::vector<std::string> KeyPoints;
  int SourceCount = 0;
  int InternalSources = 0;
  int ExternalSources = 0;
};
DECLARE_RECORD(ChapterContent);

struct ChunkRecord {
  std::string ChunkType;
  std::string MessageChunk;
};
DECLARE_RECORD(ChunkRecord);

struct SearchResultCollection;

// Gets the client of a model configuration; GetLLMByConfig unless a test
// puts in its own.
using ModelGetter = std::function<lang::Result<std::shared_ptr<llms::Model>>(const core::ModelConfig&)>;

struct State {
  deepresearch::Request Request;
  std::vector<std::string> Plan;
  std::vector<StepResult> StepResults;
  std::vector<std::string> ResearchResults;
  std::string MarkdownReport;
  std::string HTMLReport;
  std::string PDFReport;
  std::string ReportTitle;
  lang::error PDFError;  // why PDFReport is empty, when a PDF was asked for
  std::vector<deepresearch::ChapterOutline> ChapterOutline;
  std::map<std::string, std::shared_ptr<deepresearch::ChapterContent>> ChapterContents;
  std::vector<MaterialReference> AllMaterials;
  std::map<std::string, bool> MaterialRegistry;
  core::DeepResearchConfig Config;
  core::MessageSender* Sender = nullptr;
  int64_t StartTime = 0;
  std::vector<core::Attachment> Attachments;
  std::vector<ChunkRecord> Chunks;

  // Not part of the run's data: how model clients are made.
  ModelGetter GetLLM;

  // Sends one "assistant" chunk (sequence 0, result ignored) and records it.
  void sendAndCollect(std::string_view chunkType, std::string_view text);
  // The client of a stage: resolveStageModel, then GetLLM.
  lang::Result<std::shared_ptr<llms::Model>> stageModel(std::string_view stage, const core::ModelConfig& config);

  // Chapter bookkeeping.
  lang::error generateChapterOutline(const lang::Context& ctx, llms::Model& model);
  std::vector<MaterialReference> convertToMaterials(const SearchResultCollection& collection, int stepNumber);
  std::vector<MaterialReference> distributeMaterialsToChapters(std::vector<MaterialReference> materials);
  void initializeChapterContent(const std::string& chapterID);
  void updateChapterProgress(int stepIndex, const std::vector<MaterialReference>& assigned);
  std::string generateChapterAwareAnalysisPrompt(std::string_view step,
                                                 const std::vector<MaterialReference>& assigned) const;
  lang::Result<ChapterContent> GetChapterPreview(const lang::Context& ctx, const std::string& chapterID) const;
  const std::map<std::string, std::shared_ptr<deepresearch::ChapterContent>>& GetAllChaptersPreview() const {
    return ChapterContents;
  }
  std::vector<MaterialReference> GetChapterMaterials(const std::string& chapterID) const;

  // Report writing.
  lang::error generateChapterBasedReport(const lang::Context& ctx, llms::Model& model);
  void generateChapterContent(const lang::Context& ctx, llms::Model& model,
                              const std::map<std::string, int>& materialNumbers);
  std::map<std::string, int> buildMaterialIndexMap() const;
  lang::Result<std::vector<std::string>> extractKeyPoints(const lang::Context& ctx, llms::Model& model,
                                                          std::string_view text);
  std::string generateReportTitle(const lang::Context& ctx, llms::Model& model, std::string_view text);
};
DECLARE_RECORD(State);

// The configured report language, "en-US" when empty.
std::string reportLang(std::string_view configured);

// The stage's configuration with the resolved provider and model, or
// "deep research %s stage: no model configured and no default language
// model in settings".
lang::Result<core::ModelConfig> resolveStageModel(std::string_view stage, const core::ModelConfig& config);

// Trims blanks, then removes a leading "```" + `lang`, a leading "```" and a
// trailing "```", and trims again.
std::string stripFence(std::string_view text, std::string_view lang);

// The current local time in a strftime layout.
std::string localTimeText(const char* layout);
// "%Y-%m-%d %H:%M:%S" in local time.
std::string localTimestamp();

// How the relevance of a text to a chapter is scored.
double calculateRelevance(std::string_view text, const std::vector<std::string>& keywords,
                          const std::vector<std::string>& titles);
bool containsInt(const std::vector<int>& list, int value);
// Where a report links a material: the console's page of an indexed
// document ("/#/document/<id>", the id percent-encoded), else the
// material's URL; never the server path an indexed document came from.
std::string materialLink(const MaterialReference& m);
std::string buildMaterialsInfo(const std::vector<MaterialReference>& materials,
                               const std::map<std::string, int>& materialNumbers);

// The planner's answer as steps: JSON {"plan": [...]} (fences allowed), else
// one step per non-empty line that starts with neither "{" nor "}"; cut to
// `limit` steps.
std::vector<std::string> parsePlan(std::string_view answer, int limit);

// The graph's nodes.
lang::error PlannerNode(const lang::Context& ctx, State& state);
lang::error ResearcherNode(const lang::Context& ctx, State& state);
lang::error ReporterNode(const lang::Context& ctx, State& state);

}  // namespace modules::assistant::deepresearch
