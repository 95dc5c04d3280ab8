// File: chat.h
// The wire records of an OpenAI-compatible chat-completions call: the request
// with its messages and tools, the answer, and the streamed events.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/lang/value.h"
#include "quillmesh/llms/content.h"
#include "quillmesh/llms/options.h"

namespace quillmesh::llms::openai::internal::openaiclient {

namespace lang = framework::core::lang;

struct ToolFunction {
  std::string Name;
  std::string Arguments;
};
DECLARE_RECORD(ToolFunction);

struct ToolCall {
  std::string ID;
  std::string Type;  // "function"
  ToolFunction Function;
};
DECLARE_RECORD(ToolCall);

struct FunctionCall {
  std::string Name;
  std::string Arguments;
};
DECLARE_RECORD(FunctionCall);

struct FunctionDefinition {
  std::string Name;
  std::string Description;
  lang::Value Parameters;  // null when absent, still written
  bool Strict = false;
};
DECLARE_RECORD(FunctionDefinition);

struct Tool {
  std::string Type;
  FunctionDefinition Function;
};
DECLARE_RECORD(Tool);

struct ResponseFormat {
  std::string Type;
  lang::Value JSONSchema;  // never set here
};
DECLARE_RECORD(ResponseFormat);

struct StreamOptions {
  bool IncludeUsage = false;
};
DECLARE_RECORD(StreamOptions);

// Field for field the toolkit's web-search settings, with the same keys.
using WebSearchOptions = llms::WebSearchOptions;

// One message of a chat call. Content and MultiContent both go under
// "content" (only one may be set); a lone text part is sent as a string.
struct ChatMessage {
  std::string Role;
  std::string Content;
  std::vector<llms::ContentPart> MultiContent;
  std::string Name;
  std::vector<openaiclient::ToolCall> ToolCalls;
  std::optional<openaiclient::FunctionCall> FunctionCall;
  std::string ToolCallID;
  std::string ReasoningContent;
};
// The reading form (MultiContent is never read: a list under "content" is a
// decoding error).
DECLARE_RECORD(ChatMessage);

// The body of a chat call; written in the order of its members.
struct ChatRequest {
  std::string Model;
  std::vector<ChatMessage> Messages;
  double TopP = 0;
  int N = 0;
  std::vector<std::string> StopWords;
  bool Stream = false;
  double FrequencyPenalty = 0;
  double PresencePenalty = 0;
  int Seed = 0;
  std::optional<openaiclient::ResponseFormat> ResponseFormat;
  bool LogProbs = false;
  int TopLogProbs = 0;
  std::vector<Tool> Tools;
  lang::Value ToolChoice;  // null: absent
  std::optional<openaiclient::StreamOptions> StreamOptions;
  std::string ReasoningEffort;
  llms::StreamingFunc StreamingFunc;  // never written
  llms::StreamingReasoningFunc StreamingReasoningFunc;
  std::vector<FunctionDefinition> Functions;
  std::string FunctionCallBehavior;
  std::map<std::string, lang::Value> Metadata;
  std::optional<openaiclient::WebSearchOptions> WebSearchOptions;
  int MaxTokens = 0;
  int MaxCompletionTokens = 0;
  double Temperature = 0;
};

// Whether the model refuses a temperature (reasoning models).
bool IsReasoningModel(std::string_view model);

// The JSON body: "temperature" left out for reasoning models, at most one
// token limit, the message rules above. Metadata is written as given.
lang::Result<std::string> MarshalChatRequest(const ChatRequest& req);

struct PromptTokensDetails {
  int CachedTokens = 0;
  int AudioTokens = 0;
};
DECLARE_RECORD(PromptTokensDetails);
struct CompletionTokensDetails {
  int ReasoningTokens = 0;
  int AudioTokens = 0;
  int AcceptedPredictionTokens = 0;
  int RejectedPredictionTokens = 0;
};
DECLARE_RECORD(CompletionTokensDetails);
struct ChatUsage {
  int PromptTokens = 0;
  int CompletionTokens = 0;
  int TotalTokens = 0;
  openaiclient::PromptTokensDetails PromptTokensDetails;
  openaiclient::CompletionTokensDetails CompletionTokensDetails;
};
DECLARE_RECORD(ChatUsage);
using Usage = ChatUsage;

struct TopLogProbs {
  std::string Token;
  double LogProb = 0;
  std::vector<uint8_t> Bytes;
};
DECLARE_RECORD(TopLogProbs);
struct LogProb {
  std::string Token;
  double LogProb = 0;
  std::vector<uint8_t> Bytes;
  std::vector<openaiclient::TopLogProbs> TopLogProbs;
};
DECLARE_RECORD(LogProb);
struct LogProbs {
  std::vector<LogProb> Content;
};
DECLARE_RECORD(LogProbs);

struct ChatCompletionChoice {
  int Index = 0;
  ChatMessage Message;
  std::string FinishReason;  // null reads as empty
  std::optional<openaiclient::LogProbs> LogProbs;
};
DECLARE_RECORD(ChatCompletionChoice);

struct ChatCompletionResponse {
  std::string ID;
  int64_t Created = 0;
  std::vector<ChatCompletionChoice> Choices;
  std::string Model;
  std::string Object;
  ChatUsage Usage;
  std::string SystemFingerprint;
};
DECLARE_RECORD(ChatCompletionResponse);

struct StreamedDelta {
  std::string Role;
  std::string Content;
  std::optional<openaiclient::FunctionCall> FunctionCall;
  std::vector<openaiclient::ToolCall> ToolCalls;
  std::string ReasoningContent;
};
DECLARE_RECORD(StreamedDelta);
struct StreamedChoice {
  int Index = 0;
  StreamedDelta Delta;
  std::string FinishReason;
};
DECLARE_RECORD(StreamedChoice);

// One streamed event; Error carries a read failure to the combiner and is never read from JSON.
struct StreamedChatResponsePayload {
  std::string ID;
  double Created = 0;
  std::string Model;
  std::string Object;
  std::vector<StreamedChoice> Choices;
  std::string SystemFingerprint;
  std::optional<openaiclient::Usage> Usage;
  lang::error Error;
};
DECLARE_RECORD(StreamedChatResponsePayload);

}  // namespace quillmesh::llms::openai::internal::openaiclient
