/*
 * Keeps the turns of a conversation in a shared message list and hands them back under one memory
 * key. Saving a turn runs GetInputValue on the inputs and then on the outputs, and appends the two
 * texts to the history; loading reads the history and returns either joined text or the messages
 * wrapped as a native value. ConversationBuffer reaches its history only through the schema
 * interface, so another implementation can replace the in-memory one. The buffer needs a non-null
 * ChatHistory before any call that touches it, which NewConversationBuffer ensures.
 */
#include "quillmesh/memory/memory.h"

#include "framework/core/lang/format.h"

namespace quillmesh::memory {

namespace {

// %v of a message list: the messages as Go prints a slice of them.
void FormatMessages(std::string& out, const void* object, const lang::FormatSpec& spec) {
  // The cast relies on kMessagesType being attached only in MessagesValue, which always stores a
  // ChatMessages.
  const auto& messages = *static_cast<const llms::ChatMessages*>(object);
  out += '[';
  for (size_t i = 0; i < messages.size(); ++i) {
    if (i) out += ' ';
    lang::FormatValue(out, messages[i]->AsValue(), spec);
  }
  out += ']';
}

// The address of this object is the type tag that MessagesFromValue compares, so there must be
// just one instance; the name and formatter play no part in the match.
const lang::NativeType kMessagesType{"[]llms.ChatMessage", FormatMessages};

}  // namespace

const lang::error& ErrInvalidInputValues() {
  // Built once on first use and then shared, so every failure below wraps the same error value.
  static const lang::error e = lang::NewError("invalid input values");
  return e;
}

lang::Result<std::string> GetInputValue(const Values& values, std::string_view key) {
  const lang::Value* value = nullptr;
  if (!key.empty()) {
    // The map's default comparison takes only std::string, so the view has to be copied for the
    // lookup.
    auto it = values.find(std::string(key));
    if (it == values.end()) {
      return lang::Fail(lang::Errorf("%w: %v do not contain inputKey %s", ErrInvalidInputValues(), values, key));
    }
    value = &it->second;
  } else if (values.size() > 1) {
    return lang::Fail(lang::Errorf("%w: multiple keys and no input key set", ErrInvalidInputValues()));
  } else if (values.empty()) {
    return lang::Fail(lang::Errorf("%w: 0 keys", ErrInvalidInputValues()));
  } else {
    // Exactly one entry is left at this point, so the choice is unambiguous: {"input": "hi"} with
    // an empty key gives "hi".
    value = &values.begin()->second;
  }
  if (!value->IsString()) {
    return lang::Fail(lang::Errorf("%w: input value %v not string", ErrInvalidInputValues(), *value));
  }
  return value->AsString();
}

lang::Value MessagesValue(llms::ChatMessages messages) {
  return lang::Value::NativeOf(std::make_shared<const llms::ChatMessages>(std::move(messages)), &kMessagesType);
}

const llms::ChatMessages* MessagesFromValue(const lang::Value& v) {
  // A native value of another type is turned away by the tag check, which makes the cast below
  // valid. The returned pointer is borrowed and does not keep the list alive.
  if (!v.IsNative() || v.native_type() != &kMessagesType) return nullptr;
  return static_cast<const llms::ChatMessages*>(v.native_object());
}

// ---- ChatMessageHistory ------------------------------------------------------------

lang::error ChatMessageHistory::AddAIMessage(const lang::Context&, std::string_view text) {
  // Appends to the shared list in place, so a list handed out earlier by Messages sees the new
  // message too.
  messages_->push_back(std::make_shared<llms::AIChatMessage>(std::string(text)));
  return nullptr;
}

lang::error ChatMessageHistory::AddUserMessage(const lang::Context&, std::string_view text) {
  messages_->push_back(std::make_shared<llms::HumanChatMessage>(std::string(text)));
  return nullptr;
}

lang::error ChatMessageHistory::AddMessage(const lang::Context&, std::shared_ptr<const llms::ChatMessage> message) {
  messages_->push_back(std::move(message));
  return nullptr;
}

lang::error ChatMessageHistory::Clear(const lang::Context&) {
  messages_ = std::make_shared<llms::ChatMessages>();
  return nullptr;
}

lang::Result<std::shared_ptr<llms::ChatMessages>> ChatMessageHistory::Messages(const lang::Context&) {
  return messages_;
}

lang::error ChatMessageHistory::SetMessages(const lang::Context&, std::shared_ptr<llms::ChatMessages> messages) {
  // A null list becomes an empty one, because the Add methods dereference messages_ without a
  // check.
  messages_ = messages ? std::move(messages) : std::make_shared<llms::ChatMessages>();
  return nullptr;
}

std::shared_ptr<ChatMessageHistory> NewChatMessageHistory(const std::vector<ChatMessageHistoryOption>& options) {
  auto h = std::make_shared<ChatMessageHistory>();
  for (const auto& o : options) o(*h);
  return h;
}

ChatMessageHistoryOption WithPreviousMessages(llms::ChatMessages messages) {
  return [messages = std::move(messages)](ChatMessageHistory& h) {
    lang::Context ctx;
    // Copies only the message pointers: histories built from the same option get separate lists
    // but share the message objects. The result can be ignored because AddMessage here always
    // returns nullptr.
    for (const auto& m : messages) h.AddMessage(ctx, m);
  };
}

// ---- ConversationBuffer ----------------------------------------------------------------

lang::error ConversationBuffer::Clear(const lang::Context& ctx) { return ChatHistory->Clear(ctx); }

std::string ConversationBuffer::GetMemoryKey(const lang::Context&) const { return MemoryKey; }

std::vector<std::string> ConversationBuffer::MemoryVariables(const lang::Context&) const { return {MemoryKey}; }

lang::Result<Values> ConversationBuffer::LoadMemoryVariables(const lang::Context& ctx, const Values&) {
  auto messages = ChatHistory->Messages(ctx);
  if (!messages) return lang::Fail(messages.error());
  // A history may return a null list, which counts as empty. Mixing an lvalue with a temporary
  // makes the conditional yield a new object, so list is a copy whose life the reference extends,
  // and messages appended later do not show up in what was loaded.
  const llms::ChatMessages& list = *messages ? **messages : llms::ChatMessages{};
  if (ReturnMessages) return Values{{MemoryKey, MessagesValue(list)}};
  auto text = llms::GetBufferString(list, HumanPrefix, AIPrefix);
  if (!text) return lang::Fail(text.error());
  return Values{{MemoryKey, lang::Value(std::move(*text))}};
}

lang::error ConversationBuffer::SaveContext(const lang::Context& ctx, const Values& inputs, const Values& outputs) {
  // Read before anything is appended, so a bad input leaves the history unchanged. With an empty
  // InputKey, inputs holding two entries fail here.
  auto human = GetInputValue(inputs, InputKey);
  if (!human) return human.error();
  if (lang::error e = ChatHistory->AddUserMessage(ctx, *human)) return e;
  auto ai = GetInputValue(outputs, OutputKey);
  if (!ai) return ai.error();
  return ChatHistory->AddAIMessage(ctx, *ai);
}

std::shared_ptr<ConversationBuffer> NewConversationBuffer(const std::vector<ConversationBufferOption>& options) {
  auto b = std::make_shared<ConversationBuffer>();
  for (const auto& o : options) o(*b);
  // Runs after the options, so it also covers WithChatHistory being given null.
  if (!b->ChatHistory) b->ChatHistory = NewChatMessageHistory();
  return b;
}

ConversationBufferOption WithChatHistory(std::shared_ptr<schema::ChatMessageHistory> history) {
  // The pointer is shared, not the contents copied: two buffers built with this option append to
  // the same history.
  return [history = std::move(history)](ConversationBuffer& b) { b.ChatHistory = history; };
}
ConversationBufferOption WithReturnMessages(bool return_messages) {
  return [return_messages](ConversationBuffer& b) { b.ReturnMessages = return_messages; };
}
ConversationBufferOption WithInputKey(std::string key) {
  return [key = std::move(key)](ConversationBuffer& b) { b.InputKey = key; };
}
ConversationBufferOption WithOutputKey(std::string key) {
  return [key = std::move(key)](ConversationBuffer& b) { b.OutputKey = key; };
}
ConversationBufferOption WithHumanPrefix(std::string prefix) {
  return [prefix = std::move(prefix)](ConversationBuffer& b) { b.HumanPrefix = prefix; };
}
ConversationBufferOption WithAIPrefix(std::string prefix) {
  return [prefix = std::move(prefix)](ConversationBuffer& b) { b.AIPrefix = prefix; };
}
ConversationBufferOption WithMemoryKey(std::string key) {
  // Sets both the key of the loaded entry and the name MemoryVariables reports, so the two stay in
  // step.
  return [key = std::move(key)](ConversationBuffer& b) { b.MemoryKey = key; };
}

std::shared_ptr<Simple> NewSimple() { return std::make_shared<Simple>(); }

}  // namespace quillmesh::memory
