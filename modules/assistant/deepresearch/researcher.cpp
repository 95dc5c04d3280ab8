// The researcher node: per plan step a search, at most one refinement,
// materials for the chapters and the step's findings.
#include <chrono>
#include <ctime>

#include "framework/core/lang/duration.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/util/strings.h"
#include "modules/assistant/deepresearch/search.h"
#include "modules/assistant/deepresearch/state.h"
#include "modules/assistant/llmchain/llm_factory.h"

namespace modules::assistant::deepresearch {

namespace json = lang::json;
namespace util = framework::core::util;

namespace {

std::string toJSON(const lang::Value& v) {
  std::string out;
  (void)json::Write(out, v);
  return out;
}

// Wraps a payload as {"plan": step, "step": {"type": "search", "name": "Search Materials",
// "payload": ...}}. The start chunk of a search carries the request in the payload, the end chunk
// carries the total and the hits.
lang::Value stepChunk(const std::string& step, lang::Value payload) {
  lang::Map s;
  s["type"] = lang::Value(std::string("search"));
  s["name"] = lang::Value(std::string("Search Materials"));
  s["payload"] = std::move(payload);
  lang::Map m;
  m["plan"] = lang::Value(step);
  m["step"] = lang::Value(std::move(s));
  return lang::Value(std::move(m));
}

// Carries the plan text alone, for the two chunks that bracket a step from before its search until
// after its chapter update.
std::string planChunk(const std::string& step) {
  lang::Map m;
  m["plan"] = lang::Value(step);
  return toJSON(lang::Value(std::move(m)));
}

}  // namespace

// Returns an error only when the research model can't be obtained or the context is done. A failed
// outline, search, refinement or analysis leaves the loop running, so a plan can end with
// completed and failed steps side by side.
lang::error ResearcherNode(const lang::Context& ctx, State& state) {
  auto research = state.stageModel("research", state.Config.ResearchModel);
  if (!research) return research.error();

  // A zero StartTime marks the first entry. Materials and chapter contents are cleared only then,
  // so entering again with the same state keeps what was gathered before.
  if (state.StartTime == 0) {
    state.StartTime = static_cast<int64_t>(std::chrono::system_clock::to_time_t(lang::Now()));
    state.MaterialRegistry.clear();
    state.ChapterContents.clear();
  }
  // An outline that is already present is reused. A failure here is only logged, and the steps
  // then run with whatever outline the state holds.
  if (state.ChapterOutline.empty()) {
    if (lang::error err = state.generateChapterOutline(ctx, **research)) {
      LOG_WARNF("Failed to generate chapter outline: %v", err);
    }
  }
  // The loop indexes StepResults by plan position, so there must be one record per step. Records
  // are rebuilt when the counts differ and kept otherwise; StepNumber counts from 1.
  if (state.StepResults.size() != state.Plan.size()) {
    state.StepResults.clear();
    for (size_t i = 0; i < state.Plan.size(); ++i) {
      StepResult r;
      r.StepNumber = static_cast<int>(i + 1);
      r.StepQuery = state.Plan[i];
      r.Status = "pending";
      state.StepResults.push_back(std::move(r));
    }
  }
  // The research model writes the findings unless a synthesis model is named and can be obtained.
  // The synthesis settings go straight to the getter, without the resolution that stageModel
  // performs.
  std::shared_ptr<llms::Model> analysis = *research;
  if (!state.Config.SynthesisModel.Name.empty()) {
    auto synthesis = state.GetLLM ? state.GetLLM(state.Config.SynthesisModel)
                                  : llmchain::GetLLMByConfig(state.Config.SynthesisModel);
    if (synthesis) {
      analysis = *synthesis;
    } else {
      LOG_WARNF("Failed to get synthesis model, falling back to research model: %v", synthesis.error());
    }
  }
  // A setting of 0 or less means the whole plan. With 5 steps and a setting of 3, steps 1 to 3
  // run, the loop breaks at i = 3, and fresh records for steps 4 and 5 stay "pending".
  int limit = state.Config.MaxResearcherIterations >= 1 ? state.Config.MaxResearcherIterations
                                                          : static_cast<int>(state.Plan.size());

  std::vector<std::string> findings;
  for (size_t i = 0; i < state.Plan.size(); ++i) {
    // Cancellation is checked before each step. Leaving here skips the final assignment, so the
    // findings of this run don't reach ResearchResults, while StepResults and the collected chunks
    // keep the finished steps.
    if (ctx.Done()) return ctx.Err();
    if (static_cast<int>(i) >= limit) {
      LOG_INFOF("Reached MaxResearcherIterations (%d), stopping", limit);
      break;
    }
    const std::string step = state.Plan[i];
    auto started = std::chrono::steady_clock::now();
    StepResult& result = state.StepResults[i];

    state.sendAndCollect("research_researcher_start", planChunk(step));
    result.Status = "in_progress";
    // These values only describe the search to the receiver of the chunk; SearchWithConfig gets
    // the step text and the configuration, not this map.
    lang::Map request;
    request["from"] = lang::Value::Int(0);
    request["size"] = lang::Value::Int(10);
    request["query"] = lang::Value(step);
    state.sendAndCollect("research_researcher_step_start", toJSON(stepChunk(step, lang::Value(std::move(request)))));

    // Dereferenced without a check because SearchWithConfig returns a collection even when both of
    // its sources fail. The true puts internal hits ahead of web hits in the numbered list.
    SearchResultCollection collection = *SearchWithConfig(ctx, step, state.Config, true);
    std::vector<std::string> queries;
    if (!collection.IsSufficient) {
      std::string prompt = lang::Sprintf(
          "Based on the following search results analysis, generate a more specific search query for this "
          "research step:\n"
          "\n"
          "Research step: %s\n"
          "Initial search results: %s\n"
          "Current confidence: %.2f%%\n"
          "\n"
          "Generate a more specific search query to obtain more detailed or relevant information. Only return the "
          "search query, nothing else.",
          step, collection.FormatResultsForLLM(), collection.Confidence * 100);
      auto refined = llms::GenerateFromSinglePrompt(ctx, **research, llmchain::PromptWithCurrentTime(prompt), {});
      if (refined && !util::TrimSpaces(*refined).empty()) {
        queries.push_back(*refined);
        // The refined query asks the web engine first. Its hits are appended to the first
        // collection, whose Query stays the step text, so one list feeds the chunk, the materials
        // and the analysis.
        SearchResultCollection more = *SearchWithConfig(ctx, *refined, state.Config, false);
        collection.Results.insert(collection.Results.end(), more.Results.begin(), more.Results.end());
        // Confidence is a mean over the hits and must be recomputed after the merge. One short
        // internal hit at 0.8 joined by one short duckduckgo hit at 0.6 gives 0.7 + 0.1 = 0.8.
        collection.evaluateSearchQuality();
      }
    }

    lang::List hits;
    for (const SearchResult& r : collection.Results) hits.push_back(lang::FromRecord(r));
    lang::Map found;
    found["total"] = lang::Value::Int(static_cast<int64_t>(collection.Results.size()));
    found["hits"] = lang::Value(std::move(hits));
    state.sendAndCollect("research_researcher_step_end", toJSON(stepChunk(step, lang::Value(std::move(found)))));

    // Added after any refinement, so SearchQueries lists the refined query first and the step text
    // last.
    queries.push_back(step);
    // Materials are assigned to chapters before the prompt is built, because the prompt takes the
    // assigned set rather than the raw hits.
    auto materials = state.convertToMaterials(collection, static_cast<int>(i + 1));
    auto assigned = state.distributeMaterialsToChapters(std::move(materials));

    std::string prompt = state.generateChapterAwareAnalysisPrompt(step, assigned);
    auto answer = llms::GenerateFromSinglePrompt(ctx, *analysis, llmchain::PromptWithCurrentTime(prompt), {});
    // Formatted after the merge so that it covers both searches, and stored before the answer is
    // checked so that a failed step keeps its results too.
    std::string formatted = collection.FormatResultsForLLM();
    result.SearchQueries = queries;
    result.SearchResults = formatted;
    result.Confidence = collection.Confidence;
    if (!answer) {
      LOG_WARNF("Analysis failed for step '%s': %v", step, answer.error());
      // A failed analysis still yields a finding, with the raw search results in place of the
      // model's text. That keeps one finding for each step that ran.
      std::string text =
          lang::Sprintf("Step: %s\nFindings: Analysis failed: %v\n\nSearch results: %s", step, answer.error(), formatted);
      findings.push_back(text);
      result.Status = "failed";
      result.ErrorMessage = answer.error().Error();
      result.Analysis = text;
    } else {
      std::string text = lang::Sprintf("Step: %s\nFindings: %s", step, *answer);
      findings.push_back(text);
      result.Status = "completed";
      result.Analysis = text;
      // Measured on the steady clock, so a change of the system time can't distort it. It spans
      // search, refinement and analysis, and is set for completed steps only.
      auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
      result.ProcessingTime = lang::Duration(took.count()).String();
    }
    // Passes the zero-based i, whereas convertToMaterials above was given i + 1.
    state.updateChapterProgress(static_cast<int>(i), assigned);
    state.sendAndCollect("research_researcher_end", planChunk(step));
  }
  // Replaces any earlier results as a whole, both after the full plan and after a stop at the
  // limit.
  state.ResearchResults = std::move(findings);
  return nullptr;
}

}  // namespace modules::assistant::deepresearch
