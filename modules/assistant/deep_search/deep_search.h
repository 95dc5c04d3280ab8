// File: deep_search.h
// The deep-think flow: a "deep_think" assistant asked with deep thinking on
// lets its intent model decide what the reply needs. The query is analysed
// first; the tool agent runs only when tools are wanted; the datasources
// are searched only when a search is wanted and the tools did not already
// deliver enough; the picking model chooses among many hits, whose chosen
// documents are read in full; the final answer ends the reply.
//
//   deep_search::Register();   // plugs the flow and the tool agent into the reply flows
//
// Runs on the reply's thread, every step after the other, sharing the
// reply's retrieval context, reply record and sender without locks.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/assistant.h"
#include "core/chat.h"
#include "core/datasource.h"
#include "core/model_provider.h"
#include "framework/core/lang/context.h"
#include "framework/core/lang/error.h"
#include "modules/assistant/common/rag_context.h"
#include "modules/assistant/tools/tool_agent.h"

namespace modules::assistant::deep_search {

namespace lang = framework::core::lang;

// Hits above which the picking model chooses among them.
inline constexpr size_t kPickingThreshold = 10;
// Hits asked of the brief search.
inline constexpr int kBriefSearchSize = 50;
// Datasource and MCP server lines offered to the intent model.
inline constexpr size_t kSourceListLimit = 10;

// The steps the flow runs, replaceable for its tests. Default: the real ones.
struct DeepSearchSteps {
  std::function<lang::Result<std::vector<core::DataSource>>(const std::vector<std::string>&)> datasources;
  std::function<lang::Result<std::vector<core::MCPServer>>(const std::vector<std::string>&)> mcpServers;
  std::function<lang::Result<common::QueryIntent>(const lang::Context&, const core::ModelConfig&,
                                                  core::ChatMessage& replyMsg, const core::Assistant&,
                                                  const std::map<std::string, lang::Value>&, core::MessageSender&)>
      intent;
  std::function<tools::ToolAgentAnswer(const lang::Context&, const core::ChatMessage& reqMsg,
                                       core::ChatMessage& replyMsg, common::RAGContext&, core::MessageSender&)>
      callTools;
  std::function<lang::Result<std::vector<core::Document>>(const lang::Context&, const std::string& userID,
                                                          const core::ChatMessage& reqMsg,
                                                          core::ChatMessage& replyMsg, common::RAGContext&, int from,
                                                          int size, core::MessageSender&)>
      search;
  std::function<lang::Result<std::vector<core::Document>>(const lang::Context&, const core::ChatMessage& reqMsg,
                                                          core::ChatMessage& replyMsg, common::RAGContext&,
                                                          const std::vector<core::Document>&, core::MessageSender&)>
      pick;
  std::function<lang::error(const lang::Context&, const core::ChatMessage& reqMsg, core::ChatMessage& replyMsg,
                            const common::RAGContext&, std::map<std::string, lang::Value>&, core::MessageSender&)>
      deepRead;
  std::function<lang::error(const lang::Context&, const core::ChatMessage& reqMsg, core::ChatMessage& replyMsg,
                            const common::RAGContext&, std::map<std::string, lang::Value>&, core::MessageSender&)>
      answer;

  static DeepSearchSteps Default();
};

// The flow with the real steps (see the file comment). Returns the intent
// analysis's, the tool agent's or the final answer's failure; search,
// picking and deep-read failures only leave references out. Throws
// lang::Panic "invalid deep think config" when the assistant has no
// deep-think settings. Fails with "no intent analysis model configured and
// no default in settings" before any model call when no intent model
// resolves.
lang::error RunDeepSearchTask(const lang::Context& ctx, const std::string& userID, common::RAGContext& rag,
                              const core::Assistant& assistant, const core::ChatMessage& reqMsg,
                              core::ChatMessage& replyMsg, core::MessageSender& sender);

// The same over the given steps.
lang::error RunDeepSearchTaskWith(const DeepSearchSteps& steps, const lang::Context& ctx, const std::string& userID,
                                  common::RAGContext& rag, const core::Assistant& assistant,
                                  const core::ChatMessage& reqMsg, core::ChatMessage& replyMsg,
                                  core::MessageSender& sender);

// Plugs RunDeepSearchTask and the tool agent into the reply flows.
void Register();

}  // namespace modules::assistant::deep_search
