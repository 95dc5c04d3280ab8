/*
 * Delivers a reply's chunks either as JSON lines on an HTTP response or as text gathered in
 * memory. On the HTTP path BeginReplyStream runs first, because it sets the headers and status;
 * each chunk then goes from SendChunkMessage through SendMessage to WriteStreamLine. The memory
 * path builds chunks the same way but leaves the identifiers empty and keeps its texts under a
 * mutex.
 */
#include "modules/assistant/common/message_sender.h"

#include "framework/core/api/writers.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"

namespace modules::assistant::common {

namespace api = framework::core::api;

const lang::error& ErrClientDisconnected() {
  static const lang::error err = lang::NewError("client disconnected");
  return err;
}

FlushFunc FlusherOf(httpserver::ResponseWriter& w) {
  // The lambda holds a reference, so `w` must outlive every copy of the returned function.
  return [&w] { w.Flush(); };
}

lang::error BeginReplyStream(httpserver::ResponseWriter& w, const FlushFunc& flush) {
  if (!flush) {
    const lang::error err = lang::NewError("streaming is not supported: the response cannot be flushed");
    api::Error(w, err);
    return err;
  }
  // Headers go in before WriteHeader, since they are sent along with the status.
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Transfer-Encoding", "chunked");
  w.WriteHeader(200);
  return nullptr;
}

lang::error WriteStreamLine(briskhttp::Writer& w, const FlushFunc& flush, std::string_view json) {
  std::string line;
  line.reserve(json.size() + 1);
  // The line feed joins the JSON in one buffer, so a line takes a single Write call.
  line.append(json).push_back('\n');
  // A failed write returns here, before the flush.
  if (lang::error err = w.Write(line).err) return err;
  if (flush) flush();
  return nullptr;
}

lang::error HTTPStreamSender::SendChunkMessage(std::string_view messageType, std::string_view chunkType,
                                               std::string_view messageChunk, int64_t chunkSequence) {
  core::MessageChunk chunk = core::NewMessageChunk(
      ReqMsg ? ReqMsg->SessionID : std::string(), ReplyMsg ? ReplyMsg->ID : std::string(), std::string(messageType),
      ReqMsg ? ReqMsg->ID : std::string(), chunkSequence, std::string(chunkType), std::string(messageChunk));
  return SendMessage(chunk);
}

lang::error HTTPStreamSender::SendMessage(const core::MessageChunk& chunk) {
  // "reply_end" skips the context check so that a cancelled reply can still tell the client it is
  // over.
  if (chunk.ChunkType != kChunkReplyEnd && Ctx.Done()) return ErrClientDisconnected();
  // Without a writer even "reply_end" is refused.
  if (Enc == nullptr) return ErrClientDisconnected();
  // The writer puts U+FFFD for invalid UTF-8, so every line parses.
  lang::Result<std::string> json = lang::json::Encode(chunk);
  if (!json) return json.error();
  return WriteStreamLine(*Enc, Flusher, *json);
}

lang::error MemoryMessageSender::SendChunkMessage(std::string_view messageType, std::string_view chunkType,
                                                  std::string_view messageChunk, int64_t chunkSequence) {
  return SendMessage(core::NewMessageChunk({}, {}, std::string(messageType), {}, chunkSequence,
                                           std::string(chunkType), std::string(messageChunk)));
}

lang::error MemoryMessageSender::SendMessage(const core::MessageChunk& chunk) {
  std::lock_guard lock(mu_);
  LOG_TRACE("got message:", chunk.ChunkType, "=> ", chunk.Chunk);
  // Other chunk types are dropped but still reported as sent, so callers need no special case.
  if (chunk.ChunkType == kChunkResponse) pieces_.push_back(chunk.Chunk);
  return nullptr;
}

std::string MemoryMessageSender::FinalResponse() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const std::string& p : pieces_) out += p;
  return out;
}

}  // namespace modules::assistant::common
