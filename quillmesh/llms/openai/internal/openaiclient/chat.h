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
DESCRIBE_RECORD(ToolFunction, NO_BASES, (Name, R"(json:"name")"), (Arguments, R"(json:"arguments")"));

struct ToolCall {
  std::string ID;
  std::string Type;  // "function"
  ToolFunction Function;
};
DESCRIBE_RECORD(ToolCall, NO_BASES, (ID, R"(json:"id,omitempty")"), (Type, R"(json:"type")"),
                (Function, R"(json:"function")"));

struct FunctionCall {
  std::string Name;
  std::string Arguments;
};
DESCRIBE_RECORD(FunctionCall, NO_BASES, (Name, R"(json:"name")"), (Arguments, R"(json:"arguments")"));

struct FunctionDefinition {
  std::string Name;
  std::string Description;
  lang::Value Parameters;  // null when absent, still written
  bool Strict = false;
};
DESCRIBE_RECORD(FunctionDefinition, NO_BASES, (Name, R"(json:"name")"),
                (Description, R"(json:"description,omitempty")"), (Parameters, R"(json:"parameters")"),
                (Strict, R"(json:"strict,omitempty")"));

struct Tool {
  std::string Type;
  FunctionDefinition Function;
};
DESCRIBE_RECORD(Tool, NO_BASES, (Type, R"(json:"type")"), (Function, R"(json:"function")"));

struct ResponseFormat {
  std::string Type;
  lang::Value JSONSchema;  // never set here
};
DESCRIBE_RECORD(ResponseFormat, NO_BASES, (Type, R"(json:"type")"), (JSONSchema, R"(json:"json_schema,omitempty")"));

struct StreamOptions {
  bool IncludeUsage = false;
};
DESCRIBE_RECORD(StreamOptions, NO_BASES, (IncludeUsage, R"(json:"include_usage,omitempty")"));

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
DESCRIBE_RECORD(ChatMessage, NO_BASES, (Role, R"(json:"role")"), (Content, R"(json:"content")"),
                (Name, R"(json:"name,omitempty")"), (ToolCalls, R"(json:"tool_calls,omitempty")"),
                (FunctionCall, R"(json:"function_call,omitempty")"), (ToolCallID, R"(json:"tool_call_id,omitempty")"),
                (ReasoningContent, R"(json:"reasoning_content,omitempty")"));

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
DESCRIBE_RECORD(PromptTokensDetails, NO_BASES, (CachedTokens, R"(json:"cached_tokens")"),
                (AudioTokens, R"(json:"audio_tokens")"));
struct CompletionTokensDetails {
  int ReasoningTokens = 0;
  int AudioTokens = 0;
  int AcceptedPredictionTokens = 0;
  int RejectedPredictionTokens = 0;
};
DESCRIBE_RECORD(CompletionTokensDetails, NO_BASES, (ReasoningTokens, R"(json:"reasoning_tokens")"),
                (AudioTokens, R"(json:"audio_tokens")"),
                (AcceptedPredictionTokens, R"(json:"accepted_prediction_tokens")"),
                (RejectedPredictionTokens, R"(json:"rejected_prediction_tokens")"));
struct ChatUsage {
  int PromptTokens = 0;
  int CompletionTokens = 0;
  int TotalTokens = 0;
  openaiclient::PromptTokensDetails PromptTokensDetails;
  openaiclient::CompletionTokensDetails CompletionTokensDetails;
};
DESCRIBE_RECORD(ChatUsage, NO_BASES, (PromptTokens, R"(json:"prompt_tokens")"),
                (CompletionTokens, R"(json:"completion_tokens")"), (TotalTokens, R"(json:"total_tokens")"),
                (PromptTokensDetails, R"(json:"prompt_tokens_details")"),
                (CompletionTokensDetails, R"(json:"completion_tokens_details")"));
using Usage = ChatUsage;

struct TopLogProbs {
  std::string Token;
  double LogProb = 0;
  std::vector<uint8_t> Bytes;
};
DESCRIBE_RECORD(TopLogProbs, NO_BASES, (Token, R"(json:"token")"), (LogProb, R"(json:"logprob")"),
                (Bytes, R"(json:"bytes,omitempty")"));
struct LogProb {
  std::string Token;
  double LogProb = 0;
  std::vector<uint8_t> Bytes;
  std::vector<openaiclient::TopLogProbs> TopLogProbs;
};
DESCRIBE_RECORD(LogProb, NO_BASES, (Token, R"(json:"token")"), (LogProb, R"(json:"logprob")"),
                (Bytes, R"(json:"bytes,omitempty")"), (TopLogProbs, R"(json:"top_logprobs")"));
struct LogProbs {
  std::vector<LogProb> Content;
};
DESCRIBE_RECORD(LogProbs, NO_BASES, (Content, R"(json:"content")"));

struct ChatCompletionChoice {
  int Index = 0;
  ChatMessage Message;
  std::string FinishReason;  // null reads as empty
  std::optional<openaiclient::LogProbs> LogProbs;
};
DESCRIBE_RECORD(ChatCompletionChoice, NO_BASES, (Index, R"(json:"index")"), (Message, R"(json:"message")"),
                (FinishReason, R"(json:"finish_reason")"), (LogProbs, R"(json:"logprobs,omitempty")"));

struct ChatCompletionResponse {
  std::string ID;
  int64_t Created = 0;
  std::vector<ChatCompletionChoice> Choices;
  std::string Model;
  std::string Object;
  ChatUsage Usage;
  std::string SystemFingerprint;
};
DESCRIBE_RECORD(ChatCompletionResponse, NO_BASES, (ID, R"(json:"id,omitempty")"),
                (Created, R"(json:"created,omitempty")"), (Choices, R"(json:"choices,omitempty")"),
                (Model, R"(json:"model,omitempty")"), (Object, R"(json:"object,omitempty")"),
                (Usage, R"(json:"usage")"), (SystemFingerprint, R"(json:"system_fingerprint,omitempty")"));

struct StreamedDelta {
  std::string Role;
  std::string Content;
  std::optional<openaiclient::FunctionCall> FunctionCall;
  std::vector<openaiclient::ToolCall> ToolCalls;
  std::string ReasoningContent;
};
DESCRIBE_RECORD(StreamedDelta, NO_BASES, (Role, R"(json:"role,omitempty")"), (Content, R"(json:"content,omitempty")"),
                (FunctionCall, R"(json:"function_call,omitempty")"), (ToolCalls, R"(json:"tool_calls,omitempty")"),
                (ReasoningContent, R"(json:"reasoning_content,omitempty")"));
struct StreamedChoice {
  int Index = 0;
  StreamedDelta Delta;
  std::string FinishReason;
};
DESCRIBE_RECORD(StreamedChoice, NO_BASES, (Index, R"(json:"index")"), (Delta, R"(json:"delta")"),
                (FinishReason, R"(json:"finish_reason")"));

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
DESCRIBE_RECORD(StreamedChatResponsePayload, NO_BASES, (ID, R"(json:"id,omitempty")"),
                (Created, R"(json:"created,omitempty")"), (Model, R"(json:"model,omitempty")"),
                (Object, R"(json:"object,omitempty")"), (Choices, R"(json:"choices,omitempty")"),
                (SystemFingerprint, R"(json:"system_fingerprint")"), (Usage, R"(json:"usage,omitempty")"));

}  // namespace quillmesh::llms::openai::internal::openaiclient
