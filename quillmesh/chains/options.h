// File: options.h
// The options of one chain call and their translation into the model call
// options of the chain's model.
//
//   chains::Call(ctx, chain, inputs, {chains::WithTemperature(0), chains::WithCallback(handler)});
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quillmesh/callbacks/handler.h"
#include "quillmesh/llms/options.h"

namespace quillmesh::chains {

namespace lang = framework::core::lang;

// The settings of one chain call; a fresh record has every field zero, false
// or absent, and each option sets one field and its "set" flag. Only the
// option functions below fill it.
struct chainCallOption {
  std::string Model;
  bool modelSet = false;
  int MaxTokens = 0;
  bool maxTokensSet = false;
  double Temperature = 0;
  bool temperatureSet = false;
  std::vector<std::string> StopWords;
  bool stopWordsSet = false;
  llms::StreamingFunc StreamingFunc;
  int TopK = 0;
  bool topkSet = false;
  double TopP = 0;
  bool toppSet = false;
  int Seed = 0;
  bool seedSet = false;
  int MinLength = 0;
  bool minLengthSet = false;
  int MaxLength = 0;
  bool maxLengthSet = false;
  double RepetitionPenalty = 0;
  bool repetitionPenaltySet = false;
  std::shared_ptr<callbacks::Handler> CallbackHandler;
};

// Options are applied in the order given; a later one overrides an earlier one.
using ChainCallOption = std::function<void(chainCallOption&)>;

ChainCallOption WithMaxTokens(int max_tokens);
ChainCallOption WithTemperature(double temperature);
ChainCallOption WithStopWords(std::vector<std::string> stop_words);
ChainCallOption WithStreamingFunc(llms::StreamingFunc fn);
ChainCallOption WithCallback(std::shared_ptr<callbacks::Handler> handler);

// The model call options: one per set flag (model, max tokens, temperature,
// stop words, top-k, top-p, seed, minimum and maximum length, repetition
// penalty, in this order), then always the streaming callback: the one given,
// or, with a callbacks handler and none given, one that hands each chunk to
// the handler's HandleStreamingFunc.
std::vector<llms::CallOption> GetLLMCallOptions(const std::vector<ChainCallOption>& options);

}  // namespace quillmesh::chains
