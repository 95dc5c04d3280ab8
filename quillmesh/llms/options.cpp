#include "quillmesh/llms/options.h"

namespace quillmesh::llms {

CallOptions ApplyCallOptions(const std::vector<CallOption>& options) {
  CallOptions o;
  for (const CallOption& opt : options) {
    if (opt) opt(o);
  }
  return o;
}

CallOption WithModel(std::string model) {
  return [model = std::move(model)](CallOptions& o) { o.Model = model; };
}
CallOption WithMaxTokens(int max_tokens) {
  return [max_tokens](CallOptions& o) { o.MaxTokens = max_tokens; };
}
CallOption WithTemperature(double temperature) {
  return [temperature](CallOptions& o) { o.Temperature = temperature; };
}
CallOption WithStopWords(std::vector<std::string> stop_words) {
  return [stop_words = std::move(stop_words)](CallOptions& o) { o.StopWords = stop_words; };
}
CallOption WithStreamingFunc(llms::StreamingFunc fn) {
  return [fn = std::move(fn)](CallOptions& o) { o.StreamingFunc = fn; };
}
CallOption WithStreamingReasoningFunc(llms::StreamingReasoningFunc fn) {
  return [fn = std::move(fn)](CallOptions& o) { o.StreamingReasoningFunc = fn; };
}
CallOption WithTopK(int top_k) {
  return [top_k](CallOptions& o) { o.TopK = top_k; };
}
CallOption WithTopP(double top_p) {
  return [top_p](CallOptions& o) { o.TopP = top_p; };
}
CallOption WithSeed(int seed) {
  return [seed](CallOptions& o) { o.Seed = seed; };
}
CallOption WithMinLength(int min_length) {
  return [min_length](CallOptions& o) { o.MinLength = min_length; };
}
CallOption WithMaxLength(int max_length) {
  return [max_length](CallOptions& o) { o.MaxLength = max_length; };
}
CallOption WithRepetitionPenalty(double penalty) {
  return [penalty](CallOptions& o) { o.RepetitionPenalty = penalty; };
}

lang::Value ThinkingConfigValue(ThinkingConfig config) {
  return NativeMetadata(std::make_shared<const ThinkingConfig>(std::move(config)), "*llms.ThinkingConfig");
}

}  // namespace quillmesh::llms
