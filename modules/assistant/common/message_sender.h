// File: message_sender.h
// The two ways a reply's chunks leave: HTTPStreamSender writes each chunk
// as one JSON line on the chunked response of a chat request and flushes
// it at once (the reply stream); MemoryMessageSender keeps the "response"
// texts for a synchronous ask. Also the chunk vocabulary and the order
// numbers of the processing details every step of a reply uses.
//
//   if (lang::error err = BeginReplyStream(w, flush)) return;   // 500 already written
//   (void)WriteStreamLine(w, flush, firstLine);                 // the stored records
//   HTTPStreamSender sender(&w, flush, replyCtx, &userMsg, &replyMsg);
//   sender.SendChunkMessage(kMessageTypeAssistant, kChunkResponse, "Hel", 1);
//
// HTTPStreamSender takes no lock: one reply sends from one thread at a
// time. MemoryMessageSender may be used from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/chat.h"
#include "framework/core/lang/context.h"
#include "framework/core/lang/error.h"
#include "framework/lib/httpserver/response_writer.h"

namespace modules::assistant::common {

namespace lang = framework::core::lang;
namespace httpserver = framework::lib::httpserver;
namespace briskhttp = framework::lib::briskhttp;

// Message types of chunks.
inline constexpr std::string_view kMessageTypeSystem = "system";
inline constexpr std::string_view kMessageTypeAssistant = "assistant";

// Chunk types.
inline constexpr std::string_view kChunkReplyStart = "reply_start";
inline constexpr std::string_view kChunkReplyEnd = "reply_end";
inline constexpr std::string_view kChunkAttachmentWaiting = "attachment_waiting";
inline constexpr std::string_view kChunkResponse = "response";
inline constexpr std::string_view kChunkQueryIntent = "query_intent";
inline constexpr std::string_view kChunkFetchSource = "fetch_source";
inline constexpr std::string_view kChunkPickSource = "pick_source";
inline constexpr std::string_view kChunkDeepRead = "deep_read";
inline constexpr std::string_view kChunkTools = "tools";
inline constexpr std::string_view kChunkThink = "think";
inline constexpr std::string_view kChunkResearchPlannerStart = "research_planner_start";
inline constexpr std::string_view kChunkResearchPlannerEnd = "research_planner_end";
inline constexpr std::string_view kChunkResearchResearcherStart = "research_researcher_start";
inline constexpr std::string_view kChunkResearchResearcherStepStart = "research_researcher_step_start";
inline constexpr std::string_view kChunkResearchResearcherStepEnd = "research_researcher_step_end";
inline constexpr std::string_view kChunkResearchResearcherEnd = "research_researcher_end";
inline constexpr std::string_view kChunkResearchReporterStart = "research_reporter_start";
inline constexpr std::string_view kChunkResearchReporterEnd = "research_reporter_end";

// Order numbers of the ProcessingDetails entries of a reply.
inline constexpr int kDetailsOrderQueryIntent = 10;
inline constexpr int kDetailsOrderDeepResearch = 10;
inline constexpr int kDetailsOrderTools = 15;
inline constexpr int kDetailsOrderFetchSource = 20;
inline constexpr int kDetailsOrderPickSource = 30;
inline constexpr int kDetailsOrderDeepRead = 40;
inline constexpr int kDetailsOrderThink = 50;
inline constexpr int kDetailsOrderReplyEnd = 99;

// "client disconnected": what the HTTP sender answers for every chunk but
// "reply_end" once the reply's context has finished.
const lang::error& ErrClientDisconnected();

// Sends what was written to the response so far. Empty when the response
// cannot flush.
using FlushFunc = std::function<void()>;

// The flush of `w` (every platform writer can flush).
FlushFunc FlusherOf(httpserver::ResponseWriter& w);

// Starts a reply stream: sets "Content-Type: application/json" and
// "Transfer-Encoding: chunked" before any status is written. A response
// that cannot flush (empty `flush`) is answered with a JSON error of status
// 500 and the error is returned; nothing else may then be written.
lang::error BeginReplyStream(httpserver::ResponseWriter& w, const FlushFunc& flush);

// Writes `json` and a line feed, then flushes; the write error unchanged.
lang::error WriteStreamLine(briskhttp::Writer& w, const FlushFunc& flush, std::string_view json);

// The reply stream's sender. It lives as long as the handler that made it
// and owns nothing: the writer and both messages must outlive it.
class HTTPStreamSender final : public core::MessageSender {
 public:
  HTTPStreamSender(briskhttp::Writer* enc, FlushFunc flusher, lang::Context ctx, const core::ChatMessage* reqMsg,
                   core::ChatMessage* replyMsg)
      : Enc(enc), Flusher(std::move(flusher)), Ctx(std::move(ctx)), ReqMsg(reqMsg), ReplyMsg(replyMsg) {}

  // The chunk with the user message's session and identifier and the reply
  // message's identifier, through SendMessage.
  lang::error SendChunkMessage(std::string_view messageType, std::string_view chunkType,
                               std::string_view messageChunk, int64_t chunkSequence) override;
  // ErrClientDisconnected() without writing once Ctx is done, unless the
  // chunk is "reply_end"; else one JSON line and a flush. A write error is
  // returned unchanged.
  lang::error SendMessage(const core::MessageChunk& chunk) override;

  briskhttp::Writer* Enc;
  FlushFunc Flusher;
  // The reply's context (its time limit and cancel handle), not the request's.
  lang::Context Ctx;
  const core::ChatMessage* ReqMsg;
  core::ChatMessage* ReplyMsg;
};

// Collects the texts of "response" chunks (of either message type) for a
// synchronous ask. Never fails; ignores cancellation.
class MemoryMessageSender final : public core::MessageSender {
 public:
  lang::error SendChunkMessage(std::string_view messageType, std::string_view chunkType,
                               std::string_view messageChunk, int64_t chunkSequence) override;
  lang::error SendMessage(const core::MessageChunk& chunk) override;
  // The collected texts joined in arrival order, without separator.
  std::string FinalResponse() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> pieces_;
};

}  // namespace modules::assistant::common
