// File: chat_message.h
// The start of a chat turn: storing the user's message in an existing
// session or a new one, reading a search result that a client hands in with
// an ask, and AskAssistantSync,
// which asks an assistant without HTTP and returns the answer text.
//
//   auto made = InternalCreateAndSaveNewChatMessage(ctx, "a1", request, /*visible=*/true);
//   if (made.Err) return made.Err;               // the session may exist already
//   lang::Result<std::string> answer = AskAssistantSync(ctx, userID, "a1", "why?", {});
//
// Stateless; any thread. AskAssistantSync runs the reply on its caller's
// thread and ends with its caller's context (it is not registered for the
// cancel route).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/assistant.h"
#include "core/chat.h"
#include "framework/core/lang/context.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/value.h"
#include "framework/core/orm/context.h"

namespace modules::assistant::service {

namespace lang = framework::core::lang;
namespace orm = framework::core::orm;

// The session's system field that holds the key of the guest visitor who
// made it.
inline constexpr std::string_view kSessionVisitorField = "visitor";

// Stores the user message of `req` in the session through `ctx`; throws
// lang::Panic "invalid chat message" when the session or assistant
// identifier is empty or the request is empty.
lang::Result<core::ChatMessage> SaveRequestMessage(const orm::ContextRef& ctx, const std::string& sessionID,
                                                   const std::string& assistantID, const core::MessageRequest& req);

// What InternalCreateAndSaveNewChatMessage made: the session (stored unless
// Err is set before it), the user message when the request was not empty,
// and the acknowledgement {"_id", "_source", "payload", "result"}.
struct NewChatMessage {
  lang::error Err;
  std::optional<core::ChatMessage> Message;
  lang::Map Ack;
  core::Session Session;
};
// A new session (status "active", visibility `visible`, the title from the
// first 50 bytes of the text) and, unless the request is empty, its first
// message, written with direct access and refresh "wait_for" under `ctx`
// (which still carries the user who becomes the owner). A non-empty
// `visitor` (a guest visitor's key, see the chat API's visitor.h) is
// recorded in the session's system field "visitor".
NewChatMessage InternalCreateAndSaveNewChatMessage(const lang::Context& ctx, const std::string& assistantID,
                                                   const core::MessageRequest& req, bool visible,
                                                   const std::string& visitor = {});

// A search result handed in with an ask: the query to store, the whole text
// as received, and the hits.
struct searchResultContext {
  std::string UserMessage;
  std::string ModelMessage;
  lang::Value FetchSource;  // null when the result had none
};
// Reads `message` as {"query", "result"}, also when wrapped once in a JSON
// string. Fails with "query is empty", "search result payload is too deeply
// encoded" or the decoder's error.
lang::Result<searchResultContext> parseSearchResultPayload(std::string_view message);

// Asks the assistant without HTTP (see the file comment): a new hidden
// session, the reply with every switch off and `inputValues` handed to the
// answer prompt; the collected "response" texts. Failures: "assistant %s
// not found: %w", "message is empty", "failed to create chat message: %w",
// "process message failed: %w".
lang::Result<std::string> AskAssistantSync(const lang::Context& ctx, const std::string& userID,
                                           const std::string& assistantID, const std::string& message,
                                           const std::map<std::string, lang::Value>& inputValues);

}  // namespace modules::assistant::service
