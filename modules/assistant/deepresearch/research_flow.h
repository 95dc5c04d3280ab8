// File: research_flow.h
// The deep-research flow: planner, researcher and reporter run in sequence
// on the reply's thread over one State; the report is stored as an
// attachment and the reply message gets its link.
//
//   deepresearch::Register();   // plugs RunDeepResearchV2 into the reply flows
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/assistant.h"
#include "core/chat.h"
#include "framework/core/lang/context.h"
#include "framework/core/lang/error.h"
#include "modules/assistant/deepresearch/state.h"

namespace modules::assistant::deepresearch {

// A node: the state it changes, or its failure.
using NodeFunc = lang::error (*)(const lang::Context&, State&);

struct GraphNode {
  std::string Name;
  std::string Description;
  NodeFunc Run = nullptr;
};

// The nodes in the order they run. Invoke checks the context before each
// node and reports a node's failure as "error in node %s: %w".
class Graph {
 public:
  explicit Graph(std::vector<GraphNode> nodes) : nodes_(std::move(nodes)) {}
  lang::error Invoke(const lang::Context& ctx, State& state) const;

 private:
  std::vector<GraphNode> nodes_;
};

// planner -> researcher -> reporter -> END.
lang::Result<Graph> NewGraph();

// Runs the flow; failures are raised as lang::Panic ("Failed to create
// graph: %v", "Graph execution failed: %v", "failed to save report: %v").
// The reply's details get the chunks sent on every way out.
lang::error RunDeepResearchV2(const lang::Context& ctx, const std::string& query,
                              const core::DeepResearchConfig& config, const core::ChatMessage& reqMsg,
                              core::ChatMessage& replyMsg, core::MessageSender& sender,
                              const std::vector<core::Attachment>* attachments);

// As RunDeepResearchV2 with the model clients made by `getLLM` (tests).
lang::error RunDeepResearchWith(const lang::Context& ctx, const std::string& query,
                                const core::DeepResearchConfig& config, core::ChatMessage& replyMsg,
                                core::MessageSender& sender, const std::vector<core::Attachment>* attachments,
                                ModelGetter getLLM);

// Stores the report: the record (ORM) and its bytes in "file_attachments".
// Raises "failed to save report: %v" or the store's error.
core::Attachment saveReport(const lang::Context& ctx, std::string_view format, const std::string& report,
                            const std::string& pdf, const std::string& title);

// Plugs the flow into the reply task.
void Register();

}  // namespace modules::assistant::deepresearch
