/*
 * Runs the whole graph, and its nodes one at a time, against scripted model answers, then reads
 * what they left in the State: plan, step results, chunks and report. offlineState gives all three
 * model roles the same ScriptedModel, so one prompt list records the requests in the order they
 * were made. The tests call Invoke or a node directly, so nothing is stored and no closing chunk
 * is sent. They mainly cover how far a run goes on when a part of it fails.
 */
#include "modules/assistant/deepresearch/research_flow.h"

#include <gtest/gtest.h>

#include "framework/core/lang/json.h"
#include "modules/assistant/deepresearch/test_support.h"

namespace modules::assistant::deepresearch {
namespace {

using testsupport::ScriptedModel;

// A run whose web engine is unknown and whose context has no user, so both
// searches fail quietly and no request leaves the test.
State offlineState(std::shared_ptr<ScriptedModel> model) {
  State s;
  s.Request.Query = "q";
  core::ModelConfig m;
  m.ProviderID = "p";
  m.Name = "m";
  s.Config.PlanningModel = s.Config.ResearchModel = s.Config.ReportModel = m;
  s.Config.ExternalSearch.Engine = "none";
  // Captures the shared pointer by value, so each call returns the same model and the test can
  // still read its prompts afterwards.
  s.GetLLM = [model](const core::ModelConfig&) -> lang::Result<std::shared_ptr<llms::Model>> { return model; };
  return s;
}

std::vector<std::string> chunkTypes(const State& s) {
  std::vector<std::string> out;
  for (const auto& c : s.Chunks) out.push_back(c.ChunkType);
  return out;
}

// The script answers the plan, the outline, the query refinement and the findings, but makes the
// analysis of s2 fail and has no rule for a chapter or a title. The run must still succeed. The
// rule for s2 stands before the general researcher rule, as its prompt would fit that one too.
TEST(Graph, RunsNodesInOrder) {
  auto model = std::make_shared<ScriptedModel>(std::vector<ScriptedModel::Rule>{
      {"You are a research planner.", "```json\n{\"plan\": [\"s1\", \"s2\", \"s3\"]}\n```"},
      {"Based on the following research query",
       "[{\"id\":\"chapter_1\",\"title\":\"One\",\"keywords\":[\"k\"],\"related_steps\":[1]}]"},
      {"Based on the following search results analysis", "  better query  "},
      {"You are a researcher. Based on the following search results, provide detailed findings and insights for "
       "this research step.\n\nResearch step: s2",
       "no analysis", true},
      {"You are a researcher.", "findings"},
  });
  State s = offlineState(model);
  // The model answers with three steps against a limit of two. The limit is stated in the prompt
  // and also enforced on the answer, so s3 is dropped.
  s.Config.MaxSteps = 2;
  s.Config.ResearchDepth = "comprehensive";
  auto graph = NewGraph();
  ASSERT_TRUE(graph);
  ASSERT_FALSE(graph->Invoke(lang::Background(), s));
  // No chapter got a material and the script writes no chapter and no
  // title: the report still stands, with the failure as the chapter's text.
  EXPECT_TRUE(s.MarkdownReport.starts_with("# q\n\n## Summary\n\nThis research conducted a systematic and "
                                           "in-depth analysis of the topic.\n\n## Table of Contents\n\n1. One\n"))
      << s.MarkdownReport;
  EXPECT_EQ(s.ChapterContents["chapter_1"]->Status, "error");

  EXPECT_NE(model->prompts[0].find("Generate no more than 2 research steps. Aim for 5-10 steps based on the "
                                   "comprehensive research depth."),
            std::string::npos);
  EXPECT_EQ(s.Plan, (std::vector<std::string>{"s1", "s2"}));
  // Two planner chunks, four for each of the two steps and the reporter's start make 2 + 2 * 4 + 1
  // = 11. The failed step s2 sends the same four as s1. "research_reporter_end" is missing because
  // RunDeepResearchWith sends it after the graph has finished.
  std::vector<std::string> want = {"research_planner_start",         "research_planner_end",
                                   "research_researcher_start",      "research_researcher_step_start",
                                   "research_researcher_step_end",   "research_researcher_end",
                                   "research_researcher_start",      "research_researcher_step_start",
                                   "research_researcher_step_end",   "research_researcher_end",
                                   "research_reporter_start"};
  EXPECT_EQ(chunkTypes(s), want);
  EXPECT_EQ(s.Chunks[1].MessageChunk, "[\"s1\",\"s2\"]");
  // Chunks 3 and 4 are the start and end of the first step's search. The start carries the step's
  // own text as the query, and the end reports an empty list with total 0, as neither search found
  // anything.
  EXPECT_EQ(s.Chunks[3].MessageChunk,
            "{\"plan\":\"s1\",\"step\":{\"name\":\"Search Materials\",\"payload\":{\"from\":0,\"query\":\"s1\","
            "\"size\":10},\"type\":\"search\"}}");
  EXPECT_EQ(s.Chunks[4].MessageChunk,
            "{\"plan\":\"s1\",\"step\":{\"name\":\"Search Materials\",\"payload\":{\"hits\":[],\"total\":0},"
            "\"type\":\"search\"}}");

  ASSERT_EQ(s.StepResults.size(), 2u);
  EXPECT_EQ(s.StepResults[0].Status, "completed");
  // The refined query comes first and keeps its spaces; the step's text follows as the second
  // query.
  EXPECT_EQ(s.StepResults[0].SearchQueries, (std::vector<std::string>{"  better query  ", "s1"}));
  EXPECT_FALSE(s.StepResults[0].ProcessingTime.empty());
  // A failed analysis marks its own step and keeps the message, while the node goes on and returns
  // no error.
  EXPECT_EQ(s.StepResults[1].Status, "failed");
  EXPECT_EQ(s.StepResults[1].ErrorMessage, "no analysis");
  ASSERT_EQ(s.ResearchResults.size(), 2u);
  EXPECT_EQ(s.ResearchResults[0], "Step: s1\nFindings: findings");
  // The failed step still adds a result, so it holds its place in the list. Nothing follows
  // "Search results: " because there were no hits.
  EXPECT_EQ(s.ResearchResults[1], "Step: s2\nFindings: Analysis failed: no analysis\n\nSearch results: ");
}

// Calls the researcher alone with a plan set by hand, so no planner rule is needed. With five
// steps and a limit of two, each step gets a result entry, but only the first two are worked on
// and add findings.
TEST(Graph, IterationLimitLeavesStepsPending) {
  auto model = std::make_shared<ScriptedModel>(std::vector<ScriptedModel::Rule>{
      {"Based on the following research query", "not json"},
      {"Based on the following search results analysis", "   "},
      {"You are a researcher.", "f"},
  });
  State s = offlineState(model);
  s.Plan = {"a", "b", "c", "d", "e"};
  s.Config.MaxResearcherIterations = 2;
  ASSERT_FALSE(ResearcherNode(lang::Background(), s));
  ASSERT_EQ(s.StepResults.size(), 5u);
  EXPECT_EQ(s.StepResults[1].Status, "completed");
  EXPECT_EQ(s.StepResults[1].SearchQueries, std::vector<std::string>{"b"});  // a blank refinement is none
  // Index 2 is the first step past the limit; its entry exists but keeps its initial status.
  EXPECT_EQ(s.StepResults[2].Status, "pending");
  EXPECT_EQ(s.ResearchResults.size(), 2u);
  EXPECT_TRUE(s.ChapterOutline.empty());  // the outline failed: warned, research went on
}

TEST(Graph, CancelledContextStopsBeforeTheNextNode) {
  auto model = std::make_shared<ScriptedModel>(std::vector<ScriptedModel::Rule>{});
  State s = offlineState(model);
  // Cancelled before Invoke, so the check ahead of the first node ends the run. The empty chunk
  // list shows that the planner did not start, as it would have sent its start chunk.
  auto [ctx, cancel] = lang::WithCancel(lang::Background());
  cancel();
  auto graph = NewGraph();
  lang::error err = graph->Invoke(ctx, s);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Error().starts_with("error in node planner: ")) << err.Error();
  EXPECT_TRUE(s.Chunks.empty());
}

TEST(Planner, AttachmentsComeFirstAndAnEmptyPlanIsNull) {
  // The empty pattern fits any prompt. The answer is valid JSON without a "plan" key, which gives
  // an empty plan and not an error.
  auto model = std::make_shared<ScriptedModel>(std::vector<ScriptedModel::Rule>{{"", "{\"steps\": [1]}"}});
  State s = offlineState(model);
  core::Attachment a;
  a.Name = "notes.txt";
  a.MimeType = "text/plain";
  a.Text = "hello";
  s.Attachments = {a, a};
  ASSERT_FALSE(PlannerNode(lang::Background(), s));
  EXPECT_TRUE(model->prompts[0].starts_with("The user has uploaded the following documents. Treat them as primary "
                                            "source material when forming the research plan:\nAttachments:\n[1] "
                                            "Name: notes.txt"))
      << model->prompts[0];
  // The planner's usual prompt follows the attachment text after a blank line.
  EXPECT_NE(model->prompts[0].find("\n\nYou are a research planner."), std::string::npos);
  EXPECT_TRUE(s.Plan.empty());
  ASSERT_EQ(s.Chunks.size(), 2u);
  // An empty plan is sent as null and not as [], so a reader of this chunk has to accept both null
  // and a list.
  EXPECT_EQ(s.Chunks[1].MessageChunk, "null");
}

}  // namespace
}  // namespace modules::assistant::deepresearch
