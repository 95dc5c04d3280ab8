/*
 * Carries one reply through its stages on the caller's thread: attachments, history, flow, then
 * the finaliser. The early stages hand their results on through rag, whose InputValues and
 * ChatHistory the flow reads, while the flow fills replyMsg. A failure ends the stages early, but
 * the finaliser still runs, whether the failure was returned or raised. It works out the reason
 * from the context and the error, adds it to the reply, stores the reply, sends the end chunk and
 * drops the registry entry, in that order.
 */
#include "modules/assistant/service/reply_task.h"

#include <algorithm>
#include <exception>

#include "framework/core/elastic/search_mapper.h"
#include "framework/core/errors/errors.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/orm/facade.h"
#include "framework/core/security/session_user.h"
#include "framework/core/util/uuid.h"
#include "modules/assistant/common/message_sender.h"
#include "modules/assistant/common/text_cut.h"
#include "modules/assistant/service/flow.h"
#include "modules/attachment/blob_store.h"
#include "modules/attachment/stats.h"
#include "quillmesh/memory/memory.h"

namespace modules::assistant::service {

namespace {

namespace errors = framework::core::errors;
namespace orm = framework::core::orm;
namespace security = framework::core::security;
namespace util = framework::core::util;
namespace elastic = framework::core::elastic;
namespace llms = quillmesh::llms;

// Compares text because a raised failure is reduced to its message by RaisedText and can no longer
// be tested with lang::Is.
bool MentionsCancellation(std::string_view text) {
  return text.find("context canceled") != std::string_view::npos ||
         text.find("context deadline exceeded") != std::string_view::npos;
}

// The text of a raised failure: its error's message or its text value;
// empty for any other raised value.
std::string RaisedText(const lang::Panic& p) {
  if (p.Error()) return p.Error().Error();
  if (p.Recovered().IsString()) return p.Recovered().AsString();
  return {};
}

std::string Joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const std::string& id : ids) {
    if (!out.empty()) out += ", ";
    out += id;
  }
  return out;
}

lang::Value AttachmentList(std::vector<core::Attachment> attachments) {
  lang::List list;
  list.reserve(attachments.size());
  for (core::Attachment& a : attachments) list.push_back(lang::FromRecord(std::move(a)));
  return lang::Value(std::move(list));
}

// Waits for the user message's attachments and stores the loaded ones as
// "attachments"; the failure that ends the reply, or null.
lang::error waitAndAttachAttachments(const lang::Context& ctx, const core::ChatMessage& reqMsg,
                                     common::RAGContext& rag, core::MessageSender& sender) {
  // Without attachments the "attachments" key is left unset, as it is when none of them can be
  // loaded.
  if (reqMsg.Attachments.empty()) return nullptr;
  auto user = security::GetUserFromContext(&ctx);
  const security::UserPtr owner = user ? *user : nullptr;
  std::vector<core::Attachment> live = attachment::LoadAttachmentsForChat(owner, reqMsg.Attachments);
  if (live.empty()) {
    LOG_DEBUGF("attachment wait: no live attachments to wait for in session [%s]", rag.SessionID);
    return nullptr;
  }
  std::vector<std::string> ids;
  ids.reserve(live.size());
  // Only the attachments that were loaded are waited for; an identifier that gave no record cannot
  // hold up the reply.
  for (const core::Attachment& a : live) ids.push_back(a.ID);
  attachment::WaitResult waited = attachment::WaitForAttachmentsCompletion(
      ctx, ids, kAttachmentWaitLimit, [&](const std::vector<std::string>& pending) {
        (void)sender.SendChunkMessage(
            common::kMessageTypeSystem, common::kChunkAttachmentWaiting,
            lang::Sprintf("waiting for %d attachment(s) to finish processing", static_cast<int>(pending.size())), 0);
      });
  if (waited.Err) {
    // The reply's own context is asked first, so a cancelled or expired reply is not reported as
    // an attachment time-out. Once it is known to be live, a deadline failure is put down to the
    // 90 s attachment limit.
    if (ctx.Done()) return ctx.Err();
    if (!lang::Is(waited.Err, lang::DeadlineExceeded())) return waited.Err;
    // Both errors are wrapped, so lang::Is finds the attachment time-out as well as the deadline
    // beneath it.
    return lang::Errorf("%w: %w", ErrAttachmentProcessingTimeout(), waited.Err);
  }
  if (!waited.Failed.empty()) {
    // One failed attachment is enough to end the reply. With "a1" and "a2" failed the user reads
    // "attachment processing failed for: a1, a2", and the same text becomes the reply's error.
    const std::string text = lang::Sprintf("attachment processing failed for: %s", Joined(waited.Failed));
    (void)sender.SendChunkMessage(common::kMessageTypeSystem, common::kChunkResponse, text, 0);
    return errors::New(text);
  }
  // Loads the records again, since the first ones were read before processing finished. If the
  // second load yields nothing, the earlier records are used instead.
  std::vector<core::Attachment> parsed = attachment::LoadAttachmentsForChat(owner, ids);
  rag.InputValues["attachments"] = AttachmentList(parsed.empty() ? std::move(live) : std::move(parsed));
  return nullptr;
}

