/*
 * Turns a user's text into stored records and, for callers without HTTP, into an answer. A new
 * session is stored first and its first message second, through the same ORM context, while the
 * acknowledgement grows along the way. Search results handed in by a client are decoded first,
 * with at most one extra layer of JSON string, and then split into query and hits.
 * AskAssistantSync chains the assistant lookup, the session creation and the reply task, and reads
 * the answer from an in-memory sender.
 */
#include "modules/assistant/service/chat_message.h"

#include "framework/core/errors/errors.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/panic.h"
#include "framework/core/lang/record.h"
#include "framework/core/orm/facade.h"
#include "framework/core/util/uuid.h"
#include "modules/assistant/common/message_sender.h"
#include "modules/assistant/common/rag_context.h"
#include "modules/assistant/common/text_cut.h"
#include "modules/assistant/service/assistant_lookup.h"
#include "modules/assistant/service/reply_task.h"

namespace modules::assistant::service {

namespace {

namespace errors = framework::core::errors;
namespace util = framework::core::util;

// Counted in bytes, not characters; CutUTF8 keeps characters whole. 48 ASCII letters and one
// two-byte character fill it exactly.
constexpr size_t kTitleLimit = 50;

// The payload object: a JSON object whose "query", when present, is a text.
lang::Result<lang::Value> DecodePayloadObject(std::string_view text) {
  lang::Result<lang::Value> v = lang::json::Parse(text);
  if (!v) return lang::Fail(v.error());
  if (!v->IsMapLike()) return lang::Fail(errors::New("search result payload is not an object"));
  const lang::Value* query = v->Find("query");
  // A missing or null query passes here and is turned down later by parseSearchResultPayload as
  // "query is empty"; this check is for numbers, lists and the like.
  if (query && !query->IsNull() && !query->IsString()) {
    return lang::Fail(errors::New("search result payload query is not a string"));
  }
  return v;
}

// The text inside a JSON string, or the decoder's failure.
lang::Result<std::string> DecodeJSONString(std::string_view text) {
  lang::Result<lang::Value> v = lang::json::Parse(text);
  if (!v) return lang::Fail(v.error());
  if (!v->IsString()) return lang::Fail(errors::New("search result payload is not a JSON string"));
  return v->AsString();
}

// Tries the text as an object, then unwraps one JSON string and tries again. "{\"query\":\"q2\"}"
// sent with its outer quotes fails the first try, unwraps to {"query":"q2"} and passes the second.
lang::Result<lang::Value> decodeSearchResultPayload(std::string_view message) {
  std::string text(message);
  lang::Result<lang::Value> object = DecodePayloadObject(text);
  if (object) return object;
  lang::Result<std::string> inner = DecodeJSONString(text);
  if (!inner) return lang::Fail(inner.error());
  object = DecodePayloadObject(*inner);
  if (object) return object;
  // Reached when the unwrapped text is no valid payload either. Parsing it once more only picks
  // the error: another JSON string inside means the payload was wrapped twice.
  if (DecodeJSONString(*inner)) return lang::Fail(errors::New("search result payload is too deeply encoded"));
  return lang::Fail(object.error());
}

// The hits of "result": none when absent or null; the value of "hits" when
// the result is an object that has it; else the whole result.
lang::Value decodeSearchResultFetchSource(const lang::Value& payload) {
  const lang::Value* result = payload.Find("result");
  if (!result || result->IsNull()) return {};
  if (result->IsMapLike()) {
    if (const lang::Value* hits = result->Find("hits")) return *hits;
  }
  return *result;
}

}  // namespace

lang::Result<core::ChatMessage> SaveRequestMessage(const orm::ContextRef& ctx, const std::string& sessionID,
                                                   const std::string& assistantID, const core::MessageRequest& req) {
  // Checked before anything is built, so a throw from here stores no message.
  if (sessionID.empty() || assistantID.empty() || req.IsEmpty()) throw lang::Panic(errors::New("invalid chat message"));
  core::ChatMessage msg;
  // The identifier is set before the write, so the returned message already carries the one that
  // the reply will refer to.
  msg.ID = util::GetUUID();
  msg.SessionID = sessionID;
  msg.AssistantID = assistantID;
  msg.MessageType = "user";
  msg.Message = req.Message;
  msg.Attachments = req.Attachments;
  if (lang::error err = orm::Create(ctx, &msg)) return lang::Fail(err);
  return msg;
}

// `assistantID` must not be empty when the request has content: SaveRequestMessage throws on it,
// and by then the session is already stored.
NewChatMessage InternalCreateAndSaveNewChatMessage(const lang::Context& ctx, const std::string& assistantID,
                                                   const core::MessageRequest& req, bool visible,
                                                   const std::string& visitor) {
  NewChatMessage out;
  auto ormCtx = orm::NewContextWithParent(ctx);
  ormCtx->DirectAccess();
  // The writes return only once searches can see them, so a history search right afterwards finds
  // the new records.
  ormCtx->Refresh = std::string(orm::kWaitForRefresh);
  out.Session.Status = "active";
  out.Session.Visible = visible;
  // Visitor and title have to be set before Create, since the session is written once. A request
  // with attachments but no text leaves the title unset.
  if (!visitor.empty()) out.Session.SetSystemValue(kSessionVisitorField, lang::Value(visitor));
  if (!req.Message.empty()) out.Session.Title = std::string(common::CutUTF8(req.Message, kTitleLimit));
  if (lang::error err = orm::Create(ormCtx, &out.Session)) {
    out.Err = err;
    return out;
  }
  // Built after Create, when the session has its identifier, and before the message is tried, so a
  // failed message still returns an Ack that names the session.
  out.Ack = lang::Map{{"_id", lang::Value(out.Session.ID)},
                      {"result", lang::Value("created")},
                      {"_source", lang::FromRecord(out.Session)}};
  if (req.IsEmpty()) return out;
  lang::Result<core::ChatMessage> msg = SaveRequestMessage(ormCtx, out.Session.ID, assistantID, req);
  if (!msg) {
    // The stored session is not removed, so callers can see Err together with a session that
    // exists.
    out.Err = msg.error();
    return out;
  }
  // Must come before the move below, which empties *msg.
  out.Ack["payload"] = lang::FromRecord(*msg);
  out.Message = std::move(*msg);
  return out;
}

lang::Result<searchResultContext> parseSearchResultPayload(std::string_view message) {
  lang::Result<lang::Value> payload = decodeSearchResultPayload(message);
  if (!payload) return lang::Fail(payload.error());
  const lang::Value* query = payload->Find("query");
  // Missing, null and empty queries all end here with the same error.
  if (!query || !query->IsString() || query->AsString().empty()) return lang::Fail(errors::New("query is empty"));
  searchResultContext out;
  out.UserMessage = query->AsString();
  // The text as received, still in its outer JSON string if it came wrapped.
  out.ModelMessage = std::string(message);
  out.FetchSource = decodeSearchResultFetchSource(*payload);
  return out;
}

lang::Result<std::string> AskAssistantSync(const lang::Context& ctx, const std::string& userID,
                                           const std::string& assistantID, const std::string& message,
                                           const std::map<std::string, lang::Value>& inputValues) {
  // The lookup comes before the message check, so an unknown assistant is reported even when the
  // message is empty too.
  AssistantLookup found = InternalGetAssistant(ctx, assistantID);
  if (found.Err) return lang::Fail(lang::Errorf("assistant %s not found: %w", assistantID, found.Err));
  if (!found.Exists) return lang::Fail(errors::Errorf("assistant %s not found", assistantID));
  // Without this check an empty message would still create a session, only to fail below for want
  // of a stored message.
  if (message.empty()) return lang::Fail(errors::New("message is empty"));
  core::MessageRequest req;
  req.Message = message;
  NewChatMessage made = InternalCreateAndSaveNewChatMessage(ctx, assistantID, req, false);
  if (made.Err || !made.Message) {
    return lang::Fail(lang::Errorf("failed to create chat message: %w",
                                   made.Err ? made.Err : errors::New("no message was stored")));
  }
  common::RAGContext rag;
  // Shares the cached record instead of copying it, so nothing in the reply may change it.
  rag.AssistantCfg = found.Assistant;
  rag.SessionID = made.Session.ID;
  rag.InputValues = inputValues;
  core::ChatMessage reply = CreateAssistantReplyMessage(made.Session.ID, assistantID, made.Message->ID);
  common::MemoryMessageSender sender;
  // Despite its name the call finishes the reply before it returns, which is why the local `rag`,
  // `reply` and `sender` can be passed by reference and the sender read right after it.
  if (lang::error err = ProcessMessageAsync(ctx, userID, *made.Message, reply, rag, sender)) {
    return lang::Fail(lang::Errorf("process message failed: %w", err));
  }
  return sender.FinalResponse();
}

}  // namespace modules::assistant::service
