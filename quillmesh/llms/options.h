// File: options.h
// The settings of one model call (CallOptions) and the option functions that
// set them, the tools offered to a model, web-search and reasoning settings.
//
//   auto r = model.GenerateContent(ctx, messages,
//                                  {llms::WithMaxTokens(500), llms::WithTemperature(0.2)});
//
// A model applies the options in the order given to a fresh CallOptions, so a
// later option overrides an earlier one. One option list may serve many calls
// at once, provided the callbacks it carries may run on the callers' threads.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/context.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/lang/value.h"

namespace quillmesh::llms {

namespace lang = framework::core::lang;

// A function the model may call. Parameters is any JSON value (normally a
// JSON Schema object); null leaves it out.
struct FunctionDefinition {
  std::string Name;
  std::string Description;
  lang::Value Parameters;
  bool Strict = false;
};
DECLARE_RECORD(FunctionDefinition);

// A tool offered to the model; "function" is the only type the clients accept.
struct Tool {
  std::string Type;
  std::optional<FunctionDefinition> Function;
};
DECLARE_RECORD(Tool);

struct ApproximateLocation {
  std::string Country;
  std::string City;
  std::string Region;
};
DECLARE_RECORD(ApproximateLocation);

struct UserLocation {
  std::string Type;
  std::optional<ApproximateLocation> Approximate;
};
DECLARE_RECORD(UserLocation);

struct WebSearchOptions {
  std::string SearchContextSize;
  std::optional<llms::UserLocation> UserLocation;
};
DECLARE_RECORD(WebSearchOptions);

// Reasoning settings, carried in the call options' metadata under
// "thinking_config" (see NativeMetadata).
using ThinkingMode = std::string;
inline constexpr std::string_view ThinkingModeNone = "none";
struct ThinkingConfig {
  ThinkingMode Mode;
  int BudgetTokens = 0;
  bool ReturnThinking = false;
  bool StreamThinking = false;
  bool InterleaveThinking = false;
};
DECLARE_RECORD(ThinkingConfig);

using FunctionCallBehavior = std::string;
inline constexpr std::string_view FunctionCallBehaviorNone = "none";
inline constexpr std::string_view FunctionCallBehaviorAuto = "auto";

// Receives each piece of a streamed answer on the calling thread; an error
// ends the call.
using StreamingFunc = std::function<lang::error(const lang::Context& ctx, std::string_view chunk)>;
// Receives each streamed reasoning piece with the content piece of the same event.
using StreamingReasoningFunc =
    std::function<lang::error(const lang::Context& ctx, std::string_view reasoning, std::string_view chunk)>;

// The settings of one call. The callbacks are never written to JSON.
struct CallOptions {
  std::string Model;
  int CandidateCount = 0;
  int MaxTokens = 0;
  double Temperature = 0;
  std::vector<std::string> StopWords;
  llms::StreamingFunc StreamingFunc;
  llms::StreamingReasoningFunc StreamingReasoningFunc;
  int TopK = 0;
  double TopP = 0;
  int Seed = 0;
  int MinLength = 0;
  int MaxLength = 0;
  int N = 0;
  double RepetitionPenalty = 0;
  double FrequencyPenalty = 0;
  double PresencePenalty = 0;
  bool JSONMode = false;
  std::vector<Tool> Tools;
  lang::Value ToolChoice;
  std::vector<FunctionDefinition> Functions;
  llms::FunctionCallBehavior FunctionCallBehavior;
  std::map<std::string, lang::Value> Metadata;
  std::string ResponseMIMEType;
  std::optional<llms::WebSearchOptions> WebSearchOptions;
};
DECLARE_RECORD(CallOptions);

// Changes one field of a CallOptions.
using CallOption = std::function<void(CallOptions&)>;

// A fresh CallOptions with `options` applied in order.
CallOptions ApplyCallOptions(const std::vector<CallOption>& options);

CallOption WithModel(std::string model);
CallOption WithMaxTokens(int max_tokens);
CallOption WithTemperature(double temperature);
CallOption WithStopWords(std::vector<std::string> stop_words);
CallOption WithStreamingFunc(llms::StreamingFunc fn);
CallOption WithStreamingReasoningFunc(llms::StreamingReasoningFunc fn);
CallOption WithTopK(int top_k);
CallOption WithTopP(double top_p);
CallOption WithSeed(int seed);
CallOption WithMinLength(int min_length);
CallOption WithMaxLength(int max_length);
CallOption WithRepetitionPenalty(double penalty);

// --- native objects in Metadata ------------------------------------------------
// Metadata values are Values; native objects (a context cache, a ThinkingConfig)
// ride in them as opaque values that JSON never writes. `go_type` names the
// object for %T; one NativeType exists per C++ type.
template <class T>
const lang::NativeType& NativeTypeOf(std::string_view go_type) {
  static const lang::NativeType type{go_type, nullptr};
  return type;
}
template <class T>
lang::Value NativeMetadata(std::shared_ptr<const T> object, std::string_view go_type) {
  return lang::Value::NativeOf(std::move(object), &NativeTypeOf<T>(go_type));
}
// The object when `v` was made by NativeMetadata<T>, else null.
template <class T>
const T* NativeMetadataAs(const lang::Value& v) {
  if (!v.IsNative() || v.native_type() != &NativeTypeOf<T>({})) return nullptr;
  return static_cast<const T*>(v.native_object());
}
// A ThinkingConfig for the metadata key "thinking_config".
lang::Value ThinkingConfigValue(ThinkingConfig config);

}  // namespace quillmesh::llms
