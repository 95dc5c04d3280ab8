/*
 * Builds the settings of a model call from small closures, and describes the settings structs
 * field by field with their JSON tags. The With functions capture a value and return a closure
 * that writes it into one field; nothing is set until ApplyCallOptions runs the closures over a
 * default CallOptions. Values are stored as given, with no range check here. Reasoning settings go
 * another way, wrapped as an opaque value for the Metadata map.
 */
#include "quillmesh/llms/options.h"

namespace quillmesh::llms {

CallOptions ApplyCallOptions(const std::vector<CallOption>& options) {
  CallOptions o;
  for (const CallOption& opt : options) {
    // An empty std::function would throw when called, so an empty entry is skipped and changes
    // nothing. With WithMaxTokens(500) followed by WithMaxTokens(200), MaxTokens ends at 200 and
    // untouched numbers stay 0.
    if (opt) opt(o);
  }
  return o;
}

CallOption WithModel(std::string model) {
  // The capture is copied out, not moved, so the same option can be applied to many calls and give
  // the same model each time.
  return [model = std::move(model)](CallOptions& o) { o.Model = model; };
}
CallOption WithMaxTokens(int max_tokens) {
  return [max_tokens](CallOptions& o) { o.MaxTokens = max_tokens; };
}
CallOption WithTemperature(double temperature) {
  // A temperature of 0 leaves the field equal to its default, so the result does not show whether
  // this option was given.
  return [temperature](CallOptions& o) { o.Temperature = temperature; };
}
CallOption WithStopWords(std::vector<std::string> stop_words) {
  // Replaces the whole list; stop words from an earlier option are not merged in.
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
  // The config moves into a const shared object, so it cannot be altered through the value.
  // NativeMetadataAs<ThinkingConfig> gets it back by comparing type addresses, not the name passed
  // here.
  return NativeMetadata(std::make_shared<const ThinkingConfig>(std::move(config)), "*llms.ThinkingConfig");
}

DESCRIBE_RECORD(FunctionDefinition, NO_BASES, (Name, R"(json:"name")"), (Description, R"(json:"description")"),
                (Parameters, R"(json:"parameters,omitempty")"), (Strict, R"(json:"strict,omitempty")"));

DESCRIBE_RECORD(Tool, NO_BASES, (Type, R"(json:"type")"), (Function, R"(json:"function,omitempty")"));

DESCRIBE_RECORD(ApproximateLocation, NO_BASES, (Country, R"(json:"country,omitempty")"),
                (City, R"(json:"city,omitempty")"), (Region, R"(json:"region,omitempty")"));

DESCRIBE_RECORD(UserLocation, NO_BASES, (Type, R"(json:"type")"),
                (Approximate, R"(json:"approximate,omitempty")"));

DESCRIBE_RECORD(WebSearchOptions, NO_BASES, (SearchContextSize, R"(json:"search_context_size,omitempty")"),
                (UserLocation, R"(json:"user_location,omitempty")"));

DESCRIBE_RECORD(ThinkingConfig, NO_BASES, (Mode, R"(json:"mode,omitempty")"),
                (BudgetTokens, R"(json:"budget_tokens,omitempty")"),
                (ReturnThinking, R"(json:"return_thinking,omitempty")"),
                (StreamThinking, R"(json:"stream_thinking,omitempty")"),
                (InterleaveThinking, R"(json:"interleave_thinking,omitempty")"));

// The two streaming callbacks are left out on purpose, as they have no JSON form. A field added to
// the struct needs its own entry here, and the tag may differ from the field name, as with
// JSONMode and "json".
DESCRIBE_RECORD(CallOptions, NO_BASES, (Model, R"(json:"model")"), (CandidateCount, R"(json:"candidate_count")"),
                (MaxTokens, R"(json:"max_tokens")"), (Temperature, R"(json:"temperature")"),
                (StopWords, R"(json:"stop_words")"), (TopK, R"(json:"top_k")"), (TopP, R"(json:"top_p")"),
                (Seed, R"(json:"seed")"), (MinLength, R"(json:"min_length")"),
                (MaxLength, R"(json:"max_length")"), (N, R"(json:"n")"),
                (RepetitionPenalty, R"(json:"repetition_penalty")"),
                (FrequencyPenalty, R"(json:"frequency_penalty")"),
                (PresencePenalty, R"(json:"presence_penalty")"), (JSONMode, R"(json:"json")"),
                (Tools, R"(json:"tools,omitempty")"), (ToolChoice, R"(json:"tool_choice")"),
                (Functions, R"(json:"functions,omitempty")"),
                (FunctionCallBehavior, R"(json:"function_call,omitempty")"),
                (Metadata, R"(json:"metadata,omitempty")"),
                (ResponseMIMEType, R"(json:"response_mime_type,omitempty")"),
                (WebSearchOptions, R"(json:"web_search_options,omitempty")"));

}  // namespace quillmesh::llms
