// Chapter bookkeeping: the outline, materials made from search results,
// their assignment to chapters by keyword relevance, and chapter progress.
#include <algorithm>
#include <cctype>

#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/strings.h"
#include "modules/assistant/deepresearch/search.h"
#include "modules/assistant/deepresearch/state.h"
#include "modules/assistant/llmchain/llm_factory.h"

namespace modules::assistant::deepresearch {

namespace json = lang::json;

namespace {

// Chapter assignment scores the summary rather than the full content, so a keyword that first
// occurs after byte 300 has no influence on where a material goes.
constexpr size_t kSummaryBytes = 300;
constexpr size_t kPromptSummaryBytes = 100;

// The three %s take the query, the joined plan steps and the report language, in that order. The
// sample array shows the keys that the outline decoder reads, so a renamed key has to change in
// both places.
const char* const kOutlinePrompt =
    "Based on the following research query and research plan, generate a detailed report chapter outline. "
    "Chapters should be logically structured, covering all important aspects of the research, with clear focus "
    "and relevant keywords for each chapter.\n"
    "\n"
    "Research query: %s\n"
    "Research plan:\n"
    "%s\n"
    "\n"
    "Generate JSON format chapter outline:\n"
    "[\n"
    "  {\n"
    "    \"id\": \"chapter_1\",\n"
    "    \"title\": \"Chapter Title\",\n"
    "    \"description\": \"Chapter content description\",\n"
    "    \"priority\": 5, // 1-5 importance level\n"
    "    \"keywords\": [\"keyword1\", \"keyword2\"],\n"
    "    \"related_steps\": [1, 2, 3] // Related research step numbers\n"
    "  }\n"
    "]\n"
    "\n"
    "Requirements:\n"
    "1. Generate 4-8 chapters\n"
    "2. Each chapter must have a non-empty \"title\" and \"description\"\n"
    "3. The chapter array must not be empty\n"
    "4. Chapters should progress logically, from basic to in-depth\n"
    "5. Use %s for titles and descriptions\n"
    "6. Accurately relate to relevant research steps";

}  // namespace

bool containsInt(const std::vector<int>& list, int value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Case-insensitive substring hits count 1 for a keyword and 0.8 for a title, and the sum is
// divided by the number of terms. With keywords "gpu" and "cost" and title "Pricing", the text
// "GPU cost trends" scores 2 / 3, about 0.67. An empty term is found in any text and so counts as
// a hit.
double calculateRelevance(std::string_view text, const std::vector<std::string>& keywords,
                          const std::vector<std::string>& titles) {
  // Without terms the division at the end would be 0 / 0, which is NaN and would spoil the
  // comparisons between chapters.
  if (keywords.empty() && titles.empty()) return 0;
  std::string haystack = lang::ToLowerASCII(text);
  double score = 0;
  for (const auto& k : keywords) {
    if (haystack.find(lang::ToLowerASCII(k)) != std::string::npos) score += 1;
  }
  for (const auto& t : titles) {
    if (haystack.find(lang::ToLowerASCII(t)) != std::string::npos) score += 0.8;
  }
  return score / static_cast<double>(keywords.size() + titles.size());
}

// Joins the plan one step per line, asks the model for a JSON array and decodes it. The plan must
// exist first, so the planner has to run before this.
lang::error State::generateChapterOutline(const lang::Context& ctx, llms::Model& model) {
  if (Plan.empty()) return lang::NewError("no research plan available");
  std::string steps;
  for (size_t i = 0; i < Plan.size(); ++i) {
    if (i) steps += "\n";
    steps += Plan[i];
  }
  std::string prompt = lang::Sprintf(kOutlinePrompt, Request.Query, steps, reportLang(Config.ReportLang));
  auto answer = llms::GenerateFromSinglePrompt(ctx, model, llmchain::PromptWithCurrentTime(prompt), {});
  if (!answer) return answer.error();
  // Inside State the member ChapterOutline hides the type of the same name, hence the namespace
  // qualifier.
  std::vector<deepresearch::ChapterOutline> outline;
  if (lang::error err = json::Decode(stripFence(*answer, "json"), outline)) {
    return lang::Errorf("failed to parse chapter outline: %v", err);
  }
  std::string shown;
  // Encoded, parsed again and indented for the log line only; a failure here leaves the logged
  // text empty and does not affect the outline.
  if (auto indented = json::Encode(outline)) {
    if (auto v = json::Parse(*indented)) (void)json::WriteIndent(shown, *v, "", "  ");
  }
  LOG_INFO("Generated report chapters: " + shown);
  // Replaced only after a successful decode, so an error return above leaves the previous outline
  // in place.
  ChapterOutline = std::move(outline);
  return nullptr;
}

// Turns search results into materials, skipping those whose link is already in MaterialRegistry.
// The registry outlives the call, so a source found in step 1 is not returned again in step 2,
// even if no chapter took it.
std::vector<MaterialReference> State::convertToMaterials(const SearchResultCollection& collection, int stepNumber) {
  std::vector<MaterialReference> out;
  for (const SearchResult& r : collection.Results) {
    MaterialReference m;
    m.Source = r.Source;
    m.URL = r.URL;
    // Has to be set before materialLink runs, because an internal material with a document
    // identifier is keyed by that identifier and not by its URL.
    if (r.Source == "internal") m.DocumentID = r.DocumentID;
    std::string id = "material_" + materialLink(m);
    if (MaterialRegistry.contains(id)) continue;
    m.ID = id;
    m.StepNumber = stepNumber;
    m.Title = r.Title;
    m.Content = r.Content;
    // Content of 300 bytes is kept whole; 301 bytes become the first 300 plus "...", so a summary
    // can be 303 bytes long.
    m.Summary = r.Content.size() <= kSummaryBytes ? r.Content : r.Content.substr(0, kSummaryBytes) + "...";
    m.Confidence = r.Score;
    m.CreatedAt = localTimestamp();
    MaterialRegistry[id] = true;
    out.push_back(std::move(m));
  }
  return out;
}

// Gives each material to the single chapter with the highest relevance and returns the ones that
// found a chapter. Without an outline the input comes back unchanged, with no chapter set. Source
// counts are not touched here; updateChapterProgress does that from the returned list.
std::vector<MaterialReference> State::distributeMaterialsToChapters(std::vector<MaterialReference> materials) {
  if (ChapterOutline.empty()) {
    LOG_WARN("No chapter outline available, skipping material distribution");
    return materials;
  }
  std::vector<MaterialReference> assigned;
  for (MaterialReference& m : materials) {
    const deepresearch::ChapterOutline* best = nullptr;
    double bestScore = 0;
    for (const auto& chapter : ChapterOutline) {
      double score = calculateRelevance(m.Summary, chapter.Keywords, {chapter.Title});
      // The strict comparison lets the earlier chapter win a tie, and a score of 0 never selects a
      // chapter, so a material without any hit is dropped.
      if (score > bestScore) {
        bestScore = score;
        best = &chapter;
      }
    }
    if (!best || best->ID.empty()) continue;
    m.ChapterID = best->ID;
    m.Relevance = bestScore;
    // Chapter contents are made on first use, so chapters that receive no material have no entry
    // until the report is written.
    if (!ChapterContents.contains(best->ID)) initializeChapterContent(best->ID);
    if (auto it = ChapterContents.find(best->ID); it != ChapterContents.end()) it->second->Materials.push_back(m);
    assigned.push_back(m);
  }
  return assigned;
}

// Makes an empty draft for a chapter of the outline, replacing an existing entry with the same id.
// An id outside the outline only logs a warning, so callers look the entry up again afterwards.
void State::initializeChapterContent(const std::string& chapterID) {
  auto it = std::find_if(ChapterOutline.begin(), ChapterOutline.end(),
                         [&](const deepresearch::ChapterOutline& c) { return c.ID == chapterID; });
  if (it == ChapterOutline.end()) {
    LOG_WARNF("Chapter %s not found in outline", chapterID);
    return;
  }
  auto content = std::make_shared<ChapterContent>();
  content->ChapterID = chapterID;
  content->Title = it->Title;
  content->Status = "draft";
  content->LastUpdated = localTimestamp();
  ChapterContents[chapterID] = std::move(content);
}

// Adds the assigned materials to the source counts of their chapters. Counts accumulate over
// calls, so each assigned list should be passed once.
void State::updateChapterProgress(int stepIndex, const std::vector<MaterialReference>& assigned) {
  for (const MaterialReference& m : assigned) {
    auto it = ChapterContents.find(m.ChapterID);
    if (it == ChapterContents.end()) continue;
    ChapterContent& c = *it->second;
    (m.Source == "internal" ? c.InternalSources : c.ExternalSources) += 1;
    c.SourceCount = c.InternalSources + c.ExternalSources;
    // Three sources still give "some_material"; the fourth makes it "well_researched".
    c.Status = c.SourceCount > 3 ? "well_researched" : "some_material";
    c.LastUpdated = localTimestamp();
  }
  for (const auto& chapter : ChapterOutline) {
    // stepIndex counts from 0 and RelatedSteps from 1, so index 0 matches a chapter that lists
    // step 1. Such a chapter gets a new timestamp even when it received no material.
    if (!containsInt(chapter.RelatedSteps, stepIndex + 1)) continue;
    if (auto it = ChapterContents.find(chapter.ID); it != ChapterContents.end()) {
      it->second->LastUpdated = localTimestamp();
    }
  }
}

std::string State::generateChapterAwareAnalysisPrompt(std::string_view step,
                                                      const std::vector<MaterialReference>& assigned) const {
  std::string materials;
  if (!assigned.empty()) {
    // The leading newline sets the list off from the line before it; with nothing assigned the
    // string stays empty and the section disappears from the prompt.
    materials = "\nAllocated materials:\n";
    for (const auto& m : assigned) {
      materials += lang::Sprintf("- %s (%s)\n", m.Title, m.Summary.substr(0, kPromptSummaryBytes));
    }
  }
  return lang::Sprintf(
      "You are a researcher. Based on the following search results, provide detailed findings and insights for "
      "this research step.\n"
      "\n"
      "Research step: %s\n"
      "Search results details: %s\n"
      "%s\n"
      "Requirements:\n"
      "1. Provide detailed findings and insights\n"
      "2. If search results are insufficient, clearly state so\n"
      "3. Respond in %s\n"
      "4. Organize content by importance\n"
      "5. Combine analysis with assigned chapter materials",
      step, "searched results", materials, reportLang(Config.ReportLang));
}

// Returns a copy, so the caller can change it without altering the stored chapter.
lang::Result<ChapterContent> State::GetChapterPreview(const lang::Context&, const std::string& chapterID) const {
  auto it = ChapterContents.find(chapterID);
  if (it == ChapterContents.end()) return lang::Fail(lang::Errorf("chapter %s not found", chapterID));
  return *it->second;
}

// An unknown chapter gives an empty list, the same as a chapter without materials;
// GetChapterPreview tells the two apart.
std::vector<MaterialReference> State::GetChapterMaterials(const std::string& chapterID) const {
  auto it = ChapterContents.find(chapterID);
  if (it == ChapterContents.end()) return {};
  return it->second->Materials;
}

}  // namespace modules::assistant::deepresearch
