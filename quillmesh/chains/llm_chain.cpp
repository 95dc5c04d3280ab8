/*
 * Runs an LLM call as format, ask and parse, each step using the result of the one before; the
 * first failure ends the call with empty outputs.
 */
#include "quillmesh/chains/llm_chain.h"

#include "quillmesh/memory/memory.h"

namespace quillmesh::chains {

CallResult LLMChain::Call(const lang::Context& ctx, const Values& values, const std::vector<ChainCallOption>& options) {
  auto prompt = Prompt->FormatPrompt(values);
  if (!prompt) return {{}, prompt.error()};
  auto answer = llms::GenerateFromSinglePrompt(ctx, *LLM, (*prompt)->String(), GetLLMCallOptions(options));
  if (!answer) return {{}, answer.error()};
  // The parser also gets the prompt value, not only the answer, so it can take the question into
  // account.
  auto parsed = OutputParser->ParseWithPrompt(*answer, **prompt);
  if (!parsed) return {{}, parsed.error()};
  return {{{OutputKey, std::move(*parsed)}}, nullptr};
}

std::vector<std::string> LLMChain::GetInputKeys() const { return Prompt->GetInputVariables(); }

std::shared_ptr<LLMChain> NewLLMChain(std::shared_ptr<llms::Model> model,
                                      std::shared_ptr<const prompts::FormatPrompter> prompt,
                                      const std::vector<ChainCallOption>& options) {
  // The options fill a scratch record of which only the handler is kept; a token limit given here
  // does not reach later calls and must be passed to each one.
  chainCallOption o;
  for (const ChainCallOption& opt : options) opt(o);
  auto chain = std::make_shared<LLMChain>();
  chain->Prompt = std::move(prompt);
  chain->LLM = std::move(model);
  chain->Memory = memory::NewSimple();
  chain->CallbacksHandler = o.CallbackHandler;
  chain->OutputParser = std::make_shared<outputparser::Simple>();
  return chain;
}

}  // namespace quillmesh::chains
