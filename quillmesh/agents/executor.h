// File: executor.h
// The agent executor: a Chain that asks its agent for the next step, runs
// the named tools (looked up by upper-cased name) and feeds their output back
// as observations until the agent gives a final answer or MaxIterations is
// reached. Run it with chains::Run or chains::Call, which load and save the
// memory around it.
//
// One run executes its model and tool calls one after another on the
// caller's thread; the steps live only inside Call.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "quillmesh/agents/agents.h"

namespace quillmesh::agents {

class Executor : public chains::Chain, public callbacks::HandlerHaver {
 public:
  std::shared_ptr<agents::Agent> Agent;
  std::shared_ptr<schema::Memory> Memory;
  std::shared_ptr<callbacks::Handler> CallbacksHandler;
  std::shared_ptr<ParserErrorHandler> ErrorHandler;
  int MaxIterations = 0;
  bool ReturnIntermediateSteps = false;

  // Inputs must all be texts ("input to executor not string: KEY"). A tool's
  // error ends the run with it; an unknown tool gives the observation "%s is
  // not a valid tool, try another one"; a parse error becomes an observation
  // when an ErrorHandler is set. At the limit the handler sees a finish with
  // "output" = "agent not finished before max iterations" and the call fails
  // with that error.
  chains::CallResult Call(const lang::Context& ctx, const chains::Values& inputs,
                          const std::vector<chains::ChainCallOption>& options) override;
  std::vector<std::string> GetInputKeys() const override { return Agent->GetInputKeys(); }
  std::vector<std::string> GetOutputKeys() const override { return Agent->GetOutputKeys(); }
  std::shared_ptr<schema::Memory> GetMemory() const override { return Memory; }
  std::shared_ptr<callbacks::Handler> GetCallbackHandler() const override { return CallbacksHandler; }
};

// An executor with 5 iterations, the no-op memory and no handlers unless the
// options say otherwise.
std::shared_ptr<Executor> NewExecutor(std::shared_ptr<agents::Agent> agent, const std::vector<Option>& options = {});

// "zeroShotReactDescription" (the one-shot agent) or
// "conversationalReactDescription" (the conversational agent), the same
// options going to the agent and to NewExecutor; any other type fails with
// "unknown agent type".
lang::Result<std::shared_ptr<Executor>> Initialize(std::shared_ptr<llms::Model> model, tools::Tools tools,
                                                   std::string_view agent_type, const std::vector<Option>& options = {});

}  // namespace quillmesh::agents
