/*
 * Runs the Executor against a scripted agent and an echoing tool, so that each outcome of a run
 * can be forced without a model. Fixture wires the agent, the tool and a recording handler
 * together and keeps hold of all three, so a test can queue plans, call the executor and then look
 * at what each of them saw. The last test covers Initialize, which builds real agents but never
 * runs them.
 */
#include "quillmesh/agents/executor.h"

#include <gtest/gtest.h>

#include <deque>

#include "framework/core/lang/format.h"
#include "quillmesh/chains/chains.h"
#include "quillmesh/llms/llmtesting/recording_handler.h"

namespace quillmesh::agents {
namespace {

const lang::Context kCtx = lang::Background();

// Plans what a test queues, and keeps the steps it was shown.
class FakeAgent : public Agent {
 public:
  std::deque<lang::Result<PlanResult>> plans;
  std::vector<std::vector<schema::AgentStep>> seen;
  tools::Tools tools;

  std::vector<std::string> GetInputKeys() const override { return {"input"}; }
  std::vector<std::string> GetOutputKeys() const override { return {"output"}; }
  tools::Tools GetTools() const override { return tools; }
  lang::Result<PlanResult> Plan(const lang::Context&, const std::vector<schema::AgentStep>& steps,
                                const std::map<std::string, std::string>&,
                                const std::vector<chains::ChainCallOption>&) override {
    // Stores a copy, so each entry shows the steps as they stood at that call, even though the
    // executor goes on adding to its list.
    seen.push_back(steps);
    // An empty queue asks for the echo tool again and again, so a test that queues nothing runs
    // until the iteration limit.
    if (plans.empty()) return ActionOf("echo", "again");
    // Copied before pop_front, which destroys the element that front refers to.
    lang::Result<PlanResult> r = plans.front();
    plans.pop_front();
    return r;
  }
  static PlanResult ActionOf(std::string tool, std::string input) {
    PlanResult r;
    r.actions.push_back(schema::AgentAction{std::move(tool), std::move(input), "log", ""});
    return r;
  }
  static PlanResult FinishWith(std::string answer) {
    PlanResult r;
    r.finish = schema::AgentFinish{{{"output", lang::Value(std::move(answer))}}, "final"};
    return r;
  }
};

// Answers "echo:" and its input, or fails when told to.
class EchoTool : public tools::Tool {
 public:
  // Null means the tool succeeds.
  lang::error fail;
  std::vector<std::string> inputs;
  lang::Result<std::string> Call(const lang::Context&, std::string_view input) override {
    // Recorded before the failure check, so failed calls show up too. The text is copied because
    // the view points into the caller's data.
    inputs.emplace_back(input);
    if (fail) return lang::Fail(fail);
    return "echo:" + std::string(input);
  }
  std::string Description() const override { return "echoes"; }
  // Spelled differently from the "echo" and "ECHO" the plans use, so every successful lookup here
  // also tests that case is ignored.
  std::string Name() const override { return "Echo"; }
};

struct Fixture {
  std::shared_ptr<FakeAgent> agent = std::make_shared<FakeAgent>();
  std::shared_ptr<EchoTool> tool = std::make_shared<EchoTool>();
  std::shared_ptr<llms::llmtesting::RecordingHandler> handler = std::make_shared<llms::llmtesting::RecordingHandler>();
  Fixture() { agent->tools = {tool}; }
  std::shared_ptr<Executor> Make(std::vector<Option> options = {}) {
    // Added last, and options apply in order, so the recording handler replaces any handler a test
    // passes in.
    options.push_back(WithCallbacksHandler(handler));
    return NewExecutor(agent, options);
  }
};

TEST(ExecutorTest, ToolInputLosesATrailingObservationMarker) {
  Fixture f;
  f.agent->plans = {FakeAgent::ActionOf("ECHO", "x\nObservation:"), FakeAgent::FinishWith("done")};
  auto exec = f.Make();
  exec->ReturnIntermediateSteps = true;
  chains::CallResult r = exec->Call(kCtx, {{"input", lang::Value("q")}}, {});
  ASSERT_FALSE(r.err);
  EXPECT_EQ(f.tool->inputs, (std::vector<std::string>{"x"}));
  EXPECT_EQ(r.outputs["output"].AsString(), "done");
  ASSERT_TRUE(r.outputs.contains("intermediateSteps"));
  // The step keeps the action as planned, marker included, although the tool was given only "x".
  // The space before the inner brace comes from the action's empty last field.
  EXPECT_EQ(lang::Sprint(r.outputs["intermediateSteps"]), "[{{ECHO x\nObservation: log } echo:x}]");
  EXPECT_EQ(f.handler->events, (std::vector<std::string>{"action", "finish"}));
}

TEST(ExecutorTest, FailuresEndTheRun) {
  const lang::error broken = lang::NewError("tool broke");
  struct Case {
    const char* name;
    std::deque<lang::Result<PlanResult>> plans;
    bool tool_fails;
    lang::Value input;
    const lang::error* want;
    // How often Plan must have been called: 0 for the bad input shows that inputs are checked
    // before the agent is asked.
    size_t want_plans;
  } cases[] = {
      {"tool error", {FakeAgent::ActionOf("echo", "x")}, true, lang::Value("q"), &broken, 1},
      {"nothing planned", {PlanResult{}}, false, lang::Value("q"), &ErrAgentNoReturn(), 1},
      {"input not a text", {}, false, lang::Value::Int(3), &ErrExecutorInputNotString(), 0},
  };
  for (Case& c : cases) {
    Fixture f;
    // The plans are copied into a fresh agent for each case, so no steps or events carry over.
    f.agent->plans = c.plans;
    if (c.tool_fails) f.tool->fail = broken;
    chains::CallResult r = f.Make()->Call(kCtx, {{"input", c.input}}, {});
    ASSERT_TRUE(r.err) << c.name;
    EXPECT_TRUE(lang::Is(r.err, *c.want)) << c.name << ": " << r.err.Error();
    EXPECT_EQ(f.agent->seen.size(), c.want_plans) << c.name;
    EXPECT_TRUE(r.outputs.empty()) << c.name;
  }
  Fixture f;
  // Checks the full message, since the key at its end is not covered by lang::Is.
  EXPECT_EQ(f.Make()->Call(kCtx, {{"input", lang::Value::Int(3)}}, {}).err.Error(), "input to executor not string: input");
}

TEST(ExecutorTest, IterationLimit) {
  // With 0 the agent is never asked, yet the call must end in the same error and the same finish
  // event as with 2.
  for (int limit : {0, 2}) {
    Fixture f;
    auto exec = f.Make({WithMaxIterations(limit)});
    chains::CallResult r = exec->Call(kCtx, {{"input", lang::Value("q")}}, {});
    EXPECT_EQ(r.err, ErrNotFinished()) << limit;
    // This has to come before the Run below, which uses the same agent and adds to its list.
    EXPECT_EQ(f.agent->seen.size(), static_cast<size_t>(limit));
    EXPECT_TRUE(r.outputs.empty());
    EXPECT_EQ(f.handler->events.back(), "finish");
    // Through Run the failure is the same error, and the memory saves nothing.
    EXPECT_EQ(chains::Run(kCtx, *exec, lang::Value("q"), {}).error(), ErrNotFinished());
  }
}

TEST(ExecutorTest, ParseErrorsBecomeObservationsWithAHandler) {
  // Wrapped with the output text, as a real parse failure is, so the executor must recognize it
  // with lang::Is and not by comparing directly.
  const lang::Result<PlanResult> unparsable = lang::Fail(lang::Errorf("%w: %s", ErrUnableToParseOutput(), "gibberish"));
  for (bool with_formatter : {false, true}) {
    Fixture f;
    f.agent->plans = {unparsable, FakeAgent::FinishWith("ok")};
    // Both cases set a handler; in one its Formatter is empty, and then the error's own text must
    // become the observation unchanged.
    auto handler = NewParserErrorHandler(with_formatter ? [](const std::string& e) { return "[" + e + "]"; }
                                                        : std::function<std::string(const std::string&)>());
    chains::CallResult r = f.Make({WithParserErrorHandler(handler)})->Call(kCtx, {{"input", lang::Value("q")}}, {});
    ASSERT_FALSE(r.err);
    // The failed parse did not end the run: the agent was asked a second time and was shown one
    // step.
    ASSERT_EQ(f.agent->seen.size(), 2u);
    ASSERT_EQ(f.agent->seen[1].size(), 1u);
    EXPECT_EQ(f.agent->seen[1][0].Observation, with_formatter ? "[unable to parse agent output: gibberish]"
                                                              : "unable to parse agent output: gibberish");
    EXPECT_EQ(f.agent->seen[1][0].Action.Tool, "");
  }
}

TEST(InitializeTest, AgentTypes) {
  EXPECT_EQ(Initialize(nullptr, {}, "chatReactDescription").error(), ErrUnknownAgentType());
  // A null model will do because the agents are only built here; nothing calls Plan.
  auto one_shot = Initialize(nullptr, {std::make_shared<EchoTool>()}, "zeroShotReactDescription");
  ASSERT_TRUE(one_shot);
  EXPECT_NE(std::dynamic_pointer_cast<OneShotZeroAgent>((*one_shot)->Agent), nullptr);
  // No option was given, so this is NewExecutor's default.
  EXPECT_EQ((*one_shot)->MaxIterations, 5);
  EXPECT_EQ((*one_shot)->GetInputKeys(), (std::vector<std::string>{"input"}));
  EXPECT_EQ((*one_shot)->GetOutputKeys(), (std::vector<std::string>{"output"}));
  auto conv = Initialize(nullptr, {}, "conversationalReactDescription", {WithMaxIterations(2)});
  ASSERT_TRUE(conv);
  EXPECT_NE(std::dynamic_pointer_cast<ConversationalAgent>((*conv)->Agent), nullptr);
  // The option list also goes to the agent's constructor; this checks that it reaches the executor
  // as well.
  EXPECT_EQ((*conv)->MaxIterations, 2);
}

}  // namespace
}  // namespace quillmesh::agents
