/*
 * Checks the text the two agents send to the model and the answers Plan brings back. A fake model
 * returns one canned reply and records the prompt and options it was given, so the tests call Plan
 * directly with hand-made steps and compare the recorded prompt. No executor takes part, and the
 * tools serve only as names and descriptions for the prompt.
 */
#include "quillmesh/agents/agents.h"

#include <gtest/gtest.h>

#include "quillmesh/chains/llm_chain.h"
#include "quillmesh/chains/test_support.h"

namespace quillmesh::agents {
namespace {

class NamedTool : public tools::Tool {
 public:
  NamedTool(std::string name, std::string description) : name_(std::move(name)), description_(std::move(description)) {}
  // The empty result is enough, since Plan only names a tool and no test here runs one.
  lang::Result<std::string> Call(const lang::Context&, std::string_view) override { return std::string(); }
  std::string Description() const override { return description_; }
  std::string Name() const override { return name_; }

 private:
  std::string name_, description_;
};

// The order and the mixed case matter: the expected prompts list "calculator, Wikipedia" exactly
// as declared here.
const tools::Tools kTools = {std::make_shared<NamedTool>("calculator", "does math"),
                             std::make_shared<NamedTool>("Wikipedia", "looks up")};

// The "t" and "i" are fillers for the tool and its input. The scratchpad is built from the log and
// the observation, so neither filler turns up in an expected prompt.
schema::AgentStep Step(std::string log, std::string observation) {
  return {schema::AgentAction{"t", "i", std::move(log), ""}, std::move(observation)};
}

TEST(OneShotAgentTest, PromptWithToolsAndScratchpad) {
  auto model = std::make_shared<chains::testsupport::FakeModel>("Final Answer: 4");
  auto agent = NewOneShotAgent(model, kTools);
  lang::Result<PlanResult> r = agent->Plan(lang::Background(), {Step("Action: calculator\nAction Input: 2+2", "4")},
                                           {{"input", "what is 2+2"}}, {});
  ASSERT_TRUE(r) << r.error().Error();
  ASSERT_TRUE(r->finish);
  EXPECT_EQ(r->finish->ReturnValues.at("output").AsString(), "4");
  ASSERT_EQ(model->prompts.size(), 1u);
  // The whole prompt is compared, so a change to any blank line in the template fails here. The
  // last line is the scratchpad: a line feed, the step's log, the observation "4" and a closing
  // line feed.
  EXPECT_EQ(model->prompts[0],
            "Answer the following questions as best you can. You have access to the following tools:\n\n"
            "- calculator: does math\n- Wikipedia: looks up\n\n\n"
            "Use the following format:\n\n"
            "Question: the input question you must answer\n"
            "Thought: you should always think about what to do\n"
            "Action: the action to take, should be one of [ calculator, Wikipedia ]\n"
            "Action Input: the input to the action\n"
            "Observation: the result of the action\n"
            "... (this Thought/Action/Action Input/Observation can repeat N times)\n"
            "Thought: I now know the final answer\n"
            "Final Answer: the final answer to the original input question\n\n"
            "Begin!\n\nQuestion: what is 2+2\n"
            "\nAction: calculator\nAction Input: 2+2\nObservation: 4\n");
  // The stop words end the model's text where a tool's real output belongs, so that it does not
  // write an observation of its own.
  EXPECT_EQ(model->options[0].StopWords, (std::vector<std::string>{"\nObservation:", "\n\tObservation:"}));
  EXPECT_EQ(agent->GetInputKeys(), (std::vector<std::string>{"input"}));
}

TEST(ConversationalAgentTest, HistoryAndSuffix) {
  auto model = std::make_shared<chains::testsupport::FakeModel>("AI: hi");
  auto agent = NewConversationalAgent(model, kTools);
  // Without a history input the prompt still renders; a given one replaces the empty default.
  ASSERT_TRUE(agent->Plan(lang::Background(), {}, {{"input", "hello"}}, {}));
  // With no steps the prompt ends in a bare "Thought:", which leaves the model to continue from
  // there.
  EXPECT_TRUE(model->prompts[0].ends_with("Previous conversation history:\n\n\nNew input: hello\n\nThought:"));
  EXPECT_NE(model->prompts[0].find("should be one of [calculator, Wikipedia]\n"), std::string::npos);
  ASSERT_TRUE(agent->Plan(lang::Background(), {Step("Action: x", "o1"), Step("Action: y", "o2")},
                          {{"input", "hello"}, {"history", "Human: a\nAI: b"}}, {}));
  // Nothing separates one step from the next: "o1" runs straight into "Action: y". Only the end of
  // the scratchpad gets a new "Thought:".
  EXPECT_TRUE(model->prompts[1].ends_with("history:\nHuman: a\nAI: b\n\nNew input: hello\n\n"
                                          "Thought:Action: x\nObservation: o1Action: y\nObservation: o2\nThought:"));
  // The given suffix takes the place of the default one, so the history and "New input:" parts are
  // gone. The same model serves both agents, which makes this its third prompt, at index 2.
  auto custom = NewConversationalAgent(model, kTools, {WithPromptSuffix("Now: {{.input}}")});
  ASSERT_TRUE(custom->Plan(lang::Background(), {}, {{"input", "q"}}, {}));
  EXPECT_TRUE(model->prompts[2].ends_with("AI: [your response here]\n\n\nNow: q"));
}

TEST(AgentTest, StreamedChunksReachTheHandler) {
  auto model = std::make_shared<chains::testsupport::FakeModel>("Final Answer: 1");
  auto recorder = std::make_shared<chains::testsupport::Recorder>();
  auto agent = NewOneShotAgent(model, kTools, {WithCallbacksHandler(recorder)});
  ASSERT_TRUE(agent->Plan(lang::Background(), {}, {{"input", "q"}}, {}));
  ASSERT_EQ(recorder->events.size(), 3u);
  // The chunk must arrive between the two other events, not after the work has ended.
  EXPECT_EQ(recorder->events[1], "stream Final Answer: 1");
}

}  // namespace
}  // namespace quillmesh::agents
