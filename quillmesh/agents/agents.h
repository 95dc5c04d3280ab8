// File: agents.h
// ReAct agents: a model reasons in text and names either a tool with its
// input or a final answer; the Executor (executor.h) runs the named tools
// and feeds their observations back. This file holds the Agent interface,
// the two agents (one-shot: "Action:", "Action Input:", "Final Answer:";
// conversational: "Action:", "Action Input:", "AI:", with the conversation
// history in its prompt), their options and the package's error values.
//
//   auto executor = agents::Initialize(model, {calculator}, "zeroShotReactDescription",
//                                      {agents::WithMaxIterations(3)});
//   auto answer = chains::Run(ctx, **executor, lang::Value("What is 2 + 2?"), {});
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillmesh/callbacks/handler.h"
#include "quillmesh/chains/chains.h"
#include "quillmesh/llms/model.h"
#include "quillmesh/prompts/prompt_template.h"
#include "quillmesh/schema/memory.h"
#include "quillmesh/schema/schema.h"
#include "quillmesh/tools/tool.h"

namespace quillmesh::agents {

namespace lang = framework::core::lang;

// The package's error values (tested by identity, also through wrapping).
const lang::error& ErrExecutorInputNotString();     // "input to executor not string"
const lang::error& ErrAgentNoReturn();              // "no actions or finish was returned by the agent"
const lang::error& ErrNotFinished();                // "agent not finished before max iterations"
const lang::error& ErrUnknownAgentType();           // "unknown agent type"
const lang::error& ErrUnableToParseOutput();        // "unable to parse agent output"

// What Plan decided: actions to run or a final answer (Plan fails instead
// when the model's answer cannot be used).
struct PlanResult {
  std::vector<schema::AgentAction> actions;
  std::optional<schema::AgentFinish> finish;
};

class Agent {
 public:
  virtual ~Agent() = default;
  virtual std::vector<std::string> GetInputKeys() const = 0;
  virtual std::vector<std::string> GetOutputKeys() const = 0;
  virtual tools::Tools GetTools() const = 0;
  virtual lang::Result<PlanResult> Plan(const lang::Context& ctx, const std::vector<schema::AgentStep>& steps,
                                        const std::map<std::string, std::string>& inputs,
                                        const std::vector<chains::ChainCallOption>& options) = 0;
};

// Turns the text of a parse error into the observation the model sees next.
struct ParserErrorHandler {
  std::function<std::string(const std::string&)> Formatter;
};
std::shared_ptr<ParserErrorHandler> NewParserErrorHandler(std::function<std::string(const std::string&)> formatter);

// The settings the constructors fill; options are applied in order.
struct Options {
  prompts::PromptTemplate prompt;  // used whole when its template text is not empty
  std::shared_ptr<schema::Memory> memory;
  std::shared_ptr<callbacks::Handler> callbacksHandler;
  std::shared_ptr<ParserErrorHandler> errorHandler;
  int maxIterations = 0;
  bool returnIntermediateSteps = false;
  std::string outputKey;
  std::string promptPrefix;
  std::string formatInstructions;
  std::string promptSuffix;
  std::string systemMessage;  // read by no agent here
};
using Option = std::function<void(Options&)>;

Option WithMaxIterations(int n);
Option WithPromptSuffix(std::string suffix);
Option WithMemory(std::shared_ptr<schema::Memory> memory);
Option WithCallbacksHandler(std::shared_ptr<callbacks::Handler> handler);
Option WithParserErrorHandler(std::shared_ptr<ParserErrorHandler> handler);

// The fields both agents share. Plan fills "agent_scratchpad" from the
// steps, asks the chain with the stop words "\nObservation:" and
// "\n\tObservation:" (and a streaming callback to the handler's
// HandleStreamingFunc when there is a handler; the caller's options come
// last and win), and parses the answer.
class ReActAgent : public Agent {
 public:
  std::shared_ptr<chains::Chain> Chain;  // the LLM chain holding the prompt
  tools::Tools Tools;
  std::string OutputKey;
  std::shared_ptr<callbacks::Handler> CallbacksHandler;

  // The chain's input keys without "agent_scratchpad".
  std::vector<std::string> GetInputKeys() const override;
  std::vector<std::string> GetOutputKeys() const override { return {OutputKey}; }
  tools::Tools GetTools() const override { return Tools; }
  lang::Result<PlanResult> Plan(const lang::Context& ctx, const std::vector<schema::AgentStep>& steps,
                                const std::map<std::string, std::string>& inputs,
                                const std::vector<chains::ChainCallOption>& options) override;

 protected:
  virtual std::string Scratchpad(const std::vector<schema::AgentStep>& steps) const = 0;
  virtual lang::Result<PlanResult> ParseOutput(const std::string& output) const = 0;
};

class OneShotZeroAgent : public ReActAgent {
 public:
  // Without steps: "". Each step: "\n", the action's log, "\nObservation: ",
  // the observation and "\n".
  std::string Scratchpad(const std::vector<schema::AgentStep>& steps) const override;
  // "Final Answer:" (exact case) wins; then the markers "final answer:",
  // "final answer :", "the final answer is:", "the answer is:" in any case,
  // unless what follows holds a "\naction:" line; then an action; else
  // "unable to parse agent output: OUTPUT".
  lang::Result<PlanResult> ParseOutput(const std::string& output) const override;
};

class ConversationalAgent : public ReActAgent {
 public:
  // Each step: the action's log, "\nObservation: " and the observation;
  // after the last, "\nThought:".
  std::string Scratchpad(const std::vector<schema::AgentStep>& steps) const override;
  // "AI:" finishes with the text after its last occurrence (not trimmed);
  // else an action whose "Action Input:" follows "Action:" after line feeds
  // only; else "unable to parse agent output: OUTPUT".
  lang::Result<PlanResult> ParseOutput(const std::string& output) const override;
};

std::shared_ptr<OneShotZeroAgent> NewOneShotAgent(std::shared_ptr<llms::Model> model, tools::Tools tools,
                                                  const std::vector<Option>& options = {});
std::shared_ptr<ConversationalAgent> NewConversationalAgent(std::shared_ptr<llms::Model> model, tools::Tools tools,
                                                            const std::vector<Option>& options = {});

}  // namespace quillmesh::agents
