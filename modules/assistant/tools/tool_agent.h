// File: tool_agent.h
// The tool step of a reply: CallLLMTools gathers the assistant's built-in
// tools and the tools of the MCP servers chosen for the reply, lets the
// toolkit's conversational ReAct agent use them (the conversation history
// as its memory) and reports every tool call to the client as a "tools"
// chunk while it happens. The agent's final answer becomes the
// "tools_output" of the answer prompt; the callers decide when to run it.
//
//   ToolAgentAnswer got = CallLLMTools(replyCtx, userMsg, replyMsg, rag, sender);
//   if (got.Err) LOG_ERROR(...);          // got.Text may still hold the reports
//   if (!got.Text.empty()) rag.InputValues["tools_output"] = lang::Value(got.Text);
//
// Runs on the reply's thread. The MCP clients it opens (stdio children
// included) are closed before it returns, on every way out.
#pragma once

#include <string>
#include <string_view>

#include "core/chat.h"
#include "framework/core/lang/context.h"
#include "framework/core/lang/error.h"
#include "modules/assistant/common/rag_context.h"

namespace modules::assistant::tools {

namespace lang = framework::core::lang;

// The agent's answer text and its failure; both may be set (the reports
// made so far come back with a failure).
struct ToolAgentAnswer {
  std::string Text;
  lang::error Err;
};

// The user agent of the built-in tools that take one.
inline constexpr std::string_view kToolsUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36";
// The observation the model gets after an answer the agent cannot parse.
extern const std::string_view kToolOutputFormatReminder;
// The order of the tools entry in the reply's details.
inline constexpr int kToolsDetailsOrder = 15;

// See the file comment. Results: no tool could be gathered gives an empty
// answer; the agent's answer on success; otherwise the tool-call reports so
// far with "error on executor: %w" or "error running chains: %w". Throws
// lang::Panic "invalid assistant config, skip" without an assistant, when
// the model client cannot be built, and when a "tools" chunk cannot be sent
// (the details entry is then left out).
ToolAgentAnswer CallLLMTools(const lang::Context& ctx, const core::ChatMessage& reqMsg, core::ChatMessage& replyMsg,
                             common::RAGContext& rag, core::MessageSender& sender);

// Whether a reply may use tools: the request allows them and the assistant
// has MCP servers enabled with at least one named for the reply, or its
// built-in tools enabled.
bool LLMToolsEnabled(const core::Assistant& assistant, const common::RAGContext& rag);

// Whether a tool answer is long enough to stand in for the document search:
// longer (in bytes) than the assistant's deep-think
// tools_promised_result_size when that is above zero.
bool ToolsOutputCoversSearch(const core::Assistant& assistant, std::string_view answer);

// The agent's prompt suffix: the current-time sentence, a blank line and the
// history, input and scratch-pad placeholders.
std::string conversationalToolPromptSuffixWithCurrentTime();

}  // namespace modules::assistant::tools
