// File: final_answer.h
// The last step of every plain and deep-think reply: fills the answer
// prompt from the reply's input values (query, history, references, tool
// output, attached files), asks the assistant's answering model and streams
// its reasoning ("think") and answer ("response") to the sender as they
// arrive, on one sequence counter; the answer becomes the reply's message
// and the reasoning a details entry of order 50.
//
//   lang::error err = GenerateFinalResponse(replyCtx, userMsg, replyMsg, rag, rag.InputValues, sender);
//
// Runs on the reply's thread. Throws lang::Panic when no answering model
// resolves, the provider cannot be loaded or the prompt does not render;
// the reply record is filled on every way out.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/chat.h"
#include "framework/core/lang/context.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/value.h"
#include "modules/assistant/common/rag_context.h"

namespace modules::assistant::llmchain {

namespace lang = framework::core::lang;

// The answer template used when the answering model has none of its own.
extern const std::string_view kDefaultAnswerTemplate;

// Byte limits of the context sections.
inline constexpr size_t kReferencesSectionLimit = 8192;
inline constexpr size_t kAttachmentTextLimit = 4096;
inline constexpr size_t kAttachmentsSectionLimit = 16384;
inline constexpr size_t kAttachmentsShown = 12;

// Adds "context" to `inputValues` when it is missing (see GenerateFinalResponse).
void BuildAnswerContext(std::map<std::string, lang::Value>& inputValues);

// "\nAttachments:\n" and one block per attachment of the first twelve of a
// list of core::Attachment records; empty for anything else.
std::string FormatAttachmentsSection(const lang::Value& value);

// See the file comment. The model's error (a send failure or the reply
// context's end included) is logged and returned with the reply holding
// what streamed so far.
lang::error GenerateFinalResponse(const lang::Context& replyCtx, const core::ChatMessage& reqMsg,
                                  core::ChatMessage& replyMsg, const common::RAGContext& rag,
                                  std::map<std::string, lang::Value>& inputValues, core::MessageSender& sender);

}  // namespace modules::assistant::llmchain
