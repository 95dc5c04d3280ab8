// File: chat.h
// The chat records: Session, ChatMessage with its processing steps, the
// request body MessageRequest, the streamed reply unit MessageChunk with
// the MessageSender that delivers it, and ToolCallItem.
//
//   MessageChunk c = NewMessageChunk(session, msg, "assistant", reply_to, 3, "response", "Hello");
//
// Plain values owned by their holder; nothing here locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/document.h"
#include "framework/core/lang/error.h"

namespace core {

struct SessionContext {
  std::vector<std::string> Attachments;
};
DECLARE_RECORD(SessionContext);

struct Session : orm::ORMObjectBase {
  std::string Status;  // "active" when created or opened
  std::string Title;
  std::string Summary;
  bool ManuallyRenameTitle = false;
  bool Visible = false;
  std::optional<SessionContext> Context;
};
DECLARE_RECORD(Session);

struct ProcessingDetails {
  int Order = 0;  // the closing step uses 99
  std::string Type;
  std::string Description;
  lang::Value Payload;
};
DECLARE_RECORD(ProcessingDetails);

struct ChatMessage : orm::ORMObjectBase {
  std::string MessageType;  // "user" or "assistant"
  std::string SessionID;
  std::string From;
  std::string To;
  std::string Message;
  std::vector<std::string> Attachments;
  std::string ReplyMessageID;
  std::optional<std::vector<ProcessingDetails>> Details;
  int UpVote = 0;
  int DownVote = 0;
  std::string AssistantID;
  std::optional<lang::Value> Payload;
};
DECLARE_RECORD(ChatMessage);

struct MessageRequest {
  std::string Message;
  std::vector<std::string> Attachments;

  bool IsEmpty() const { return Message.empty() && Attachments.empty(); }
};
DECLARE_RECORD(MessageRequest);

struct ToolCallItem {
  std::string Name;
  std::string Arguments;
  std::string Result;
};
DECLARE_RECORD(ToolCallItem);

struct MessageChunk {
  std::string SessionID;
  std::string MessageID;
  std::string MessageType;
  std::string ReplyToMessage;
  int64_t ChunkSequence = 0;
  std::string ChunkType;
  std::string Chunk;  // the chunk's text
  bool Streaming = false;
  std::string ContentType;
  std::string ToolCallMessageChunk;  // the JSON of a ToolCallItem
};
DECLARE_RECORD(MessageChunk);

// The seven members set; Streaming, ContentType and ToolCallMessageChunk empty.
core::MessageChunk NewMessageChunk(std::string sessionID, std::string messageID, std::string messageType,
                                   std::string replyToMessage, int64_t chunkSequence, std::string chunkType,
                                   std::string messageChunk);

// Where a reply's chunks leave (an HTTP stream, or a collector in memory).
class MessageSender {
 public:
  virtual ~MessageSender() = default;
  // Builds the chunk itself and sends it.
  virtual lang::error SendChunkMessage(std::string_view messageType, std::string_view chunkType,
                                       std::string_view messageChunk, int64_t chunkSequence) = 0;
  virtual lang::error SendMessage(const core::MessageChunk& chunk) = 0;
};

struct Attachment : orm::ORMObjectBase {
  std::string Name;
  std::string Description;
  std::string Icon;
  std::string MimeType;
  std::string URL;
  int64_t Size = 0;
  std::string Text;
  bool Deleted = false;
  std::optional<EditorInfo> LastUpdatedBy;
  JSONObject Metadata;
  JSONObject Payload;
};
DECLARE_RECORD(Attachment);

}  // namespace core
