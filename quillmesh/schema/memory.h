// File: memory.h
// The interfaces through which chains and agents see earlier turns of a
// conversation: a Memory offers named values to merge into a chain's inputs
// and records each turn; a ChatMessageHistory keeps the messages. The
// implementations live in quillmesh/memory.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/context.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/value.h"
#include "quillmesh/llms/chat_messages.h"

namespace quillmesh::schema {

namespace lang = framework::core::lang;

// A memory serves one conversation at a time unless it says otherwise.
class Memory {
 public:
  virtual ~Memory() = default;
  // Forgets everything.
  virtual lang::error Clear(const lang::Context& ctx) = 0;
  // The name under which the memory's content is offered.
  virtual std::string GetMemoryKey(const lang::Context& ctx) const = 0;
  // The values to merge into a chain's inputs.
  virtual lang::Result<std::map<std::string, lang::Value>> LoadMemoryVariables(
      const lang::Context& ctx, const std::map<std::string, lang::Value>& inputs) = 0;
  // The names LoadMemoryVariables produces.
  virtual std::vector<std::string> MemoryVariables(const lang::Context& ctx) const = 0;
  // Records one turn from a chain call's inputs and outputs.
  virtual lang::error SaveContext(const lang::Context& ctx, const std::map<std::string, lang::Value>& inputs,
                                  const std::map<std::string, lang::Value>& outputs) = 0;
};

// The messages of a conversation, in order. A list given to or taken from a
// history is shared with it, not copied.
class ChatMessageHistory {
 public:
  virtual ~ChatMessageHistory() = default;
  virtual lang::error AddAIMessage(const lang::Context& ctx, std::string_view text) = 0;
  virtual lang::error AddUserMessage(const lang::Context& ctx, std::string_view text) = 0;
  virtual lang::error AddMessage(const lang::Context& ctx, std::shared_ptr<const llms::ChatMessage> message) = 0;
  virtual lang::error Clear(const lang::Context& ctx) = 0;
  virtual lang::Result<std::shared_ptr<llms::ChatMessages>> Messages(const lang::Context& ctx) = 0;
  // Replaces all messages by `messages`.
  virtual lang::error SetMessages(const lang::Context& ctx, std::shared_ptr<llms::ChatMessages> messages) = 0;
};

}  // namespace quillmesh::schema
