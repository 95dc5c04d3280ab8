/*
 * Turns call options into model options in two stages. Each With function returns a closure that
 * keeps its value and writes it into a chainCallOption when applied; GetLLMCallOptions applies
 * them all to a fresh record and then translates the record.
 */
#include "quillmesh/chains/options.h"

namespace quillmesh::chains {

ChainCallOption WithMaxTokens(int max_tokens) {
  return [max_tokens](chainCallOption& o) {
    o.MaxTokens = max_tokens;
    // The flag records that a value was given, so an explicit 0 is passed on instead of being
    // taken for unset.
    o.maxTokensSet = true;
  };
}

ChainCallOption WithTemperature(double temperature) {
  return [temperature](chainCallOption& o) {
    o.Temperature = temperature;
    o.temperatureSet = true;
  };
}

ChainCallOption WithStopWords(std::vector<std::string> stop_words) {
  return [stop_words = std::move(stop_words)](chainCallOption& o) {
    o.StopWords = stop_words;
    o.stopWordsSet = true;
  };
}

ChainCallOption WithStreamingFunc(llms::StreamingFunc fn) {
  // Has no flag: an empty function counts as not given, which lets the handler step in.
  return [fn = std::move(fn)](chainCallOption& o) { o.StreamingFunc = fn; };
}

ChainCallOption WithCallback(std::shared_ptr<callbacks::Handler> handler) {
  return [handler = std::move(handler)](chainCallOption& o) { o.CallbackHandler = handler; };
}

std::vector<llms::CallOption> GetLLMCallOptions(const std::vector<ChainCallOption>& options) {
  chainCallOption o;
  for (const ChainCallOption& opt : options) opt(o);
  // Decided only after all options are applied, so the order of callback and handler does not
  // matter.
  if (!o.StreamingFunc && o.CallbackHandler) {
    // The closure shares ownership of the handler, as the record o is gone once this function
    // returns.
    o.StreamingFunc = [handler = o.CallbackHandler](const lang::Context& ctx, std::string_view chunk) -> lang::error {
      handler->HandleStreamingFunc(ctx, chunk);
      return nullptr;
    };
  }
  std::vector<llms::CallOption> out;
  if (o.modelSet) out.push_back(llms::WithModel(o.Model));
  if (o.maxTokensSet) out.push_back(llms::WithMaxTokens(o.MaxTokens));
  if (o.temperatureSet) out.push_back(llms::WithTemperature(o.Temperature));
  if (o.stopWordsSet) out.push_back(llms::WithStopWords(o.StopWords));
  if (o.topkSet) out.push_back(llms::WithTopK(o.TopK));
  if (o.toppSet) out.push_back(llms::WithTopP(o.TopP));
  if (o.seedSet) out.push_back(llms::WithSeed(o.Seed));
  if (o.minLengthSet) out.push_back(llms::WithMinLength(o.MinLength));
  if (o.maxLengthSet) out.push_back(llms::WithMaxLength(o.MaxLength));
  if (o.repetitionPenaltySet) out.push_back(llms::WithRepetitionPenalty(o.RepetitionPenalty));
  // Added even when empty, so the result has at least one element.
  out.push_back(llms::WithStreamingFunc(o.StreamingFunc));
  return out;
}

}  // namespace quillmesh::chains
