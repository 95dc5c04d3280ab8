// File: reply_task.h
// One assistant reply from its first chunk to its last: ProcessMessageAsync
// waits for the user message's attachments, reads the session's history,
// runs the flow the assistant and the request call for (flow.h) and always
// ends in the finaliser, which records the outcome on the reply, stores it,
// sends "reply_end" and removes the reply from the registry of running
// replies. The registry lets the cancel route stop one reply and the
// server's stop all of them.
//
//   auto [ctx, cancel] = lang::WithTimeout(lang::WithoutCancel(r.Context()), resolveTimeout(*assistant));
//   core::ChatMessage reply = CreateAssistantReplyMessage(sessionID, assistant->ID, userMsg.ID);
//   RegisterMessageTask(GetReplyMessageTaskID(sessionID, userMsg.ID), {sessionID, cancel});
//   lang::error err = ProcessMessageAsync(ctx, userID, userMsg, reply, *rag, sender);
//   cancel();                                   // releases the time limit
//
// Despite its name ProcessMessageAsync runs on the caller's thread and
// returns when the reply is over. The registry has its own lock and may be
// used from any thread; cancelling only finishes a reply's context, which
// the reply's thread notices.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/assistant.h"
#include "core/chat.h"
#include "framework/core/lang/context.h"
#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/value.h"
#include "modules/assistant/common/rag_context.h"
#include "quillmesh/schema/memory.h"

namespace modules::assistant::service {

namespace lang = framework::core::lang;
namespace common = modules::assistant::common;

// Reasons of the reply-end payload.
inline constexpr std::string_view kReasonCompleted = "completed";
inline constexpr std::string_view kReasonError = "error";
inline constexpr std::string_view kReasonTimeout = "timeout";
inline constexpr std::string_view kReasonUserCancelled = "user_cancelled";
// Its "type" for a time-out.
inline constexpr std::string_view kTimeoutAttachmentProcessing = "attachment_processing";
inline constexpr std::string_view kTimeoutAssistantGeneration = "assistant_generation";

// Time limits.
inline constexpr lang::Duration kReplyTimeout = lang::Duration::Seconds(600);
inline constexpr lang::Duration kDeepResearchReplyTimeout = lang::Duration::Seconds(1800);
inline constexpr lang::Duration kAttachmentWaitLimit = lang::Duration::Seconds(90);
inline constexpr lang::Duration kReplySaveTimeout = lang::Duration::Seconds(10);
// History entries are cut to this many bytes (then "...").
inline constexpr size_t kHistoryMessageLimit = 1000;

// "attachment processing timeout"; failures that wrap it count as time-outs.
const lang::error& ErrAttachmentProcessingTimeout();

// One running reply.
struct MessageTask {
  std::string SessionID;
  lang::CancelFunc CancelFunc;
};

// "<session>_<message>", or the session alone when the message is empty.
std::string GetReplyMessageTaskID(std::string_view sessionID, std::string_view messageID);
// Registers a reply under `key` (replacing an entry of that key).
void RegisterMessageTask(const std::string& key, MessageTask task);
// Cancels the reply of `key`; an unknown key is only logged. The entry stays
// until the reply's finaliser removes it.
void StopMessageReplyTask(const std::string& key);
// Cancels every registered reply; how many. Entries are not removed.
int StopAllMessageReplyTasks();

// A new, unstored reply of type "assistant" to `userMessageID`, with a new
// identifier and the creation time now.
core::ChatMessage CreateAssistantReplyMessage(std::string sessionID, std::string assistantID,
                                              std::string userMessageID);

// 600 s; for a "deep_research" assistant its deep-research `timeout` when it
// is set, parses and is above zero, else 1800 s.
lang::Duration resolveTimeout(const core::Assistant& assistant);

// The newest `count` messages of the session, newest first. Read without
// permission checks: callers have checked the session itself.
lang::Result<std::vector<core::ChatMessage>> GetChatHistoryBySessionInternal(const std::string& sessionID, int count);

// The conversation for the tool agent and the "history" block of the answer
// prompt. Fewer than two messages give no history and an empty block.
struct SessionHistory {
  std::shared_ptr<quillmesh::schema::ChatMessageHistory> ChatHistory;
  std::string Block;
};
lang::Result<SessionHistory> FetchSessionHistory(const lang::Context& ctx, const core::ChatMessage& userMsg,
                                                 int count);

// Runs the reply (see the file comment) on the caller's thread; the reply's
// failure or null. `ctx` carries the reply's time limit and cancellation;
// `userID` is the user on whose behalf documents are searched. `replyMsg`
// is filled and stored whatever happens. An exception raised by a flow
// becomes the reply's failure (unless the reply was cancelled); in debug
// mode (lang::DebugMode) it is rethrown after the finaliser has run.
lang::error ProcessMessageAsync(const lang::Context& ctx, const std::string& userID, const core::ChatMessage& reqMsg,
                                core::ChatMessage& replyMsg, common::RAGContext& rag, core::MessageSender& sender);

namespace internal {
// The reason of a reply that ended with `err` (first match wins): its
// context cancelled, its context past its deadline, `err` wrapping the
// attachment time-out or a deadline, any `err`, else "completed".
std::string determineExitReason(const lang::Context& ctx, const lang::error& err);
// "attachment_processing" when `err` wraps the attachment time-out, else
// "assistant_generation".
std::string determineReplyEndTimeoutType(const lang::error& err);
// {"reason"}, plus "error" (reason "error" with a failure) or "type"
// (reason "timeout").
lang::Map buildReplyEndPayload(std::string_view reason, const lang::error& err);
// Whether a reply is registered under `key`.
bool HasMessageTask(const std::string& key);
// Drops the entry of `key` (the finaliser's last step).
void RemoveMessageTask(const std::string& key);
}  // namespace internal

}  // namespace modules::assistant::service
