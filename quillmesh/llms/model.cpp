/*
 * Sends a single prompt as one human message and reduces the response to its first choice's text,
 * and describes the fields of the response records.
 */
#include "quillmesh/llms/model.h"

namespace quillmesh::llms {

const lang::error& ErrEmptyResponseFromModel() {
  // Built once on the first call, so the returned reference stays valid afterwards.
  static const lang::error err = lang::NewError("empty response from model");
  return err;
}

lang::Result<std::string> GenerateFromSinglePrompt(const lang::Context& ctx, Model& model, std::string_view prompt,
                                                   const std::vector<CallOption>& options) {
  auto resp = model.GenerateContent(ctx, {TextParts(ChatMessageTypeHuman, {prompt})}, options);
  if (!resp) return lang::Fail(resp.error());
  if (resp->Choices.empty()) return lang::Fail(ErrEmptyResponseFromModel());
  // Moving is fine because the response is local and is dropped here.
  return std::move(resp->Choices[0].Content);
}

DESCRIBE_RECORD(ContentChoice, NO_BASES, (Content, ""), (StopReason, ""), (GenerationInfo, ""),
                (FuncCall, ""), (ToolCalls, ""), (ReasoningContent, ""));

DESCRIBE_RECORD(ContentResponse, NO_BASES, (Choices, ""));

}  // namespace quillmesh::llms