// Steps 3 to 10 of the reply.
lang::error RunReply(const lang::Context& ctx, const std::string& userID, const core::ChatMessage& reqMsg,
                     core::ChatMessage& replyMsg, common::RAGContext& rag, core::MessageSender& sender) {
  if (lang::error err = waitAndAttachAttachments(ctx, reqMsg, rag, sender)) return err;
  rag.InputValues["query"] = lang::Value(reqMsg.Message);
  // A reply without an assistant configuration counts as zero history messages.
  const int count = rag.AssistantCfg ? rag.AssistantCfg->ChatSettings.HistoryMessage.Number : 0;
  if (count < 1) {
    rag.InputValues["history"] = lang::Value("</empty>");
  } else {
    lang::Result<SessionHistory> history = FetchSessionHistory(ctx, reqMsg, count);
    if (history) {
      rag.ChatHistory = history->ChatHistory;
      rag.InputValues["history"] = lang::Value(history->Block);
    } else {
      // Unlike an attachment failure, a history failure does not end the reply: it goes on with an
      // empty block and no conversation.
      LOG_WARNF("failed to fetch the history of session [%s]: %v", reqMsg.SessionID, history.error());
      rag.ChatHistory = nullptr;
      rag.InputValues["history"] = lang::Value("");
    }
  }
  return RunReplyFlow(ctx, userID, reqMsg, replyMsg, rag, sender);
}

// Stores the reply under a fresh context that carries only the user, so the
// reply is kept even when its own context was cancelled or timed out.
void SaveReply(const lang::Context& ctx, core::ChatMessage& replyMsg) {
  auto [saveCtx, cancel] = lang::WithTimeout(security::CloneContext(ctx), kReplySaveTimeout);
  // An exception from the store must stop here, or the finaliser would neither send the end chunk
  // nor remove the registry entry.
  try {
    auto ormCtx = orm::NewContextWithParent(saveCtx);
    ormCtx->Refresh = std::string(orm::kTrueRefresh);
    if (lang::error err = orm::Create(ormCtx, &replyMsg)) LOG_ERRORF("Failed to save assistant message: %v", err);
  } catch (...) {
    LOG_ERRORF("Failed to save assistant message: %v", lang::CurrentPanic().Text());
  }
  cancel();
}

// The finaliser's work after the outcome is known.
void finalizeProcessing(const lang::Context& ctx, const core::ChatMessage& reqMsg, core::ChatMessage& replyMsg,
                        const common::RAGContext& rag, core::MessageSender& sender, const lang::error& err) {
  // Has to equal the key the reply was registered under, otherwise the removal below misses and
  // the entry stays.
  const std::string key = GetReplyMessageTaskID(rag.SessionID, reqMsg.ID);
  if (err) {
    // This test selects the log level only; the reason sent to the client comes from
    // determineExitReason.
    if (ctx.Done() || MentionsCancellation(err.Error())) {
      LOG_INFOF("async processing cancelled: %v", err);
    } else {
      LOG_ERRORF("Failed to process message reply: %v", err);
    }
  }
  const std::string reason = internal::determineExitReason(ctx, err);
  lang::Value payload(internal::buildReplyEndPayload(reason, err));
  if (!replyMsg.Details) replyMsg.Details.emplace();
  // The outcome is added before the save, so the stored reply carries the same payload as the end
  // chunk.
  replyMsg.Details->push_back(
      core::ProcessingDetails{common::kDetailsOrderReplyEnd, std::string(common::kChunkReplyEnd), "", payload});
  SaveReply(ctx, replyMsg);
  std::string text;
  // If the payload cannot be written as JSON, a fixed text still gives the client a readable end.
  if (lang::error werr = lang::json::Write(text, payload)) text = R"({"reason":"error"})";
  (void)sender.SendChunkMessage(common::kMessageTypeSystem, common::kChunkReplyEnd, text, 0);
  // Until this point a stop request still finds the entry. Such a late cancel does not abort the
  // save, which runs under its own context, nor change the reason already worked out.
  internal::RemoveMessageTask(key);
  LOG_INFO("finished async processing message");
}

}  // namespace

