// The session routes: read, rename, delete, list, open, close, a session's
// messages and the cancel of a running reply.
#include "framework/core/api/readers.h"
#include "framework/core/api/writers.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/orm/facade.h"
#include "framework/modules/security/search.h"
#include "modules/assistant/api/chat_api.h"
#include "modules/assistant/api/session_access.h"
#include "modules/assistant/api/visitor.h"
#include "modules/assistant/service/chat_message.h"
#include "modules/assistant/service/reply_task.h"
#include "modules/common/app_config.h"

namespace modules::assistant::api {

namespace {

namespace api = framework::core::api;
namespace orm = framework::core::orm;
namespace modules_security = framework::modules::security;
namespace service = modules::assistant::service;

// Page size of both list routes when the request gives none, or one that is not positive.
constexpr int kDefaultPageSize = 20;

// Searches `model` with the request's context (its owner and sharing
// filters apply) and writes the engine's answer, passed through `refine`.
void SearchAndWrite(httpserver::ResponseWriter& w, httpserver::Request& r, const lang::Value& model,
                    orm::QueryBuilder& qb,
                    const std::function<lang::Result<std::string>(std::string_view)>& refine = {}) {
  // The model chooses which kind of record is searched; its field values play no part in the query
  // built by the caller.
  auto ctx = orm::WithModel(orm::NewContextWithParent(r.Context()), model);
  lang::Result<orm::SearchResult> result = orm::SearchV2(ctx, &qb);
  if (!result) return api::Error(w, result.error());
  // The engine can answer with an error inside a successful result, so both levels are checked
  // before the payload is used.
  if (result->IsError()) return api::WriteError(w, result->Error.Error(), 500);
  std::string payload = result->Payload.IsNull() ? std::string() : result->Payload.AsString();
  // An empty payload skips refine, which would fail to parse it as JSON.
  if (refine && !payload.empty()) {
    lang::Result<std::string> refined = refine(payload);
    if (!refined) return api::Error(w, refined.error());
    payload = std::move(*refined);
  }
  api::WriteJSONBytes(w, payload, 200);
}

std::string SessionID(const router::Params& ps) { return std::string(ps.ByName("session_id")); }

// Builds the `missing` callback for CallerSessionOrRefuse. It copies the id but refers to the
// response writer, so it must be called within the handler that made it.
std::function<void()> NotFound(httpserver::ResponseWriter& w, const std::string& id) {
  return [&w, id] { api::WriteOpRecordNotFoundJSON(w, lang::Value(id)); };
}

}  // namespace

// Folds an empty id, a failed read, an absent record and a panic from the read into one empty
// result, so callers cannot tell a refused session from a missing one.
std::optional<core::Session> LoadCallerSession(httpserver::Request& r, const std::string& sessionID) {
  if (sessionID.empty()) return std::nullopt;
  core::Session session;
  session.ID = sessionID;
  try {
    auto found = orm::GetV2(orm::NewContextWithParent(r.Context()), &session);
    if (!found || !*found) return std::nullopt;
  } catch (const lang::Panic& p) {
    // The reason for the panic is kept in the debug log alone, since the caller's answer does not
    // show it.
    LOG_DEBUGF("session [%v] is not readable: %v", sessionID, p.Text());
    return std::nullopt;
  }
  return session;
}

std::optional<core::Session> CallerSessionOrRefuse(httpserver::ResponseWriter& w, httpserver::Request& r,
                                                   const std::string& sessionID,
                                                   const std::function<void()>& missing) {
  std::optional<core::Session> session = LoadCallerSession(r, sessionID);
  if (!session) {
    missing();
    return std::nullopt;
  }
  // Comes after the load because the visitor check compares the request with the stored session.
  // Exactly one answer is written on each refusal path, so a handler that gets none must return
  // without writing.
  if (!GuestMayUseSession(r, *session)) {
    api::WriteError(w, "the session belongs to another visitor", 403);
    return std::nullopt;
  }
  return session;
}

// Puts the endpoint in front of relative attachment URLs in a search answer. It touches hits whose
// type is "assistant" and whose payload has a string `attachment` and a string `url` starting with
// "/": with endpoint "E", "/f/1" becomes "E/f/1". The two are joined as they are, with no slash
// added or removed. A body that does not parse is an error; a hit of another shape is left alone.
lang::Result<std::string> refineAttachmentURLs(std::string_view body, std::string_view endpoint) {
  lang::Result<lang::Value> parsed = lang::json::Parse(body);
  if (!parsed) return lang::Fail(parsed.error());
  const lang::Value* hits = parsed->Find("hits");
  hits = hits ? hits->Find("hits") : nullptr;
  // With nothing to rewrite, the engine's text is returned unchanged and is not written out again
  // from the parsed tree.
  if (endpoint.empty() || !hits || !hits->IsList()) return std::string(body);
  for (const lang::Value& hit : hits->AsList()) {
    const lang::Value* source = hit.Find("_source");
    if (!source || !source->IsMapLike()) continue;
    const lang::Value* type = source->Find("type");
    if (!type || !type->IsString() || type->AsString() != "assistant") continue;
    const lang::Value* payload = source->Find("payload");
    if (!payload || !payload->IsMapLike()) continue;
    const lang::Value* attachment = payload->Find("attachment");
    const lang::Value* url = payload->Find("url");
    if (!attachment || !attachment->IsString() || !url || !url->IsString()) continue;
    // A URL that already names its scheme does not start with a slash and stays as it is.
    if (!url->AsString().starts_with("/")) continue;
    // Edits the map inside the parsed tree, which is why writing `parsed` out below includes the
    // new URL.
    payload->MutableMap()["url"] = lang::Value(std::string(endpoint) + url->AsString());
  }
  std::string out;
  if (lang::error err = lang::json::Write(out, *parsed)) return lang::Fail(err);
  return out;
}

void APIHandler::getSession(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps) {
  const std::string id = SessionID(ps);
  std::optional<core::Session> session = CallerSessionOrRefuse(w, r, id, NotFound(w, id));
  if (!session) return;
  WriteGetOKJSON(w, lang::Value(id), *session);
}

// Copies just the context and the title from the body onto the stored session, so other fields
// sent by the client are ignored. A body of {"title": "Trip"} renames the session and keeps its
// context; {} is answered with 400.
void APIHandler::updateSession(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps) {
  const std::string id = SessionID(ps);
  core::Session body;
  if (lang::error err = api::DecodeJSON(r, body)) return api::Error(w, err);
  std::optional<core::Session> stored = CallerSessionOrRefuse(w, r, id, NotFound(w, id));
  if (!stored) return;
  bool changed = false;
  if (body.Context) {
    stored->Context = body.Context;
    changed = true;
  }
  if (!body.Title.empty()) {
    stored->Title = body.Title;
    // Records that the title was set by a user's request, which sets it apart from a title given
    // in another way.
    stored->ManuallyRenameTitle = true;
    changed = true;
  }
  if (!changed) return WriteError(w, "no changes found", 400);
  auto ctx = orm::NewContextWithParent(r.Context());
  // Waits until the change is visible to searches, so a list requested right after the answer
  // shows the new title.
  ctx->Refresh = std::string(orm::kWaitForRefresh);
  if (lang::error err = orm::Update(ctx, &*stored)) return api::Error(w, err);
  WriteUpdatedOKJSON(w, lang::Value(id));
}

// Removes the session's messages before the session itself. If removing the messages fails, the
// session is still there and the delete can be repeated; in the other order, leftover messages
// would have no session to reach them by.
void APIHandler::deleteSession(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps) {
  const std::string id = SessionID(ps);
  std::optional<core::Session> session = CallerSessionOrRefuse(w, r, id, NotFound(w, id));
  if (!session) return;
  lang::Result<orm::QueryBuilder> qb = modules_security::QueryFromRequest(r, {});
  if (!qb) return api::Error(w, qb.error());
  qb->Filter(orm::TermQuery("session_id", lang::Value(id)));
  // The model in the context directs the delete at chat messages, not at sessions.
  auto byQuery = orm::WithModel(orm::NewContextWithParent(r.Context()), core::ChatMessage{});
  if (auto deleted = orm::DeleteByQuery(byQuery, &*qb); !deleted) return api::Error(w, deleted.error());
  auto ctx = orm::NewContextWithParent(r.Context());
  ctx->Refresh = std::string(orm::kWaitForRefresh);
  if (lang::error err = orm::Delete(ctx, &*session)) return api::Error(w, err);
  WriteDeletedOKJSON(w, lang::Value(id));
}

void APIHandler::getChatSessions(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params&) {
  lang::Result<orm::QueryBuilder> qb = modules_security::QueryFromRequest(r, {"title", "title.pinyin", "summary"});
  if (!qb) return api::Error(w, qb.error());
  if (qb->SizeVal() <= 0) qb->Size(kDefaultPageSize);
  qb->SortBy(orm::Sort{"created", std::string(orm::kDesc)});
  // Excludes visible=false instead of requiring true, so a record without the field is still
  // listed.
  qb->Not(orm::TermQuery("visible", lang::Value(false)));
  // Guests share one user: each visitor lists only its own sessions, and a
  // guest without a visitor secret none.
  if (IsGuestRequest(r)) {
    qb->Filter(orm::TermQuery(orm::GetSystemFieldKey(service::kSessionVisitorField),
                              lang::Value(VisitorKeyOf(r).value_or(std::string()))));
  }
  SearchAndWrite(w, r, lang::FromRecord(core::Session{}), *qb);
}

// Makes a hidden session visible and active again, then returns it. A session that is already
// visible is returned without a write, so opening it twice stores nothing the second time.
void APIHandler::openChatSession(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps) {
  const std::string id = SessionID(ps);
  std::optional<core::Session> session = CallerSessionOrRefuse(w, r, id, [&] { WriteGetMissingJSON(w, id); });
  if (!session) return;
  if (!session->Visible) {
    session->Status = "active";
    session->Visible = true;
    auto ctx = orm::NewContextWithParent(r.Context());
    // Refreshes at once, so that the session list, which leaves hidden sessions out, can show this
    // one on the next request.
    ctx->Refresh = std::string(orm::kTrueRefresh);
    if (lang::error err = orm::Update(ctx, &*session)) return api::Error(w, err);
  }
  WriteGetOKJSON(w, lang::Value(id), *session);
}

void APIHandler::closeChatSession(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps) {
  const std::string id = SessionID(ps);
  std::optional<core::Session> session = CallerSessionOrRefuse(w, r, id, [&] { WriteGetMissingJSON(w, id); });
  if (!session) return;
  WriteGetOKJSON(w, lang::Value(id), *session);
}

void APIHandler::getChatHistoryBySession(httpserver::ResponseWriter& w, httpserver::Request& r,
                                         const router::Params& ps) {
  const std::string id = SessionID(ps);
  // Just the verdict is needed here, not the record. It must come before the search, which selects
  // messages by session id.
  if (!CallerSessionOrRefuse(w, r, id, NotFound(w, id))) return;
  lang::Result<orm::QueryBuilder> qb = modules_security::QueryFromRequest(r, {"message"});
  if (!qb) return api::Error(w, qb.error());
  if (qb->SizeVal() <= 0) qb->Size(kDefaultPageSize);
  // Oldest first, so a page reads as the conversation ran; with the default size, the first page
  // holds the twenty earliest messages.
  qb->SortBy(orm::Sort{"created", std::string(orm::kAsc)});
  // Added on top of whatever the request's own query asks for, so the result stays within this
  // session.
  qb->Must(orm::TermQuery("session_id", lang::Value(id)));
  auto config = modules::common::AppConfig();
  // Without server information the endpoint is empty, and refineAttachmentURLs then leaves the
  // URLs relative.
  const std::string endpoint = config->ServerInfo ? config->ServerInfo->Endpoint : std::string();
  SearchAndWrite(w, r, lang::FromRecord(core::ChatMessage{}), *qb,
                 [&endpoint](std::string_view body) { return refineAttachmentURLs(body, endpoint); });
}

// Checks access to the session first, because the task id is made from the session and message ids
// and the stop call itself is given no caller. The acknowledgement says that the stop was
// requested; no outcome of the stop is examined.
void APIHandler::cancelReplyMessage(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps) {
  const std::string id = SessionID(ps);
  const std::string messageID = GetParameterOrDefault(r, "message_id", "");
  if (!CallerSessionOrRefuse(w, r, id, NotFound(w, id))) return;
  LOG_INFO("cancel reply to message: " + messageID + ", session: " + id);
  service::StopMessageReplyTask(service::GetReplyMessageTaskID(id, messageID));
  WriteAckOKJSON(w);
}

}  // namespace modules::assistant::api
