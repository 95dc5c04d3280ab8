// File: chat_messages.h
// Chat-history messages (what conversation memory keeps and prompt values
// hold), the rendered-prompt interface, and the history as one text.
//
//   std::vector<std::shared_ptr<const llms::ChatMessage>> history = {
//       std::make_shared<llms::HumanChatMessage>("Hi"),
//       std::make_shared<llms::AIChatMessage>(llms::AIChatMessage{.Content = "Hello"})};
//   auto text = llms::GetBufferString(history, "Human", "AI");  // "Human: Hi\nAI: Hello"
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/lang/value.h"
#include "quillmesh/llms/content.h"

namespace quillmesh::llms {

// One message of a conversation. Implementations are immutable values.
class ChatMessage {
 public:
  virtual ~ChatMessage() = default;
  virtual ChatMessageType GetType() const = 0;
  virtual std::string GetContent() const = 0;
  // The message as a Value (a record), for %v and %+v texts.
  virtual lang::Value AsValue() const = 0;
};

using ChatMessages = std::vector<std::shared_ptr<const ChatMessage>>;

// The error every malformed history gives (wrapped where a detail follows).
const lang::error& ErrUnexpectedChatMessageType();

struct AIChatMessage : ChatMessage {
  std::string Content;
  std::optional<llms::FunctionCall> FunctionCall;
  std::vector<ToolCall> ToolCalls;
  std::string ReasoningContent;

  AIChatMessage() = default;
  explicit AIChatMessage(std::string content) : Content(std::move(content)) {}
  ChatMessageType GetType() const override { return std::string(ChatMessageTypeAI); }
  std::string GetContent() const override { return Content; }
  const std::optional<llms::FunctionCall>& GetFunctionCall() const { return FunctionCall; }
  lang::Value AsValue() const override;
};
DECLARE_RECORD(AIChatMessage);

struct HumanChatMessage : ChatMessage {
  std::string Content;
  HumanChatMessage() = default;
  explicit HumanChatMessage(std::string content) : Content(std::move(content)) {}
  ChatMessageType GetType() const override { return std::string(ChatMessageTypeHuman); }
  std::string GetContent() const override { return Content; }
  lang::Value AsValue() const override;
};
DECLARE_RECORD(HumanChatMessage);

struct SystemChatMessage : ChatMessage {
  std::string Content;
  SystemChatMessage() = default;
  explicit SystemChatMessage(std::string content) : Content(std::move(content)) {}
  ChatMessageType GetType() const override { return std::string(ChatMessageTypeSystem); }
  std::string GetContent() const override { return Content; }
  lang::Value AsValue() const override;
};
DECLARE_RECORD(SystemChatMessage);

// A turn whose role text the message carries itself.
struct GenericChatMessage : ChatMessage {
  std::string Content;
  std::string Role;
  std::string Name;
  GenericChatMessage() = default;
  GenericChatMessage(std::string content, std::string role, std::string name = {})
      : Content(std::move(content)), Role(std::move(role)), Name(std::move(name)) {}
  ChatMessageType GetType() const override { return std::string(ChatMessageTypeGeneric); }
  std::string GetContent() const override { return Content; }
  const std::string& GetName() const { return Name; }
  lang::Value AsValue() const override;
};
DECLARE_RECORD(GenericChatMessage);

// A rendered prompt: as one text, or as chat messages.
class PromptValue {
 public:
  virtual ~PromptValue() = default;
  virtual std::string String() const = 0;
  virtual ChatMessages Messages() const = 0;
};

// The conversation as one text: "<label>: <content>" lines joined by "\n",
// the label being the human or AI prefix, the type text of system, function
// and tool messages, or a generic message's role. An AI message with a
// function call ends its line with a blank and the call's JSON. Fails
// without a partial result on a message of an unknown type.
lang::Result<std::string> GetBufferString(const ChatMessages& messages, std::string_view human_prefix,
                                          std::string_view ai_prefix);

}  // namespace quillmesh::llms