static lang::Result<std::vector<core::ChatMessage>> QueryHistory(const lang::Context& parent, const std::string& sessionID,
                                                                 int count);

// A single shared instance, so that errors wrapping it can be recognised by lang::Is.
const lang::error& ErrAttachmentProcessingTimeout() {
  static const lang::error err = lang::NewError("attachment processing timeout");
  return err;
}

core::ChatMessage CreateAssistantReplyMessage(std::string sessionID, std::string assistantID,
                                              std::string userMessageID) {
  core::ChatMessage msg;
  msg.ID = util::GetUUID();
  msg.Created = lang::Now();
  msg.MessageType = "assistant";
  msg.SessionID = std::move(sessionID);
  msg.AssistantID = std::move(assistantID);
  msg.ReplyMessageID = std::move(userMessageID);
  return msg;
}

// A configured time-out that is empty, does not parse, or is zero or negative falls through to the
// 1800 s default. Other types ignore the setting and get 600 s.
lang::Duration resolveTimeout(const core::Assistant& assistant) {
  if (assistant.Type != "deep_research") return kReplyTimeout;
  if (assistant.DeepResearchCfg && !assistant.DeepResearchCfg->Timeout.empty()) {
    lang::Result<lang::Duration> d = lang::Duration::Parse(assistant.DeepResearchCfg->Timeout);
    if (d && *d > lang::Duration()) return *d;
  }
  return kDeepResearchReplyTimeout;
}

lang::Result<std::vector<core::ChatMessage>> GetChatHistoryBySessionInternal(const std::string& sessionID,
                                                                             int count) {
  // The background context means that no caller's cancellation or deadline reaches this query.
  return QueryHistory(lang::Background(), sessionID, count);
}

static lang::Result<std::vector<core::ChatMessage>> QueryHistory(const lang::Context& parent, const std::string& sessionID,
                                                                 int count) {
  auto ctx = orm::WithModel(orm::NewContextWithParent(parent), core::ChatMessage{});
  ctx->DirectReadAccess();
  orm::QueryBuilder qb = orm::NewQuery();
  qb.Filter(orm::TermQuery("session_id", lang::Value(sessionID)))
      .From(0)
      .Size(count)
      .SortBy(orm::Sort{"created", std::string(orm::kDesc)});
  std::vector<core::ChatMessage> messages;
  auto result = elastic::SearchV2WithResultItemMapper(ctx, &messages, &qb);
  if (!result) return lang::Fail(result.error());
  // The engine sorts already; this keeps the order for backends that do not.
  std::stable_sort(messages.begin(), messages.end(), [](const core::ChatMessage& a, const core::ChatMessage& b) {
    // A message without a creation time is compared as a default Time; messages with equal times
    // keep the order the engine gave them.
    return a.Created.value_or(lang::Time()) > b.Created.value_or(lang::Time());
  });
  // Guards against a backend that ignores the size: with a count of 5 and 8 messages returned, the
  // newest 5 stay. The sort must come first, or the wrong ones would be cut.
  if (count >= 0 && messages.size() > static_cast<size_t>(count)) messages.resize(static_cast<size_t>(count));
  return messages;
}

