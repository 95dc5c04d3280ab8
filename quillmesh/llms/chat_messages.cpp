/*
 * Turns a conversation into one text and gives each message class its Value form. GetBufferString
 * walks the history in order, picks a label from the type text a message reports and appends one
 * line to a growing string. It goes back to the concrete class only where the interface is not
 * enough: for a generic message's role and an AI message's function call. A failure on one message
 * drops the lines built before it.
 */
#include "quillmesh/llms/chat_messages.h"

#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"

namespace quillmesh::llms {

const lang::error& ErrUnexpectedChatMessageType() {
  // A function-local static is built on first use and then shared, so callers can compare a
  // returned error with this one.
  static const lang::error err = lang::NewError("unexpected chat message type");
  return err;
}

lang::Value AIChatMessage::AsValue() const { return lang::BorrowRecord(*this); }
lang::Value HumanChatMessage::AsValue() const { return lang::BorrowRecord(*this); }
lang::Value SystemChatMessage::AsValue() const { return lang::BorrowRecord(*this); }
lang::Value GenericChatMessage::AsValue() const { return lang::BorrowRecord(*this); }

lang::Result<std::string> GetBufferString(const ChatMessages& messages, std::string_view human_prefix,
                                          std::string_view ai_prefix) {
  std::string out;
  for (size_t i = 0; i < messages.size(); ++i) {
    const ChatMessage& m = *messages[i];
    const ChatMessageType type = m.GetType();
    std::string label;
    if (type == ChatMessageTypeHuman) {
      label = human_prefix;
    } else if (type == ChatMessageTypeAI) {
      label = ai_prefix;
    } else if (type == ChatMessageTypeSystem || type == ChatMessageTypeFunction || type == ChatMessageTypeTool) {
      label = type;
    } else if (type == ChatMessageTypeGeneric) {
      auto* generic = dynamic_cast<const GenericChatMessage*>(&m);
      // The type text is only a claim; the cast checks that the object really has a Role to read.
      if (!generic) return lang::Fail(lang::Errorf("%w -%+v", ErrUnexpectedChatMessageType(), m.AsValue()));
      label = generic->Role;
    } else {
      return lang::Fail(ErrUnexpectedChatMessageType());
    }
    if (i) out += '\n';
    lang::Appendf(out, "%s: %s", label, m.GetContent());
    // Decided by class, not by type text. Tool calls and reasoning text do not reach the output.
    if (auto* ai = dynamic_cast<const AIChatMessage*>(&m); ai && ai->FunctionCall) {
      auto call = lang::json::Encode(*ai->FunctionCall);
      if (!call) return lang::Fail(call.error());
      out += ' ';
      out += *call;
    }
  }
  return out;
}

DESCRIBE_RECORD(AIChatMessage, NO_BASES, (Content, R"(json:"content,omitempty")"),
                (FunctionCall, R"(json:"function_call,omitempty")"),
                (ToolCalls, R"(json:"tool_calls,omitempty")"),
                (ReasoningContent, R"(json:"reasoning_content,omitempty")"));

DESCRIBE_RECORD(HumanChatMessage, NO_BASES, (Content, ""));

DESCRIBE_RECORD(SystemChatMessage, NO_BASES, (Content, ""));

DESCRIBE_RECORD(GenericChatMessage, NO_BASES, (Content, ""), (Role, ""), (Name, ""));

}  // namespace quillmesh::llms
