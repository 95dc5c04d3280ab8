/*
 * Runs a chain together with its memory and its callback handler. Call is the common path: it
 * loads the memory, checks the inputs, runs the chain, checks the outputs and then saves the
 * memory. Run and Predict go through Call and reduce its result to one text, Run also taking a
 * single value in place of a map. The error values at the top tell callers which of these checks
 * failed.
 */
#include "quillmesh/chains/chains.h"

#include <algorithm>

#include "framework/core/lang/format.h"
#include "quillmesh/callbacks/handler.h"

namespace quillmesh::chains {

// Each of these functions keeps one static value, built on first use, so every caller gets the
// same error and can test for it by identity.
const lang::error& ErrInvalidInputValues() {
  static const lang::error e = lang::NewError("invalid input values");
  return e;
}

const lang::error& ErrMissingInputValues() {
  static const lang::error e = lang::NewError("missing key in input values");
  return e;
}

const lang::error& ErrMissingOutputValues() {
  static const lang::error e = lang::NewError("missing key in output values");
  return e;
}

const lang::error& ErrMultipleInputsInRun() {
  static const lang::error e = lang::NewError("run not supported in chain with more then one expected input");
  return e;
}

const lang::error& ErrMultipleOutputsInRun() {
  static const lang::error e = lang::NewError("run not supported in chain with more then one expected output");
  return e;
}

const lang::error& ErrWrongOutputTypeInRun() {
  static const lang::error e = lang::NewError("run not supported in chain that returns value that is not string");
  return e;
}

const lang::error& ErrOutputNotStringInPredict() {
  static const lang::error e = lang::NewError("predict is not supported with a chain that does not return a string");
  return e;
}

const lang::error& ErrMultipleOutputsInPredict() {
  static const lang::error e = lang::NewError("predict is not supported with a chain that returns multiple values");
  return e;
}

CallResult Call(const lang::Context& ctx, Chain& chain, const Values& inputs,
                const std::vector<ChainCallOption>& options) {
  Values full = inputs;
  std::shared_ptr<schema::Memory> memory = chain.GetMemory();
  if (memory) {
    auto vars = memory->LoadMemoryVariables(ctx, inputs);
    if (!vars) return {{}, vars.error()};
    // A memory variable replaces a caller's input of the same name.
    for (auto& [k, v] : *vars) full[k] = std::move(v);
  }
  std::shared_ptr<callbacks::Handler> handler;
  // Chain itself does not offer a handler, so the cast asks whether this one does. A chain that is
  // no HandlerHaver runs without events.
  if (auto* haver = dynamic_cast<const callbacks::HandlerHaver*>(&chain)) handler = haver->GetCallbackHandler();
  if (handler) handler->HandleChainStart(ctx, inputs);

  CallResult result;
  // Checked after the memory is merged in, so a key such as "history" may come from there.
  for (const std::string& key : chain.GetInputKeys()) {
    if (!full.contains(key)) {
      // Both errors are wrapped, so lang::Is finds either one. Leaving the loop instead of
      // returning lets the failure reach HandleChainError below.
      result.err = lang::Errorf("%w: %w: %v", ErrInvalidInputValues(), ErrMissingInputValues(), key);
      break;
    }
  }
  if (!result.err) result = chain.Call(ctx, full, options);
  if (!result.err) {
    for (const std::string& key : chain.GetOutputKeys()) {
      if (!result.outputs.contains(key)) {
        result.err = lang::Errorf("%w: %v", ErrMissingOutputValues(), key);
        break;
      }
    }
  }
  if (result.err) {
    if (handler) handler->HandleChainError(ctx, result.err);
    return result;
  }
  if (handler) handler->HandleChainEnd(ctx, result.outputs);
  // Reached only on success, so a failed run leaves nothing in the memory. It saves the caller's
  // own inputs, without the variables loaded above. If saving fails, the error is returned with
  // the outputs still in place.
  if (memory) result.err = memory->SaveContext(ctx, inputs, result.outputs);
  return result;
}

lang::Result<std::string> Run(const lang::Context& ctx, Chain& chain, const lang::Value& input,
                              const std::vector<ChainCallOption>& options) {
  std::vector<std::string> memory_keys;
  if (auto memory = chain.GetMemory()) memory_keys = memory->MemoryVariables(ctx);
  std::vector<std::string> needed;
  for (const std::string& key : chain.GetInputKeys()) {
    // Keys the memory supplies need no value from the caller: with inputs "input" and "history"
    // and a memory that provides "history", only "input" is left.
    if (std::find(memory_keys.begin(), memory_keys.end(), key) == memory_keys.end()) needed.push_back(key);
  }
  // No remaining key is refused just like several, since the one value would have nowhere to go.
  if (needed.size() != 1) return lang::Fail(ErrMultipleInputsInRun());
  std::vector<std::string> output_keys = chain.GetOutputKeys();
  if (output_keys.size() != 1) return lang::Fail(ErrMultipleOutputsInRun());
  CallResult r = Call(ctx, chain, {{needed[0], input}}, options);
  if (r.err) return lang::Fail(r.err);
  auto it = r.outputs.find(output_keys[0]);
  if (it == r.outputs.end() || !it->second.IsString()) return lang::Fail(ErrWrongOutputTypeInRun());
  return it->second.AsString();
}

lang::Result<std::string> Predict(const lang::Context& ctx, Chain& chain, const Values& inputs,
                                  const std::vector<ChainCallOption>& options) {
  CallResult r = Call(ctx, chain, inputs, options);
  if (r.err) return lang::Fail(r.err);
  std::vector<std::string> output_keys = chain.GetOutputKeys();
  // Checked after Call, so by this point the chain has run and its memory has been saved.
  if (output_keys.size() != 1) return lang::Fail(ErrMultipleOutputsInPredict());
  auto it = r.outputs.find(output_keys[0]);
  if (it == r.outputs.end() || !it->second.IsString()) return lang::Fail(ErrOutputNotStringInPredict());
  return it->second.AsString();
}

}  // namespace quillmesh::chains
