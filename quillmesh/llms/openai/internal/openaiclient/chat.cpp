/*
 * Builds the JSON body of a chat-completions call and ties the records of its answers and streamed
 * events to their JSON keys. MarshalChatRequest copies a ChatRequest into a ChatRequestBody,
 * passes every message through MessageBody to settle the form of its content, and encodes the
 * result. The body types can hold what the plain request can't, such as a temperature that is
 * absent rather than zero. No state is kept between calls.
 */
#include "quillmesh/llms/openai/internal/openaiclient/chat.h"

#include "framework/core/lang/json.h"

namespace quillmesh::llms::openai::internal::openaiclient {

// The written forms: every conditional key is an optional member, so the
// record writer leaves it out when absent.
struct ChatMessageBody {
  std::string Role;
  lang::Value Content;  // a text, or the list of part forms
  std::string Name;
  std::vector<openaiclient::ToolCall> ToolCalls;
  std::optional<openaiclient::FunctionCall> FunctionCall;
  std::string ToolCallID;
  std::string ReasoningContent;
};
// Content has no omitempty, so its key is written even for a message that carries only tool calls,
// where it holds an empty string.
DESCRIBE_RECORD(ChatMessageBody, NO_BASES, (Role, R"(json:"role")"), (Content, R"(json:"content")"),
                (Name, R"(json:"name,omitempty")"), (ToolCalls, R"(json:"tool_calls,omitempty")"),
                (FunctionCall, R"(json:"function_call,omitempty")"), (ToolCallID, R"(json:"tool_call_id,omitempty")"),
                (ReasoningContent, R"(json:"reasoning_content,omitempty")"));

// Mirrors ChatRequest without its two callbacks. A new request setting needs a member here, an
// entry in the description below and a copy in MarshalChatRequest; without the copy the caller's
// value is lost with no error.
struct ChatRequestBody {
  std::string Model;
  std::vector<ChatMessageBody> Messages;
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
  lang::Value ToolChoice;
  std::optional<openaiclient::StreamOptions> StreamOptions;
  std::string ReasoningEffort;
  std::vector<FunctionDefinition> Functions;
  std::string FunctionCallBehavior;
  std::map<std::string, lang::Value> Metadata;
  std::optional<openaiclient::WebSearchOptions> WebSearchOptions;
  std::optional<int> MaxTokens;
  std::optional<int> MaxCompletionTokens;
  // An optional that holds 0 is still written, so a temperature of 0 reaches the server, while a
  // TopP of 0 is left out as empty.
  std::optional<double> Temperature;
};
DESCRIBE_RECORD(ChatRequestBody, NO_BASES, (Model, R"(json:"model")"), (Messages, R"(json:"messages")"),
                (TopP, R"(json:"top_p,omitempty")"), (N, R"(json:"n,omitempty")"),
                (StopWords, R"(json:"stop,omitempty")"), (Stream, R"(json:"stream,omitempty")"),
                (FrequencyPenalty, R"(json:"frequency_penalty,omitempty")"),
                (PresencePenalty, R"(json:"presence_penalty,omitempty")"), (Seed, R"(json:"seed,omitempty")"),
                (ResponseFormat, R"(json:"response_format,omitempty")"), (LogProbs, R"(json:"logprobs,omitempty")"),
                (TopLogProbs, R"(json:"top_logprobs,omitempty")"), (Tools, R"(json:"tools,omitempty")"),
                (ToolChoice, R"(json:"tool_choice,omitempty")"),
                (StreamOptions, R"(json:"stream_options,omitempty")"),
                (ReasoningEffort, R"(json:"reasoning_effort,omitempty")"),
                (Functions, R"(json:"functions,omitempty")"),
                (FunctionCallBehavior, R"(json:"function_call,omitempty")"),
                (Metadata, R"(json:"metadata,omitempty")"),
                (WebSearchOptions, R"(json:"web_search_options,omitempty")"),
                (MaxTokens, R"(json:"max_tokens,omitempty")"),
                (MaxCompletionTokens, R"(json:"max_completion_tokens,omitempty")"),
                (Temperature, R"(json:"temperature,omitempty")"));

// Matching is case-sensitive: "o3-mini" is caught by the prefix "o3-" and "gpt-5-mini" by "gpt-5",
// while "o1" and "o3" are compared whole, so "o30" is not caught. An empty name gives false.
bool IsReasoningModel(std::string_view model) {
  return model.starts_with("o1-") || model == "o3" || model.starts_with("o3-") || model.starts_with("gpt-5") ||
         model == "o1";  // the API refuses a temperature for the bare "o1" too
}

namespace {

lang::Result<ChatMessageBody> MessageBody(const ChatMessage& m) {
  // With both forms filled, one would go unsent, so the message is refused. Both empty is accepted
  // and ends in the last branch as an empty string.
  if (!m.Content.empty() && !m.MultiContent.empty()) {
    return lang::Fail(lang::NewError("only one of Content / MultiContent allowed in message"));
  }
  // Values meet members by position, and {} holds the place of Content until a branch below fills
  // it. Several neighbours are strings, so reordering the struct can still compile and put text
  // under the wrong key.
  ChatMessageBody b{m.Role, {}, m.Name, m.ToolCalls, m.FunctionCall, m.ToolCallID, m.ReasoningContent};
  // A lone text part "hi" becomes the string "hi"; two text parts, or a single part of another
  // kind, take the list branch.
  if (m.MultiContent.size() == 1 && std::holds_alternative<llms::TextContent>(m.MultiContent[0])) {
    b.Content = lang::Value(std::get<llms::TextContent>(m.MultiContent[0]).Text);
  } else if (!m.MultiContent.empty()) {
    lang::List parts;
    parts.reserve(m.MultiContent.size());
    for (const llms::ContentPart& p : m.MultiContent) parts.push_back(llms::PartValue(p));
    b.Content = lang::Value(std::move(parts));
  } else {
    b.Content = lang::Value(m.Content);
  }
  return b;
}

}  // namespace

// Works on copies, so the caller's request stays unchanged. The first message that fails ends the
// call and no JSON is produced.
lang::Result<std::string> MarshalChatRequest(const ChatRequest& r) {
  ChatRequestBody b;
  b.Model = r.Model;
  b.Messages.reserve(r.Messages.size());
  for (const ChatMessage& m : r.Messages) {
    auto body = MessageBody(m);
    if (!body) return lang::Fail(body.error());
    b.Messages.push_back(std::move(*body));
  }
  b.TopP = r.TopP;
  b.N = r.N;
  b.StopWords = r.StopWords;
  b.Stream = r.Stream;
  b.FrequencyPenalty = r.FrequencyPenalty;
  b.PresencePenalty = r.PresencePenalty;
  b.Seed = r.Seed;
  b.ResponseFormat = r.ResponseFormat;
  b.LogProbs = r.LogProbs;
  b.TopLogProbs = r.TopLogProbs;
  b.Tools = r.Tools;
  b.ToolChoice = r.ToolChoice;
  b.StreamOptions = r.StreamOptions;
  b.ReasoningEffort = r.ReasoningEffort;
  b.Functions = r.Functions;
  b.FunctionCallBehavior = r.FunctionCallBehavior;
  b.Metadata = r.Metadata;
  b.WebSearchOptions = r.WebSearchOptions;
  // The completion limit wins: with MaxCompletionTokens 500 and MaxTokens 200, only
  // max_completion_tokens is written, as 500. Limits of zero or below leave both optionals empty
  // and both keys out.
  if (r.MaxCompletionTokens > 0) {
    b.MaxCompletionTokens = r.MaxCompletionTokens;
  } else if (r.MaxTokens > 0) {
    b.MaxTokens = r.MaxTokens;
  }
  // An empty model name counts as not reasoning here, so CreateChat fills in its default model
  // before it calls this function.
  if (!IsReasoningModel(r.Model)) b.Temperature = r.Temperature;
  return lang::json::Encode(b);
}

// Arguments is kept as text, not as a parsed object, which lets StreamCombiner join pieces that
// aren't valid JSON by themselves.
DESCRIBE_RECORD(ToolFunction, NO_BASES, (Name, R"(json:"name")"), (Arguments, R"(json:"arguments")"));

// A streamed argument piece may lack id and type. Encoded again for a callback, it has no id key
// but carries type as an empty string.
DESCRIBE_RECORD(ToolCall, NO_BASES, (ID, R"(json:"id,omitempty")"), (Type, R"(json:"type")"),
                (Function, R"(json:"function")"));

DESCRIBE_RECORD(FunctionCall, NO_BASES, (Name, R"(json:"name")"), (Arguments, R"(json:"arguments")"));

DESCRIBE_RECORD(FunctionDefinition, NO_BASES, (Name, R"(json:"name")"),
                (Description, R"(json:"description,omitempty")"), (Parameters, R"(json:"parameters")"),
                (Strict, R"(json:"strict,omitempty")"));

DESCRIBE_RECORD(Tool, NO_BASES, (Type, R"(json:"type")"), (Function, R"(json:"function")"));

DESCRIBE_RECORD(ResponseFormat, NO_BASES, (Type, R"(json:"type")"), (JSONSchema, R"(json:"json_schema,omitempty")"));

DESCRIBE_RECORD(StreamOptions, NO_BASES, (IncludeUsage, R"(json:"include_usage,omitempty")"));

// MultiContent isn't listed, so encoding a ChatMessage directly would lose its parts; outgoing
// messages go through ChatMessageBody instead.
DESCRIBE_RECORD(ChatMessage, NO_BASES, (Role, R"(json:"role")"), (Content, R"(json:"content")"),
                (Name, R"(json:"name,omitempty")"), (ToolCalls, R"(json:"tool_calls,omitempty")"),
                (FunctionCall, R"(json:"function_call,omitempty")"), (ToolCallID, R"(json:"tool_call_id,omitempty")"),
                (ReasoningContent, R"(json:"reasoning_content,omitempty")"));

DESCRIBE_RECORD(PromptTokensDetails, NO_BASES, (CachedTokens, R"(json:"cached_tokens")"),
                (AudioTokens, R"(json:"audio_tokens")"));

DESCRIBE_RECORD(CompletionTokensDetails, NO_BASES, (ReasoningTokens, R"(json:"reasoning_tokens")"),
                (AudioTokens, R"(json:"audio_tokens")"),
                (AcceptedPredictionTokens, R"(json:"accepted_prediction_tokens")"),
                (RejectedPredictionTokens, R"(json:"rejected_prediction_tokens")"));

DESCRIBE_RECORD(ChatUsage, NO_BASES, (PromptTokens, R"(json:"prompt_tokens")"),
                (CompletionTokens, R"(json:"completion_tokens")"), (TotalTokens, R"(json:"total_tokens")"),
                (PromptTokensDetails, R"(json:"prompt_tokens_details")"),
                (CompletionTokensDetails, R"(json:"completion_tokens_details")"));

DESCRIBE_RECORD(TopLogProbs, NO_BASES, (Token, R"(json:"token")"), (LogProb, R"(json:"logprob")"),
                (Bytes, R"(json:"bytes,omitempty")"));

DESCRIBE_RECORD(LogProb, NO_BASES, (Token, R"(json:"token")"), (LogProb, R"(json:"logprob")"),
                (Bytes, R"(json:"bytes,omitempty")"), (TopLogProbs, R"(json:"top_logprobs")"));

DESCRIBE_RECORD(LogProbs, NO_BASES, (Content, R"(json:"content")"));

DESCRIBE_RECORD(ChatCompletionChoice, NO_BASES, (Index, R"(json:"index")"), (Message, R"(json:"message")"),
                (FinishReason, R"(json:"finish_reason")"), (LogProbs, R"(json:"logprobs,omitempty")"));

// A streamed answer is returned in this record too, but StreamCombiner fills only choices and
// usage; the other members keep their defaults.
DESCRIBE_RECORD(ChatCompletionResponse, NO_BASES, (ID, R"(json:"id,omitempty")"),
                (Created, R"(json:"created,omitempty")"), (Choices, R"(json:"choices,omitempty")"),
                (Model, R"(json:"model,omitempty")"), (Object, R"(json:"object,omitempty")"),
                (Usage, R"(json:"usage")"), (SystemFingerprint, R"(json:"system_fingerprint,omitempty")"));

DESCRIBE_RECORD(StreamedDelta, NO_BASES, (Role, R"(json:"role,omitempty")"), (Content, R"(json:"content,omitempty")"),
                (FunctionCall, R"(json:"function_call,omitempty")"), (ToolCalls, R"(json:"tool_calls,omitempty")"),
                (ReasoningContent, R"(json:"reasoning_content,omitempty")"));

DESCRIBE_RECORD(StreamedChoice, NO_BASES, (Index, R"(json:"index")"), (Delta, R"(json:"delta")"),
                (FinishReason, R"(json:"finish_reason")"));

// Usage is optional here, so StreamCombiner can tell an event without usage from one that reports
// zeros, and keeps counts received earlier.
DESCRIBE_RECORD(StreamedChatResponsePayload, NO_BASES, (ID, R"(json:"id,omitempty")"),
                (Created, R"(json:"created,omitempty")"), (Model, R"(json:"model,omitempty")"),
                (Object, R"(json:"object,omitempty")"), (Choices, R"(json:"choices,omitempty")"),
                (SystemFingerprint, R"(json:"system_fingerprint")"), (Usage, R"(json:"usage,omitempty")"));

}  // namespace quillmesh::llms::openai::internal::openaiclient
