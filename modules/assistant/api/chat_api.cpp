// The three streaming entries of a chat turn.
#include "modules/assistant/api/chat_api.h"

#include "framework/core/api/readers.h"
#include "framework/core/api/writers.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/without_cancel.h"
#include "framework/core/orm/facade.h"
#include "framework/core/security/session_user.h"
#include "modules/assistant/api/guest_assistants.h"
#include "modules/assistant/api/reply_admission.h"
#include "modules/assistant/api/session_access.h"
#include "modules/assistant/api/visitor.h"
#include "modules/assistant/common/message_sender.h"
#include "modules/assistant/common/rag_context.h"
#include "modules/assistant/service/assistant_lookup.h"
#include "modules/assistant/service/chat_message.h"
#include "modules/assistant/service/reply_task.h"

namespace modules::assistant::api {

namespace {

namespace api = framework::core::api;
namespace orm = framework::core::orm;
namespace security = framework::core::security;
namespace common = modules::assistant::common;
namespace service = modules::assistant::service;

constexpr std::string_view kDefaultAssistant = "default";

std::string JSONText(const lang::Value& v) {
  std::string out;
  if (lang::error err = lang::json::Write(out, v)) throw lang::Panic(err);
  return out;
}

// Releases the reply's time limit however the reply ends.
struct CancelOnExit {
  lang::CancelFunc cancel;
  ~CancelOnExit() {
    if (cancel) cancel();
  }
};

// Runs the reply to `reqMsg` on this thread after the stream's first line:
// the reply's context (the request's values without its cancellation, plus
// the reply's time limit), the reply message, the stream sender and the
// registry entry, in that order. `fetchSource` (non-null) becomes the
// reply's "fetch_source" details entry before the reply starts.
void RunStreamedReply(httpserver::ResponseWriter& w, httpserver::Request& r, const common::FlushFunc& flush,
                      const std::string& userID, const std::shared_ptr<const core::Assistant>& assistant,
                      const std::string& sessionID, const core::ChatMessage& reqMsg, const lang::Value& fetchSource) {
  auto rag = common::NewRagContext(r, assistant, sessionID);
  if (!rag) throw lang::Panic(rag.error());
  auto [replyCtx, cancel] =
      lang::WithTimeout(lang::WithoutCancel(r.Context()), service::resolveTimeout(*assistant));
  CancelOnExit release{cancel};
  core::ChatMessage reply = service::CreateAssistantReplyMessage(sessionID, assistant->ID, reqMsg.ID);
  if (!fetchSource.IsNull()) {
    reply.Details.emplace();
    reply.Details->push_back(core::ProcessingDetails{common::kDetailsOrderFetchSource,
                                                     std::string(common::kChunkFetchSource), "", fetchSource});
  }
  common::HTTPStreamSender sender(&w, flush, replyCtx, &reqMsg, &reply);
  service::RegisterMessageTask(service::GetReplyMessageTaskID(sessionID, reqMsg.ID), {sessionID, cancel});
  (void)service::ProcessMessageAsync(replyCtx, userID, reqMsg, reply, **rag, sender);
}

// The logged-in user's identifier: a missing user raises 401, an empty
// identifier 400, both before anything is written.
std::string CallerID(httpserver::Request& r) {
  return security::MustGetUserFromContext(&r.Context())->MustGetUserID();
}

// The lookup shared by the entries; writes the refusal itself and gives
// null when the reply must not go on. `missing` answers an assistant that
// does not exist.
std::shared_ptr<const core::Assistant> FindAssistant(httpserver::ResponseWriter& w, httpserver::Request& r,
                                                     const std::string& id,
                                                     const std::function<void()>& missing) {
  service::AssistantLookup found = service::InternalGetAssistant(r.Context(), id);
  if (found.Err) {
    LOG_ERRORF("failed to get assistant [%v]: %v", id, found.Err);
    api::WriteError(w, "failed to get assistant", 500);
    return nullptr;
  }
  if (!found.Exists || !found.Assistant) {
    missing();
    return nullptr;
  }
  // A guest of an integration chats only with what its integration offers.
  if (!service::CanReadAssistant(r, id) || !GuestMayUseAssistant(r, id)) {
    api::WriteOpRecordNotFoundJSON(w, lang::Value(id));
    return nullptr;
  }
  return found.Assistant;
}

// The visitor key a new session records: empty for a caller who is no
// guest. A guest without a valid visitor secret is refused (400, written
// here) and gets none.
std::optional<std::string> NewSessionVisitor(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (!IsGuestRequest(r)) return std::string();
  std::optional<std::string> key = VisitorKeyOf(r);
  if (!key) api::WriteError(w, "a guest must send its visitor secret in APP-VISITOR-ID", 400);
  return key;
}

}  // namespace

void APIHandler::createChatSession(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params&) {
  const std::string assistantID = GetParameterOrDefault(r, "assistant_id", kDefaultAssistant);
  const std::string userID = CallerID(r);
  std::optional<std::string> visitor = NewSessionVisitor(w, r);
  if (!visitor) return;
  ReplySlot slot = ReplySlot::Take();
  if (!slot) return RefuseBusy(w);
  auto assistant = FindAssistant(w, r, assistantID, [&] {
    WriteJSON(w, lang::Value(lang::Map{{"_id", lang::Value(assistantID)}, {"open", lang::Value(true)}}), 200);
  });
  if (!assistant) return;
  core::MessageRequest req;
  if (lang::error err = api::DecodeJSON(r, req)) return api::Error(w, err);
  service::NewChatMessage made =
      service::InternalCreateAndSaveNewChatMessage(r.Context(), assistantID, req, true, *visitor);
  if (made.Err) return WriteError(w, made.Err.Error(), 500);
  if (!made.Message) return WriteJSON(w, lang::Value(made.Ack), 200);
  common::FlushFunc flush = common::FlusherOf(w);
  if (common::BeginReplyStream(w, flush)) return;
  if (common::WriteStreamLine(w, flush, JSONText(lang::Value(made.Ack)))) return;
  RunStreamedReply(w, r, flush, userID, assistant, made.Session.ID, *made.Message, {});
}

void APIHandler::sendChatMessageV2(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps) {
  const std::string sessionID(ps.ByName("session_id"));
  const std::string userID = CallerID(r);
  ReplySlot slot = ReplySlot::Take();
  if (!slot) return RefuseBusy(w);
  if (!CallerSessionOrRefuse(w, r, sessionID, [&] { WriteOpRecordNotFoundJSON(w, lang::Value(sessionID)); })) return;
  const std::string assistantID = GetParameterOrDefault(r, "assistant_id", kDefaultAssistant);
  auto assistant =
      FindAssistant(w, r, assistantID, [&] { WriteOpRecordNotFoundJSON(w, lang::Value(assistantID)); });
  if (!assistant) return;
  core::MessageRequest req;
  if (lang::error err = api::DecodeJSON(r, req)) return api::Error(w, err);
  auto ctx = orm::NewContextWithParent(r.Context());
  ctx->Refresh = std::string(orm::kWaitForRefresh);
  lang::Result<core::ChatMessage> msg = service::SaveRequestMessage(ctx, sessionID, assistantID, req);
  if (!msg) return api::Error(w, msg.error());
  common::FlushFunc flush = common::FlusherOf(w);
  if (common::BeginReplyStream(w, flush)) return;
  lang::Value first(lang::List{lang::Value(lang::Map{{"_id", lang::Value(msg->ID)},
                                                     {"_source", lang::FromRecord(*msg)},
                                                     {"result", lang::Value("created")}})});
  if (common::WriteStreamLine(w, flush, JSONText(first))) return;
  RunStreamedReply(w, r, flush, userID, assistant, sessionID, *msg, {});
}

void APIHandler::askAssistant(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps) {
  const std::string assistantID(ps.ByName("id"));
  auto assistant =
      FindAssistant(w, r, assistantID, [&] { WriteOpRecordNotFoundJSON(w, lang::Value(assistantID)); });
  if (!assistant) return;
  const std::string userID = CallerID(r);
  std::optional<std::string> visitor = NewSessionVisitor(w, r);
  if (!visitor) return;
  ReplySlot slot = ReplySlot::Take();
  if (!slot) return RefuseBusy(w);
  core::MessageRequest req;
  if (lang::error err = api::DecodeJSON(r, req)) return api::Error(w, err);
  if (req.IsEmpty()) return WriteError(w, "message is empty", 400);
  // A search the client made already: the query is stored, the model sees
  // the whole result. A message that is no such payload goes on as it came.
  lang::Result<service::searchResultContext> search = service::parseSearchResultPayload(req.Message);
  core::MessageRequest stored = req;
  if (search) stored.Message = search->UserMessage;
  service::NewChatMessage made =
      service::InternalCreateAndSaveNewChatMessage(r.Context(), assistantID, stored, false, *visitor);
  if (made.Err || !made.Message) {
    return WriteError(w, made.Err ? made.Err.Error() : std::string("failed to create chat message"), 500);
  }
  common::FlushFunc flush = common::FlusherOf(w);
  if (common::BeginReplyStream(w, flush)) return;
  if (common::WriteStreamLine(w, flush, JSONText(lang::Value(made.Ack)))) return;
  core::ChatMessage asked = *made.Message;
  lang::Value fetchSource;
  if (search) {
    asked.Message = search->ModelMessage;
    fetchSource = search->FetchSource;
  }
  RunStreamedReply(w, r, flush, userID, assistant, made.Session.ID, asked, fetchSource);
}

}  // namespace modules::assistant::api
