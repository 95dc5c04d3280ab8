// File: chains.h
// Chains: steps from a map of named inputs to a map of named outputs, and the
// runners that wrap every chain call with memory, input and output checks
// and callback events.
//
//   auto chain = chains::NewLLMChain(model, prompt);
//   auto r = chains::Call(ctx, *chain, {{"question", lang::Value("why?")}}, {});
//   if (r.err) ...;  r.outputs["text"]
//   auto text = chains::Run(ctx, *chain, lang::Value("why?"), {});
//
// The runners start no threads and keep no state; they run on the caller's
// thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/core/lang/context.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/value.h"
#include "quillmesh/chains/options.h"
#include "quillmesh/schema/memory.h"

namespace quillmesh::chains {

using Values = std::map<std::string, lang::Value>;

// The outputs of a chain call with its error; outputs may come with an error.
struct CallResult {
  Values outputs;
  lang::error err;
};

class Chain {
 public:
  virtual ~Chain() = default;
  virtual CallResult Call(const lang::Context& ctx, const Values& inputs,
                          const std::vector<ChainCallOption>& options) = 0;
  // The inputs the chain needs.
  virtual std::vector<std::string> GetInputKeys() const = 0;
  // Never null: a chain without memory of its own holds the no-op memory.
  virtual std::shared_ptr<schema::Memory> GetMemory() const = 0;
  virtual std::vector<std::string> GetOutputKeys() const = 0;
};

// The package's error values (tested by identity, also through wrapping).
const lang::error& ErrInvalidInputValues();        // "invalid input values"
const lang::error& ErrMissingInputValues();        // "missing key in input values"
const lang::error& ErrMissingOutputValues();       // "missing key in output values"
const lang::error& ErrMultipleInputsInRun();       // "run not supported in chain with more then one expected input"
const lang::error& ErrMultipleOutputsInRun();      // "run not supported in chain with more then one expected output"
const lang::error& ErrWrongOutputTypeInRun();      // "run not supported in chain that returns value that is not string"
const lang::error& ErrOutputNotStringInPredict();  // "predict is not supported with a chain that does not return a string"
const lang::error& ErrMultipleOutputsInPredict();  // "predict is not supported with a chain that returns multiple values"

// Runs `chain`: its memory's variables are merged over the inputs (the
// memory's value wins), HandleChainStart sees the caller's inputs, every
// input key must be present ("invalid input values: missing key in input
// values: KEY", wrapping both errors), the chain runs, every output key must
// be present ("missing key in output values: KEY"); a failure raises
// HandleChainError and saves nothing; otherwise HandleChainEnd, then the
// memory saves the turn with the caller's inputs. Events go to the chain's
// handler when it is a callbacks::HandlerHaver.
CallResult Call(const lang::Context& ctx, Chain& chain, const Values& inputs,
                const std::vector<ChainCallOption>& options);

// Runs a chain that needs exactly one input besides its memory's and has
// exactly one output, which must be a text; both counts are checked before
// the chain runs.
lang::Result<std::string> Run(const lang::Context& ctx, Chain& chain, const lang::Value& input,
                              const std::vector<ChainCallOption>& options);

// Call, then the single output as a text (checked after the chain ran).
lang::Result<std::string> Predict(const lang::Context& ctx, Chain& chain, const Values& inputs,
                                  const std::vector<ChainCallOption>& options);

}  // namespace quillmesh::chains
