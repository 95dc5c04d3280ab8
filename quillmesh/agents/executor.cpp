/*
 * Drives an agent round by round until it finishes, fails or runs out of iterations. Call turns
 * the inputs into texts and indexes the tools, then each round shows Plan the steps gathered so
 * far and appends what the tools answered. That list of steps is the only thing carried from one
 * round to the next. NewExecutor lays the options over the defaults, and Initialize first builds
 * the agent those options also configure.
 */
#include "quillmesh/agents/executor.h"

#include <cctype>

#include "framework/core/lang/format.h"
#include "framework/core/lang/strings.h"
#include "quillmesh/memory/memory.h"

namespace quillmesh::agents {

namespace {

lang::Value StepsValue(const std::vector<schema::AgentStep>& steps) {
  lang::List items;
  for (const schema::AgentStep& s : steps) items.push_back(lang::FromRecord(s));
  return lang::Value::TypedList(std::move(items), lang::Kind::Record);
}

// What one iteration yields: a finish's outputs, a failure, or neither (go on).
struct Iteration {
  // An optional keeps a finish with no return values apart from no finish at all: an empty map
  // still ends the run.
  std::optional<chains::Values> outputs;
  lang::error err;
};

}  // namespace

chains::CallResult Executor::Call(const lang::Context& ctx, const chains::Values& inputs,
                                  const std::vector<chains::ChainCallOption>& options) {
  std::map<std::string, std::string> text_inputs;
  for (const auto& [k, v] : inputs) {
    // The first value that is not a text ends the call before the agent is asked for anything. The
    // key is added by wrapping, so lang::Is still finds the error.
    if (!v.IsString()) return {{}, lang::Errorf("%w: %s", ErrExecutorInputNotString(), k)};
    text_inputs[k] = v.AsString();
  }
  std::map<std::string, std::shared_ptr<tools::Tool>> by_name;
  // Upper-casing both sides lets a model that writes "ECHO" or "echo" reach a tool named "Echo".
  // Of two names that differ only in case, the later tool wins.
  for (const auto& t : Agent->GetTools()) by_name[lang::ToUpperASCII(t->Name())] = t;

  std::vector<schema::AgentStep> steps;
  auto iterate = [&]() -> Iteration {
    lang::Result<PlanResult> plan = Agent->Plan(ctx, steps, text_inputs, options);
    if (!plan) {
      // Only a parse error can be turned into an observation; any other failure of Plan, such as
      // one from the model, ends the run.
      if (ErrorHandler && lang::Is(plan.error(), ErrUnableToParseOutput())) {
        std::string observation = plan.error().Error();
        if (ErrorHandler->Formatter) observation = ErrorHandler->Formatter(observation);
        // The action stays empty because no tool was named. The round still counts towards the
        // limit, so a model that never answers in the right form cannot loop forever.
        steps.push_back(schema::AgentStep{schema::AgentAction{}, observation});
        return {};
      }
      return {std::nullopt, plan.error()};
    }
    if (plan->actions.empty() && !plan->finish) return {std::nullopt, ErrAgentNoReturn()};
    // A finish wins over actions: when a plan holds both, no tool is run.
    if (plan->finish) {
      if (CallbacksHandler) CallbacksHandler->HandleAgentFinish(ctx, *plan->finish);
      // The handler has already seen the finish as the agent made it; the steps are added only to
      // this copy.
      chains::Values out = plan->finish->ReturnValues;
      if (ReturnIntermediateSteps) out["intermediateSteps"] = StepsValue(steps);
      return {std::move(out), nullptr};
    }
    for (const schema::AgentAction& action : plan->actions) {
      // Raised before the lookup, so the handler also hears of actions that name an unknown tool.
      if (CallbacksHandler) CallbacksHandler->HandleAgentAction(ctx, action);
      auto it = by_name.find(lang::ToUpperASCII(action.Tool));
      if (it == by_name.end()) {
        steps.push_back({action, lang::Sprintf("%s is not a valid tool, try another one", action.Tool)});
        continue;
      }
      std::string_view input = action.ToolInput;
      // Cuts one trailing stop marker, so "x\nObservation:" reaches the tool as "x". Only the view
      // shrinks; the recorded step keeps the action's full input.
      if (input.ends_with("\nObservation:")) input.remove_suffix(std::string_view("\nObservation:").size());
      auto observation = it->second->Call(ctx, input);
      if (!observation) return {std::nullopt, observation.error()};
      steps.push_back({action, std::move(*observation)});
    }
    return {};
  };

  // Counts rounds, not tool calls: a plan with three actions uses up one. A limit of zero or less
  // goes straight to the not-finished result.
  for (int i = 0; i < MaxIterations; ++i) {
    Iteration it = iterate();
    if (it.err) return {{}, it.err};
    if (it.outputs) return {std::move(*it.outputs), nullptr};
  }
  if (CallbacksHandler) {
    schema::AgentFinish finish;
    finish.ReturnValues["output"] = lang::Value(ErrNotFinished().Error());
    CallbacksHandler->HandleAgentFinish(ctx, finish);
  }
  // The steps, when asked for, are returned along with the error, so a caller can still see how
  // far the run got.
  chains::Values out;
  if (ReturnIntermediateSteps) out["intermediateSteps"] = StepsValue(steps);
  return {std::move(out), ErrNotFinished()};
}

std::shared_ptr<Executor> NewExecutor(std::shared_ptr<agents::Agent> agent, const std::vector<Option>& options) {
  // The defaults must be set before the options run, or they would overwrite what the caller
  // chose: WithMaxIterations(3) turns the 5 into 3.
  Options o;
  o.maxIterations = 5;
  o.memory = memory::NewSimple();
  o.outputKey = "output";
  for (const Option& opt : options) opt(o);
  auto e = std::make_shared<Executor>();
  e->Agent = std::move(agent);
  e->Memory = o.memory;
  e->MaxIterations = o.maxIterations;
  e->ReturnIntermediateSteps = o.returnIntermediateSteps;
  e->CallbacksHandler = o.callbacksHandler;
  e->ErrorHandler = o.errorHandler;
  return e;
}

lang::Result<std::shared_ptr<Executor>> Initialize(std::shared_ptr<llms::Model> model, tools::Tools tools,
                                                   std::string_view agent_type, const std::vector<Option>& options) {
  std::shared_ptr<agents::Agent> agent;
  if (agent_type == "zeroShotReactDescription") {
    agent = NewOneShotAgent(std::move(model), std::move(tools), options);
  } else if (agent_type == "conversationalReactDescription") {
    agent = NewConversationalAgent(std::move(model), std::move(tools), options);
  } else {
    // The type must match exactly, including case.
    return lang::Fail(ErrUnknownAgentType());
  }
  return NewExecutor(std::move(agent), options);
}

}  // namespace quillmesh::agents
