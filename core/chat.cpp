/*
 * Fills a streamed reply chunk from its parts and pairs the members of the chat records with the
 * tags that name them outside C++. A json tag is the key that clients and stored data see, so
 * changing one cuts off whatever was written under the old key. An elastic_mapping tag says how
 * Elasticsearch indexes the field. Session, ChatMessage and Attachment also take in the fields of
 * orm::ORMObjectBase.
 */
#include "core/chat.h"

namespace core {

// Six of the seven parameters are strings, so two swapped arguments still compile. They are taken
// by value and moved on: a caller that passes a long text with std::move pays for no copy.
core::MessageChunk NewMessageChunk(std::string sessionID, std::string messageID, std::string messageType,
                                   std::string replyToMessage, int64_t chunkSequence, std::string chunkType,
                                   std::string messageChunk) {
  core::MessageChunk c;
  c.SessionID = std::move(sessionID);
  c.MessageID = std::move(messageID);
  c.MessageType = std::move(messageType);
  c.ReplyToMessage = std::move(replyToMessage);
  // Stored as given; nothing here counts or checks it, so the caller keeps the numbering of a
  // reply's chunks.
  c.ChunkSequence = chunkSequence;
  c.ChunkType = std::move(chunkType);
  c.Chunk = std::move(messageChunk);
  return c;
}

DESCRIBE_RECORD(SessionContext, NO_BASES,
  (Attachments, R"(json:"attachments,omitempty" config:"attachments" elastic_mapping:"attachments: { type: keyword }")"));

// The index settings must define pinyin_analyzer, or Elasticsearch refuses the mapping. Visible
// has no omitempty, so a false is written out and a query can match it; for ManuallyRenameTitle an
// absent key means false.
DESCRIBE_RECORD(Session, BASES(orm::ORMObjectBase),
  (Status,              R"(json:"status,omitempty" elastic_mapping:"status: { type: keyword }")"),
  (Title,               R"(json:"title,omitempty" elastic_mapping:"title: { type: text, copy_to: combined_fulltext, fields: { text: { type: text }, pinyin: { type: text, analyzer: pinyin_analyzer } } }")"),
  (Summary,             R"(json:"summary,omitempty" elastic_mapping:"summary: { type: text }")"),
  (ManuallyRenameTitle, R"(json:"manually_renamed_title,omitempty" elastic_mapping:"manually_renamed_title: { type: boolean }")"),
  (Visible,             R"(json:"visible" elastic_mapping:"visible: { type: boolean }")"),
  (Context,             R"(json:"context,omitempty" elastic_mapping:"context: { type: object }")"));

DESCRIBE_RECORD(ProcessingDetails, NO_BASES,
  (Order,       R"(json:"order")"),
  (Type,        R"(json:"type")"),
  (Description, R"(json:"description")"),
  (Payload,     R"(json:"payload")"));

// Some keys differ from their members: MessageType is "type" here but "message_type" in
// MessageChunk, and ReplyMessageID is "reply_to_message".
DESCRIBE_RECORD(ChatMessage, BASES(orm::ORMObjectBase),
  (MessageType,    R"(json:"type")"),
  (SessionID,      R"(json:"session_id")"),
  (From,           R"(json:"from")"),
  (To,             R"(json:"to,omitempty")"),
  (Message,        R"(json:"message,omitempty" config:"message" elastic_mapping:"message: { type: text }")"),
  (Attachments,    R"(json:"attachments,omitempty" config:"attachments")"),
  (ReplyMessageID, R"(json:"reply_to_message,omitempty" config:"reply_to_message" elastic_mapping:"reply_to_message: { type: keyword }")"),
  (Details,        R"(json:"details")"),
  (UpVote,         R"(json:"up_vote")"),
  (DownVote,       R"(json:"down_vote")"),
  (AssistantID,    R"(json:"assistant_id")"),
  (Payload,        R"(json:"payload")"));

DESCRIBE_RECORD(MessageRequest, NO_BASES,
  (Message,     R"(json:"message,omitempty" config:"message")"),
  (Attachments, R"(json:"attachments,omitempty" config:"attachments")"));

DESCRIBE_RECORD(ToolCallItem, NO_BASES,
  (Name,      R"(json:"name")"),
  (Arguments, R"(json:"arguments")"),
  (Result,    R"(json:"result")"));

// The last three keys are left out when empty, so a chunk fresh from NewMessageChunk is sent with
// just the seven keys above them.
DESCRIBE_RECORD(MessageChunk, NO_BASES,
  (SessionID,            R"(json:"session_id")"),
  (MessageID,            R"(json:"message_id")"),
  (MessageType,          R"(json:"message_type")"),
  (ReplyToMessage,       R"(json:"reply_to_message")"),
  (ChunkSequence,        R"(json:"chunk_sequence")"),
  (ChunkType,            R"(json:"chunk_type")"),
  (Chunk,                R"(json:"message_chunk")"),
  (Streaming,            R"(json:"streaming,omitempty")"),
  (ContentType,          R"(json:"content_type,omitempty")"),
  (ToolCallMessageChunk, R"(json:"tool_call_message_chunk,omitempty")"));

// With enabled: false Elasticsearch keeps icon, mime_type, url and payload in the stored document
// but does not index them: they can be read back, not searched.
DESCRIBE_RECORD(Attachment, BASES(orm::ORMObjectBase),
  (Name,          R"(json:"name,omitempty" elastic_mapping:"name: { type: keyword }")"),
  (Description,   R"(json:"description,omitempty" elastic_mapping:"description: { type: text }")"),
  (Icon,          R"(json:"icon,omitempty" elastic_mapping:"icon: { type: object, enabled: false }")"),
  (MimeType,      R"(json:"mime_type,omitempty" elastic_mapping:"mime_type: { type: object, enabled: false }")"),
  (URL,           R"(json:"url,omitempty" elastic_mapping:"url: { type: object, enabled: false }")"),
  (Size,          R"(json:"size,omitempty" elastic_mapping:"size: { type: long }")"),
  (Text,          R"(json:"text,omitempty" elastic_mapping:"text: { type: text }")"),
  (Deleted,       R"(json:"deleted,omitempty" elastic_mapping:"deleted: { type: boolean }")"),
  (LastUpdatedBy, R"(json:"last_updated_by,omitempty" elastic_mapping:"last_updated_by: { type: object }")"),
  (Metadata,      R"(json:"metadata,omitempty" elastic_mapping:"metadata: { type: object }")"),
  (Payload,       R"(json:"payload,omitempty" elastic_mapping:"payload: { type: object, enabled: false }")"));

}  // namespace core
