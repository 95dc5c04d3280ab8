// The planner node: asks the planning model for research steps.
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/record.h"
#include "framework/core/util/strings.h"
#include "modules/assistant/deepresearch/state.h"
#include "modules/assistant/llmchain/final_answer.h"
#include "modules/assistant/llmchain/llm_factory.h"

namespace modules::assistant::deepresearch {

namespace json = lang::json;
namespace util = framework::core::util;

namespace internal {
// Shape of the JSON object the planner prompt asks for; the record description below binds the
// field to the key "plan".
struct PlanAnswer {
  std::vector<std::string> Plan;
};
DECLARE_RECORD(PlanAnswer);
DESCRIBE_RECORD(PlanAnswer, NO_BASES, (Plan, R"(json:"plan")"));
}  // namespace internal
using internal::PlanAnswer;

namespace {

// The step count the prompt aims for. An unknown or empty depth falls into the middle range.
std::string targetRange(std::string_view depth) {
  if (depth == "basic") return "3-5";
  if (depth == "exhaustive") return "10-15";
  return "5-10";
}

// Zero or a negative setting means the default of 10, so PlannerNode always passes parsePlan a
// positive limit.
int stepLimit(int maxSteps) { return maxSteps > 0 ? maxSteps : 10; }

}  // namespace

// Reads the model's answer as the JSON object first and falls back to plain lines. In the fallback
// each trimmed, non-empty line that does not start with a brace is one step, with its list marker
// kept: "1. Search", a blank line and "2. Compare" give two steps.
std::vector<std::string> parsePlan(std::string_view answer, int limit) {
  std::string cleaned = stripFence(answer, "json");
  std::vector<std::string> plan;
  PlanAnswer decoded;
  if (json::Parse(cleaned) && !json::Decode(cleaned, decoded)) {
    plan = std::move(decoded.Plan);
  } else {
    for (const std::string& raw : util::Split(cleaned, '\n')) {
      std::string line = util::TrimSpaces(raw);
      if (line.empty() || line.starts_with("{") || line.starts_with("}")) continue;
      plan.push_back(std::move(line));
    }
  }
  // The prompt only asks for the limit; the cut here enforces it by keeping the first steps. A
  // limit of 0 or less leaves the plan uncut.
  if (limit > 0 && plan.size() > static_cast<size_t>(limit)) plan.resize(limit);
  return plan;
}

// Announces the start, asks the model and stores the steps in state.Plan, which
// generateChapterOutline needs later. On an error return the start event has been sent but no end
// event follows.
lang::error PlannerNode(const lang::Context& ctx, State& state) {
  state.sendAndCollect("research_planner_start", "");
  auto model = state.stageModel("planning", state.Config.PlanningModel);
  if (!model) return model.error();

  int limit = stepLimit(state.Config.MaxSteps);
  std::string prompt = lang::Sprintf(
      "You are a research planner. Create a step-by-step research plan for the following query: %s.\n"
      "\n"
      "Generate no more than %d research steps. Aim for %s steps based on the %s research depth.\n"
      "\n"
      "Return the result in JSON format:\n"
      "{\n"
      "    \"plan\": [\"step 1\", \"step 2\", ...]\n"
      "}\n"
      "\n"
      "Respond in %s.",
      state.Request.Query, limit, targetRange(state.Config.ResearchDepth), state.Config.ResearchDepth,
      reportLang(state.Config.ReportLang));

  lang::List uploaded;
  for (const core::Attachment& a : state.Attachments) uploaded.push_back(lang::FromRecord(a));
  std::string attachments = util::TrimSpaces(llmchain::FormatAttachmentsSection(lang::Value(std::move(uploaded))));
  if (!attachments.empty()) {
    // Attached documents go in front of the finished prompt. They are passed as arguments and not
    // as part of the format, so percent signs in them stay plain text.
    prompt = lang::Sprintf(
        "The user has uploaded the following documents. Treat them as primary source material when forming the "
        "research plan:\n%s\n\n%s",
        attachments, prompt);
  }

  auto answer = llms::GenerateFromSinglePrompt(ctx, **model, llmchain::PromptWithCurrentTime(prompt), {});
  if (!answer) return answer.error();
  state.Plan = parsePlan(*answer, limit);

  std::string planJSON;
  if (state.Plan.empty()) {
    planJSON = "null";  // an absent plan encodes as null
  } else if (auto encoded = json::Encode(state.Plan)) {
    planJSON = *encoded;
  }
  state.sendAndCollect("research_planner_end", planJSON);
  return nullptr;
}

}  // namespace modules::assistant::deepresearch