// Builds two forms of the same conversation in one pass: typed messages for the tool agent and a
// text block for the prompt.
lang::Result<SessionHistory> FetchSessionHistory(const lang::Context& ctx, const core::ChatMessage& userMsg,
                                                 int count) {
  auto messages = QueryHistory(ctx, userMsg.SessionID, count);
  if (!messages) return lang::Fail(messages.error());
  SessionHistory out;
  if (messages->size() < 2) return out;
  llms::ChatMessages history;
  std::string block = "<conversation>\n";
  // The query returns the newest first, so walking backwards puts the conversation in reading
  // order: m3, m2, m1 becomes m1, m2, m3.
  for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
    const core::ChatMessage& m = *it;
    std::string text(common::CutUTF8(m.Message, kHistoryMessageLimit));
    // A shorter result shows that the text was cut. The dots come on top of the limit, so an entry
    // can reach 1003 bytes.
    if (text.size() < m.Message.size()) text += "...";
    // A message of any other type appears in the block but not in the typed history.
    if (m.MessageType == "user") {
      history.push_back(std::make_shared<llms::HumanChatMessage>(text));
    } else if (m.MessageType == "assistant") {
      history.push_back(std::make_shared<llms::AIChatMessage>(text));
    } else if (m.MessageType == "system") {
      history.push_back(std::make_shared<llms::SystemChatMessage>(text));
    }
    block += m.MessageType + ": " + text;
    // Votes go into the block only, straight after the text, as in "assistant: Yes.(2 people up
    // voted this answer)".
    if (m.UpVote > 0) block += lang::Sprintf("(%v people up voted this answer)", m.UpVote);
    if (m.DownVote > 0) block += lang::Sprintf("(%v people down voted this answer)", m.DownVote);
    block += "\n\n";
  }
  block += "</conversation>";
  out.ChatHistory = quillmesh::memory::NewChatMessageHistory({quillmesh::memory::WithPreviousMessages(history)});
  out.Block = std::move(block);
  return out;
}

lang::error ProcessMessageAsync(const lang::Context& ctx, const std::string& userID, const core::ChatMessage& reqMsg,
                                core::ChatMessage& replyMsg, common::RAGContext& rag, core::MessageSender& sender) {
  LOG_DEBUGF("Starting async processing for session: %v", rag.SessionID);
  (void)sender.SendChunkMessage(common::kMessageTypeSystem, common::kChunkReplyStart, "", 0);
  lang::error err;
  std::exception_ptr raised;
  try {
    err = RunReply(ctx, userID, reqMsg, replyMsg, rag, sender);
  } catch (...) {
    // In debug mode the failure goes on to the request's boundary, but only
    // after the finaliser has recorded it: a crashed reply never ends as
    // "completed".
    if (lang::DebugMode()) raised = std::current_exception();
    const std::string text = RaisedText(lang::CurrentPanic());
    if (ctx.Done() || MentionsCancellation(text)) {
      // With the context done, err can stay null: determineExitReason looks at the context first
      // and still reports a cancellation or time-out.
      LOG_INFOF("async processing cancelled by user: %v", text);
    } else {
      LOG_ERRORF("panic in async processing: %v", text);
      err = errors::New(text);
    }
  }
  finalizeProcessing(ctx, reqMsg, replyMsg, rag, sender, err);
  if (raised) std::rethrow_exception(raised);
  return err;
}

namespace internal {

// The context outranks the error, because a cancelled flow usually returns an error too: a user's
// stop is then reported as "user_cancelled" and not as "error".
std::string determineExitReason(const lang::Context& ctx, const lang::error& err) {
  if (ctx.Done()) {
    if (lang::Is(ctx.Err(), lang::DeadlineExceeded())) return std::string(kReasonTimeout);
    return std::string(kReasonUserCancelled);
  }
  // Covers limits that ran out inside the reply while its own context was still live, such as the
  // attachment wait.
  if (err && (lang::Is(err, ErrAttachmentProcessingTimeout()) || lang::Is(err, lang::DeadlineExceeded()))) {
    return std::string(kReasonTimeout);
  }
  if (err) return std::string(kReasonError);
  return std::string(kReasonCompleted);
}

std::string determineReplyEndTimeoutType(const lang::error& err) {
  if (err && lang::Is(err, ErrAttachmentProcessingTimeout())) return std::string(kTimeoutAttachmentProcessing);
  // Also the answer for a null error, as when the context expired but the flow returned no
  // failure.
  return std::string(kTimeoutAssistantGeneration);
}

// A time-out while waiting for attachments gives
// {"reason":"timeout","type":"attachment_processing"}. A cancelled reply carries its reason alone,
// even when there is an error.
lang::Map buildReplyEndPayload(std::string_view reason, const lang::error& err) {
  lang::Map payload{{"reason", lang::Value(reason)}};
  if (reason == kReasonError && err) payload["error"] = lang::Value(err.Error());
  if (reason == kReasonTimeout) payload["type"] = lang::Value(determineReplyEndTimeoutType(err));
  return payload;
}

}  // namespace internal

}  // namespace modules::assistant::service
