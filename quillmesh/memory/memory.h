// File: memory.h
// Conversation memory: ConversationBuffer keeps every turn in a chat message
// history and hands it back as one text or as the messages; the in-memory
// ChatMessageHistory behind it; Simple, the memory that remembers nothing.
//
//   auto history = memory::NewChatMessageHistory({memory::WithPreviousMessages(stored)});
//   auto buffer = memory::NewConversationBuffer({memory::WithChatHistory(history)});
//   buffer->SaveContext(ctx, {{"input", lang::Value("hi")}}, {{"output", lang::Value("hello")}});
//   auto vars = buffer->LoadMemoryVariables(ctx, {});   // {"history": "Human: hi\nAI: hello"}
//
// Nothing here takes a lock: a buffer and its history serve one conversation
// on one thread at a time. Simple has no state and may be shared freely.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/context.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/value.h"
#include "quillmesh/llms/chat_messages.h"
#include "quillmesh/schema/memory.h"

namespace quillmesh::memory {

namespace lang = framework::core::lang;

using Values = std::map<std::string, lang::Value>;

// "invalid input values".
const lang::error& ErrInvalidInputValues();

// The text of one turn in `values`: the value under `key`, or with an empty
// key the only value. Fails (ErrInvalidInputValues wrapped) with "%v do not
// contain inputKey %s", "multiple keys and no input key set", "0 keys" or
// "input value %v not string".
lang::Result<std::string> GetInputValue(const Values& values, std::string_view key);

// A list of messages as a Value (what a buffer with ReturnMessages loads; %v
// prints the messages as records in square brackets), and the list back from
// such a Value (null for any other Value).
lang::Value MessagesValue(llms::ChatMessages messages);
const llms::ChatMessages* MessagesFromValue(const lang::Value& v);

// The in-memory history. Messages returns the list itself; SetMessages
// shares the caller's list; none of the operations fails.
class ChatMessageHistory : public schema::ChatMessageHistory {
 public:
  ChatMessageHistory() : messages_(std::make_shared<llms::ChatMessages>()) {}
  lang::error AddAIMessage(const lang::Context& ctx, std::string_view text) override;
  lang::error AddUserMessage(const lang::Context& ctx, std::string_view text) override;
  lang::error AddMessage(const lang::Context& ctx, std::shared_ptr<const llms::ChatMessage> message) override;
  // Leaves a new empty list (a list shared earlier keeps its messages).
  lang::error Clear(const lang::Context& ctx) override;
  lang::Result<std::shared_ptr<llms::ChatMessages>> Messages(const lang::Context& ctx) override;
  lang::error SetMessages(const lang::Context& ctx, std::shared_ptr<llms::ChatMessages> messages) override;

 private:
  std::shared_ptr<llms::ChatMessages> messages_;
};

using ChatMessageHistoryOption = std::function<void(ChatMessageHistory&)>;
// An empty history with the options applied in order.
std::shared_ptr<ChatMessageHistory> NewChatMessageHistory(const std::vector<ChatMessageHistoryOption>& options = {});
// Appends `messages`, in order, at creation.
ChatMessageHistoryOption WithPreviousMessages(llms::ChatMessages messages);

// A memory that keeps every turn: the human text (GetInputValue of the inputs
// under InputKey) and the AI text (of the outputs under OutputKey), offered
// under MemoryKey as "HumanPrefix: ..." / "AIPrefix: ..." lines, or as the
// messages themselves with ReturnMessages. Nothing is trimmed.
struct ConversationBuffer : schema::Memory {
  std::shared_ptr<schema::ChatMessageHistory> ChatHistory;
  bool ReturnMessages = false;
  std::string InputKey;
  std::string OutputKey;
  std::string HumanPrefix = "Human";
  std::string AIPrefix = "AI";
  std::string MemoryKey = "history";

  lang::error Clear(const lang::Context& ctx) override;
  std::string GetMemoryKey(const lang::Context& ctx) const override;
  // The inputs are not used.
  lang::Result<Values> LoadMemoryVariables(const lang::Context& ctx, const Values& inputs) override;
  std::vector<std::string> MemoryVariables(const lang::Context& ctx) const override;
  // Appends the human message, then the AI message; a failure on the output
  // side leaves the human message appended.
  lang::error SaveContext(const lang::Context& ctx, const Values& inputs, const Values& outputs) override;
};

using ConversationBufferOption = std::function<void(ConversationBuffer&)>;
// A buffer with the defaults above and the options applied in order; a new
// empty in-memory history unless an option supplied one.
std::shared_ptr<ConversationBuffer> NewConversationBuffer(const std::vector<ConversationBufferOption>& options = {});
ConversationBufferOption WithChatHistory(std::shared_ptr<schema::ChatMessageHistory> history);
ConversationBufferOption WithReturnMessages(bool return_messages);
ConversationBufferOption WithInputKey(std::string key);
ConversationBufferOption WithOutputKey(std::string key);
ConversationBufferOption WithHumanPrefix(std::string prefix);
ConversationBufferOption WithAIPrefix(std::string prefix);
ConversationBufferOption WithMemoryKey(std::string key);

// The memory that remembers nothing: no variables, an empty map on load,
// saving and clearing do nothing.
struct Simple : schema::Memory {
  lang::error Clear(const lang::Context&) override { return nullptr; }
  std::string GetMemoryKey(const lang::Context&) const override { return ""; }
  lang::Result<Values> LoadMemoryVariables(const lang::Context&, const Values&) override { return Values{}; }
  std::vector<std::string> MemoryVariables(const lang::Context&) const override { return {}; }
  lang::error SaveContext(const lang::Context&, const Values&, const Values&) override { return nullptr; }
};

std::shared_ptr<Simple> NewSimple();

}  // namespace quillmesh::memory
