// File: llm_chain.h
// The LLM chain: fill a prompt template with the inputs, send the text to a
// model, parse the answer into the one output.
//
//   auto prompt = std::make_shared<prompts::PromptTemplate>(
//       prompts::NewPromptTemplate("Translate {{.text}}", {"text"}));
//   auto chain = chains::NewLLMChain(model, prompt, {chains::WithCallback(handler)});
//   auto answer = chains::Run(ctx, *chain, lang::Value("hola"), {});
//
// An LLMChain is not changed by calls and may serve several threads at once
// as far as its memory, model and handler allow.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "quillmesh/callbacks/handler.h"
#include "quillmesh/chains/chains.h"
#include "quillmesh/llms/model.h"
#include "quillmesh/outputparser/output_parser.h"
#include "quillmesh/prompts/prompt_template.h"

namespace quillmesh::chains {

class LLMChain : public Chain, public callbacks::HandlerHaver {
 public:
  std::shared_ptr<const prompts::FormatPrompter> Prompt;
  std::shared_ptr<llms::Model> LLM;
  std::shared_ptr<schema::Memory> Memory;
  std::shared_ptr<callbacks::Handler> CallbacksHandler;
  std::shared_ptr<const outputparser::OutputParser> OutputParser;
  std::string OutputKey = "text";

  // Formats the prompt, asks the model (GenerateFromSinglePrompt with
  // GetLLMCallOptions(options)), parses the answer with the prompt value and
  // returns {OutputKey: parsed}. Errors of each step pass through; raises no
  // callbacks itself (Call of the package does).
  CallResult Call(const lang::Context& ctx, const Values& values, const std::vector<ChainCallOption>& options) override;
  std::vector<std::string> GetInputKeys() const override;
  std::shared_ptr<schema::Memory> GetMemory() const override { return Memory; }
  std::vector<std::string> GetOutputKeys() const override { return {OutputKey}; }
  std::shared_ptr<callbacks::Handler> GetCallbackHandler() const override { return CallbacksHandler; }
};

// An LLM chain with the no-op memory, the simple output parser, the output
// key "text" and the callbacks handler of `options` (the only option used).
std::shared_ptr<LLMChain> NewLLMChain(std::shared_ptr<llms::Model> model,
                                      std::shared_ptr<const prompts::FormatPrompter> prompt,
                                      const std::vector<ChainCallOption>& options = {});

}  // namespace quillmesh::chains
