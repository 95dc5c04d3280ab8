// File: model.h
// The Model interface every model client implements, the response of a call
// with its choices, and the single-prompt helper.
//
//   auto text = llms::GenerateFromSinglePrompt(ctx, model, "Say hi", {llms::WithMaxTokens(20)});
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/context.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/lang/value.h"
#include "quillmesh/llms/content.h"
#include "quillmesh/llms/options.h"

namespace quillmesh::llms {

// One answer of the model.
struct ContentChoice {
  std::string Content;
  // Why the model stopped, as the server said ("stop", "function_call", ...).
  std::string StopReason;
  // Token counts and other details set by the client.
  std::map<std::string, lang::Value> GenerationInfo;
  std::optional<llms::FunctionCall> FuncCall;
  std::vector<ToolCall> ToolCalls;
  std::string ReasoningContent;
};
DECLARE_RECORD(ContentChoice);

struct ContentResponse {
  std::vector<ContentChoice> Choices;
};
DECLARE_RECORD(ContentResponse);

// A model client. Implementations serve concurrent calls.
class Model {
 public:
  virtual ~Model() = default;
  // The answer text of one human prompt (GenerateFromSinglePrompt over itself).
  virtual lang::Result<std::string> Call(const lang::Context& ctx, std::string_view prompt,
                                         const std::vector<CallOption>& options) = 0;
  virtual lang::Result<ContentResponse> GenerateContent(const lang::Context& ctx,
                                                        const std::vector<MessageContent>& messages,
                                                        const std::vector<CallOption>& options) = 0;
};

// "empty response from model".
const lang::error& ErrEmptyResponseFromModel();

// Sends one human message holding `prompt` and returns the first choice's
// content; a model error is returned unchanged, no choices give
// "empty response from model".
lang::Result<std::string> GenerateFromSinglePrompt(const lang::Context& ctx, Model& model, std::string_view prompt,
                                                   const std::vector<CallOption>& options);

}  // namespace quillmesh::llms
