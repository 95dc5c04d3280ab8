// File: flow.h
// The choice of a reply's flow inside ProcessMessageAsync's frame, and the
// plain flow itself (tool step, document search, final answer). A
// "deep_think" assistant asked with deep thinking on and every
// "deep_research" assistant take their own flows; everything else takes the
// plain flow.
//
// The deep flows live in packages built on this one and plug in here when
// they register; the deep-think package plugs in the tool agent too:
//
//   service::SetDeepResearchFlow(&deepresearch::RunDeepResearchV2);
//   service::SetDeepThinkFlow(&deep_search::RunDeepSearchTask);
//   service::SetToolAgent(&tools::CallLLMTools);
//
// A reply whose flow is not registered fails with "%s flow is not
// available"; a plain reply simply skips a missing tool agent.
// Setters are meant for start-up; the hooks are read under a lock, so a
// setter racing with replies is still safe.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/assistant.h"
#include "core/chat.h"
#include "framework/core/lang/context.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/value.h"
#include "modules/assistant/common/rag_context.h"
#include "modules/assistant/tools/tool_agent.h"

namespace modules::assistant::service {

namespace lang = framework::core::lang;
namespace common = modules::assistant::common;

// The flows a reply can take.
enum class ReplyFlow { kPlain, kDeepThink, kDeepResearch };

// First match wins: "deep_think" with the request's deep-thinking switch,
// then "deep_research", else the plain flow.
ReplyFlow ChooseReplyFlow(const core::Assistant& assistant, const common::RAGContext& rag);

// The deep-think flow: context, user id, retrieval context, assistant, user
// message, reply message, sender. It fills the reply.
using DeepThinkFlow = std::function<lang::error(const lang::Context&, const std::string& userID, common::RAGContext&,
                                                const core::Assistant&, const core::ChatMessage& reqMsg,
                                                core::ChatMessage& replyMsg, core::MessageSender&)>;
// The deep-research flow: context, the user message's text, the assistant's
// research configuration, user message, reply message, sender and the
// loaded attachments (null when none were loaded).
using DeepResearchFlow = std::function<lang::error(
    const lang::Context&, const std::string& query, const core::DeepResearchConfig&, const core::ChatMessage& reqMsg,
    core::ChatMessage& replyMsg, core::MessageSender&, const std::vector<core::Attachment>* attachments)>;
// The tool agent's answer text and its failure (both may be set).
using ToolAgentAnswer = tools::ToolAgentAnswer;
using ToolAgent = std::function<ToolAgentAnswer(const lang::Context&, const core::ChatMessage& reqMsg,
                                                core::ChatMessage& replyMsg, common::RAGContext&,
                                                core::MessageSender&)>;
// Each replaces the registered hook; an empty function removes it.
void SetDeepThinkFlow(DeepThinkFlow flow);
void SetDeepResearchFlow(DeepResearchFlow flow);
void SetToolAgent(ToolAgent agent);

// Runs the flow chosen for the reply (step 7 on of ProcessMessageAsync):
// the reply's failure or null.
lang::error RunReplyFlow(const lang::Context& ctx, const std::string& userID, const core::ChatMessage& reqMsg,
                         core::ChatMessage& replyMsg, common::RAGContext& rag, core::MessageSender& sender);

namespace internal {
// The tool step of the plain flow; true when it asks the document search
// to be skipped.
bool RunToolStep(const lang::Context& ctx, const core::ChatMessage& reqMsg, core::ChatMessage& replyMsg,
                 common::RAGContext& rag, core::MessageSender& sender);
}  // namespace internal

}  // namespace modules::assistant::service
