/*
 * Chooses how a reply is produced and runs it. The deep flows and the tool agent are installed
 * from outside through setters into slots shared by the whole process; RunReplyFlow copies the
 * slots under a mutex and calls the copy without holding it. The plain flow runs the tool step,
 * then a document search unless the tool output already covers it, then the final answer. Its
 * steps pass their results on through rag.InputValues, under "tools_output" and "references".
 */
#include "modules/assistant/service/flow.h"

#include <mutex>

#include "framework/core/errors/errors.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/lang/record.h"
#include "modules/assistant/llmchain/final_answer.h"
#include "modules/assistant/tools/document_retrieval.h"

namespace modules::assistant::service {

namespace {

namespace errors = framework::core::errors;

// Compared with the assistant's Type and also put into the "flow is not available" error, so a
// change here alters the text clients see.
constexpr std::string_view kTypeDeepThink = "deep_think";
constexpr std::string_view kTypeDeepResearch = "deep_research";

// An empty slot means not installed: a deep flow then ends the reply with an error, while a
// missing tool agent just skips the tool step.
struct Hooks {
  DeepThinkFlow deepThink;
  DeepResearchFlow deepResearch;
  ToolAgent toolAgent;
};

// A static inside a function is built on first use, so a setter may be called even while other
// globals are still being initialised.
std::mutex& HooksMutex() {
  static std::mutex mu;
  return mu;
}
// Hold HooksMutex for as long as the returned reference is used.
Hooks& HookSlots() {
  static Hooks hooks;
  return hooks;
}
// Copies the slots while the lock is held. Replies can then run for long without blocking the
// setters, and a running flow keeps its copy even if its slot is replaced.
Hooks Snapshot() {
  std::lock_guard lock(HooksMutex());
  return HookSlots();
}

lang::error FlowNotAvailable(std::string_view name) { return errors::Errorf("%s flow is not available", name); }

// The loaded attachments the attachment wait stored, when "attachments"
// holds a list of them.
std::vector<core::Attachment> StoredAttachments(const common::RAGContext& rag, bool& found) {
  // `found` separates an empty list, which sets it, from a missing or unusable one, which does
  // not.
  std::vector<core::Attachment> out;
  found = false;
  auto it = rag.InputValues.find("attachments");
  if (it == rag.InputValues.end() || !it->second.IsList()) return out;
  for (const lang::Value& v : it->second.AsList()) {
    // This check is what makes the cast below valid. A single element of another type drops the
    // whole list and leaves `found` false.
    if (!v.IsRecord() || v.record_info() != &lang::RecordOf<core::Attachment>()) return {};
    out.push_back(*static_cast<const core::Attachment*>(v.record_object()));
  }
  found = true;
  return out;
}

lang::error RunDeepResearch(const Hooks& hooks, const lang::Context& ctx, const core::ChatMessage& reqMsg,
                            core::ChatMessage& replyMsg, common::RAGContext& rag, core::MessageSender& sender) {
  if (!hooks.deepResearch) return FlowNotAvailable(kTypeDeepResearch);
  LOG_INFO("start running deep research");
  bool loaded = false;
  std::vector<core::Attachment> attachments = StoredAttachments(rag, loaded);
  const core::Assistant& assistant = *rag.AssistantCfg;
  // A copy, so the cached assistant shared with other requests stays as it is; a record without
  // decoded settings runs on the defaults.
  core::DeepResearchConfig config = assistant.DeepResearchCfg
                                        ? *assistant.DeepResearchCfg
                                        : *core::MergeDeepResearchConfig(nullptr);
  // A null pointer says that no loaded list was available, as opposed to an empty one. The list is
  // a local, so the flow must not keep the pointer after it returns.
  lang::error err = hooks.deepResearch(ctx, reqMsg.Message, config, reqMsg, replyMsg, sender,
                                       loaded ? &attachments : nullptr);
  LOG_INFO("end running deep research");
  return err;
}

lang::error RunPlainFlow(const lang::Context& ctx, const std::string& userID,
                         const core::ChatMessage& reqMsg, core::ChatMessage& replyMsg, common::RAGContext& rag,
                         core::MessageSender& sender) {
  // Has to run first, since its output decides whether the search is still needed.
  const bool skipSearch = internal::RunToolStep(ctx, reqMsg, replyMsg, rag, sender);
  const core::Assistant& assistant = *rag.AssistantCfg;
  if (rag.SearchDB && !skipSearch && assistant.Datasource.Enabled && !assistant.Datasource.GetIDs().empty()) {
    // A failed search, raised or returned, leaves the answer without documents.
    lang::List references;
    try {
      lang::Result<std::vector<core::Document>> docs =
          tools::InitialDocumentBriefSearch(ctx, userID, reqMsg, replyMsg, rag, 0, 10, sender);
      if (docs) {
        for (core::Document& doc : *docs) references.push_back(lang::FromRecord(std::move(doc)));
      }
    } catch (const lang::Panic& p) {
      LOG_WARNF("document search of the reply failed: %v", p.Text());
    }
    // Set even after a failed search, then as an empty list; when the search is skipped, the key
    // is not touched.
    rag.InputValues["references"] = lang::Value(std::move(references));
  }
  lang::error err = llmchain::GenerateFinalResponse(ctx, reqMsg, replyMsg, rag, rag.InputValues, sender);
  LOG_INFO("async reply task done for query:", reqMsg.Message);
  return err;
}

}  // namespace

// Deep think needs both the type and the request's switch, while deep research needs only the
// type. A "deep_think" assistant asked with DeepThink false gets the plain flow.
ReplyFlow ChooseReplyFlow(const core::Assistant& assistant, const common::RAGContext& rag) {
  if (assistant.Type == kTypeDeepThink && rag.DeepThink) return ReplyFlow::kDeepThink;
  if (assistant.Type == kTypeDeepResearch) return ReplyFlow::kDeepResearch;
  return ReplyFlow::kPlain;
}

// Replaces the earlier flow, and an empty one uninstalls it. Replies that already took their
// snapshot are not affected.
void SetDeepThinkFlow(DeepThinkFlow flow) {
  std::lock_guard lock(HooksMutex());
  HookSlots().deepThink = std::move(flow);
}
void SetDeepResearchFlow(DeepResearchFlow flow) {
  std::lock_guard lock(HooksMutex());
  HookSlots().deepResearch = std::move(flow);
}
void SetToolAgent(ToolAgent agent) {
  std::lock_guard lock(HooksMutex());
  HookSlots().toolAgent = std::move(agent);
}

lang::error RunReplyFlow(const lang::Context& ctx, const std::string& userID, const core::ChatMessage& reqMsg,
                         core::ChatMessage& replyMsg, common::RAGContext& rag, core::MessageSender& sender) {
  // The flows below dereference AssistantCfg without checking it again.
  if (!rag.AssistantCfg) return errors::New("invalid AssistantCfg");
  const Hooks hooks = Snapshot();
  switch (ChooseReplyFlow(*rag.AssistantCfg, rag)) {
    case ReplyFlow::kDeepThink:
      if (!hooks.deepThink) return FlowNotAvailable(kTypeDeepThink);
      return hooks.deepThink(ctx, userID, rag, *rag.AssistantCfg, reqMsg, replyMsg, sender);
    case ReplyFlow::kDeepResearch:
      return RunDeepResearch(hooks, ctx, reqMsg, replyMsg, rag, sender);
    case ReplyFlow::kPlain:
      break;
  }
  return RunPlainFlow(ctx, userID, reqMsg, replyMsg, rag, sender);
}

namespace internal {

// Returns true only when the agent's text makes the document search unnecessary; disabled tools, a
// missing agent and an empty answer all give false, so the search goes ahead.
bool RunToolStep(const lang::Context& ctx, const core::ChatMessage& reqMsg, core::ChatMessage& replyMsg,
                 common::RAGContext& rag, core::MessageSender& sender) {
  const core::Assistant& assistant = *rag.AssistantCfg;
  if (!tools::LLMToolsEnabled(assistant, rag)) return false;
  // Takes its own snapshot instead of the one in RunReplyFlow, so an agent installed in between is
  // already used.
  ToolAgent agent = Snapshot().toolAgent;
  if (!agent) return false;
  ToolAgentAnswer answer = agent(ctx, reqMsg, replyMsg, rag, sender);
  // An error is only logged: text that came with it is still used, and without text the reply goes
  // on as if there were no tools.
  if (answer.Err) LOG_ERRORF("failed to call llm tools, answer: %v, error: %v", answer.Text, answer.Err);
  if (answer.Text.empty()) return false;
  // Stored even when false is returned below, so the final answer can draw on the tool output and
  // the found documents together.
  rag.InputValues["tools_output"] = lang::Value(answer.Text);
  return tools::ToolsOutputCoversSearch(assistant, answer.Text);
}

}  // namespace internal

}  // namespace modules::assistant::service
