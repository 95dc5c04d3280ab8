// Registration of the chat API: permission keys, the widget role's grants,
// the routes with their OPTIONS twins, and the reply registry's stop for
// the server module.
#include <mutex>

#include "core/integration.h"
#include "framework/core/api/bind_method.h"
#include "framework/core/api/options.h"
#include "framework/core/api/registration.h"
#include "framework/core/security/permission.h"
#include "modules/assistant/api/chat_api.h"
#include "modules/assistant/api/provider_check.h"
#include "modules/assistant/service/assistant_lookup.h"
#include "modules/assistant/service/reply_task.h"
#include "modules/common/common.h"

namespace modules::assistant::api {

namespace {

namespace api = framework::core::api;
namespace core_security = framework::core::security;

constexpr std::string_view kCategory = "ruvo";

// Builds the permission key for an action on a resource within this file's category, so that the
// grants and the routes spell a key the same way.
std::string Key(std::string_view resource, std::string_view action) {
  return core_security::GetSimplePermission(kCategory, resource, action);
}

using Method = void (APIHandler::*)(httpserver::ResponseWriter&, httpserver::Request&, const router::Params&);

// Turns a pointer to an APIHandler member into the handle the router calls, so the table below can
// name plain members.
router::Handle Bind(Method method) { return api::BindMethod(method); }

// One row of the route table. Method and path refer to constants and literals, while the
// permission is an own copy of a key built at registration. An OPTIONS twin is a row of its own
// with the same path, handler and permission as its partner.
struct Route {
  const api::Method& method;
  std::string_view path;
  Method handler;
  std::string permission;
  bool throttle;
};

}  // namespace

// Sets up the permission keys first, then the widget role's grants, the routes and last the
// services for the server module. Repeated or concurrent calls do the work once, and a concurrent
// caller returns only after it is done; if the work throws, std::call_once lets the next call try
// again.
void Register() {
  static std::once_flag once;
  std::call_once(once, [] {
    const std::string sessionCreate = Key("session", "create");
    const std::string sessionUpdate = Key("session", "update");
    const std::string sessionRead = Key("session", "read");
    const std::string sessionDelete = Key("session", "delete");
    const std::string sessionSearch = Key("session", "search");
    const std::string viewAll = Key("session", "view_all_session_history");
    const std::string viewSingle = Key("session", "view_single_session_history");
    const std::string assistantCreate = Key("assistant", "create");
    const std::string assistantUpdate = Key("assistant", "update");
    const std::string assistantRead = Key("assistant", "read");
    const std::string assistantDelete = Key("assistant", "delete");
    const std::string assistantSearch = Key("assistant", "search");
    const std::string assistantAsk = Key("assistant", "ask");
    // A plain name that does not go through Key, so it carries no category or resource. Code that
    // checks this permission must use the same bare string.
    const std::string cancelSession = "cancel_session";

    core_security::GetOrInitPermissionKeys({sessionCreate, sessionUpdate, sessionRead, assistantAsk, sessionDelete,
                                            sessionSearch, viewAll, viewSingle, cancelSession});
    core_security::GetOrInitPermissionKeys(
        {assistantCreate, assistantUpdate, assistantRead, assistantAsk, assistantDelete, assistantSearch});
    // The grant leaves out sessionRead, sessionUpdate, sessionDelete and viewAll. By itself it
    // therefore does not open GET, PUT or DELETE on "/chat/:session_id", nor the "/chat/_history"
    // list; a widget user reaches a session through the routes that ask for viewSingle or
    // sessionCreate.
    core_security::RegisterPermissionsToRole(core::kWidgetRole,
                                             {sessionCreate, sessionSearch, viewSingle, assistantRead,
                                              assistantSearch, assistantAsk, cancelSession});

    // Every route here allows cross-origin requests; the POST entries that
    // start a reply are throttled too (their OPTIONS twins are not).
    const Route routes[] = {
        {api::GET, "/chat/_history", &APIHandler::getChatSessions, viewAll, false},
        {api::OPTIONS, "/chat/_history", &APIHandler::getChatSessions, viewAll, false},
        {api::POST, "/chat/_create", &APIHandler::createChatSession, sessionCreate, true},
        {api::OPTIONS, "/chat/_create", &APIHandler::createChatSession, sessionCreate, false},
        {api::POST, "/chat/:session_id/_chat", &APIHandler::sendChatMessageV2, sessionCreate, true},
        {api::OPTIONS, "/chat/:session_id/_chat", &APIHandler::sendChatMessageV2, sessionCreate, false},
        {api::GET, "/chat/:session_id", &APIHandler::getSession, sessionRead, false},
        {api::PUT, "/chat/:session_id", &APIHandler::updateSession, sessionUpdate, false},
        {api::DELETE, "/chat/:session_id", &APIHandler::deleteSession, sessionDelete, false},
        {api::POST, "/chat/:session_id/_cancel", &APIHandler::cancelReplyMessage, viewSingle, false},
        {api::OPTIONS, "/chat/:session_id/_cancel", &APIHandler::cancelReplyMessage, viewSingle, false},
        {api::POST, "/chat/:session_id/_open", &APIHandler::openChatSession, viewSingle, false},
        {api::OPTIONS, "/chat/:session_id/_open", &APIHandler::openChatSession, viewSingle, false},
        {api::POST, "/chat/:session_id/_close", &APIHandler::closeChatSession, viewSingle, false},
        {api::OPTIONS, "/chat/:session_id/_close", &APIHandler::closeChatSession, viewSingle, false},
        {api::GET, "/chat/:session_id/_history", &APIHandler::getChatHistoryBySession, viewSingle, false},
        {api::OPTIONS, "/chat/:session_id/_history", &APIHandler::getChatHistoryBySession, viewSingle, false},
        {api::POST, "/assistant/:id/_ask", &APIHandler::askAssistant, assistantAsk, true},
        {api::OPTIONS, "/assistant/:id/_ask", &APIHandler::askAssistant, assistantAsk, false},
    };
    for (const Route& route : routes) {
      // The options are built afresh for each row, so a throttle added for one route does not
      // carry over to the next.
      std::vector<api::RouteOption> options{api::RequirePermission(route.permission), api::Feature("feature_cors")};
      // Holds for three rows: POST on _create, _chat and _ask. A new route that starts a reply
      // needs true in its last column to be throttled.
      if (route.throttle) options.push_back(api::Feature("fingerprint_throttle"));
      api::HandleUIMethodWith(route.method, route.path, Bind(route.handler), options);
    }
    // Trying a provider before it is saved is part of making one; it talks
    // to the provider through this package's model clients.
    api::HandleUIMethod(api::POST, "/model_provider/_test", CheckModelProvider, api::RequireLogin(),
                        api::RequirePermission(Key("model_provider", "create")));

    // What the server module calls: its stop cancels the replies still
    // running; its provider information counts the assistants.
    modules::common::AssistantServices services;
    // Plain functions handed over as callbacks let the server module reach this one through
    // modules::common, without including the assistant service headers.
    services.StopAllMessageReplyTasks = [] { return service::StopAllMessageReplyTasks(); };
    services.CountAssistants = [] { return service::CountAssistants(); };
    // Has three outcomes the caller must tell apart: an error when the lookup failed, a null
    // pointer inside a successful result when there is no such assistant, and otherwise a record
    // of the caller's own. Testing the result alone is not enough before using the pointer.
    services.InternalGetAssistant = [](const std::string& id) -> lang::Result<std::shared_ptr<core::Assistant>> {
      // The callback receives just an id and no request, so the lookup runs on the background
      // context and is not tied to any request's cancellation.
      service::AssistantLookup found = service::InternalGetAssistant(lang::Background(), id);
      // The error is tested before Exists, so that a failed lookup is not reported as a missing
      // assistant.
      if (found.Err) return lang::Fail(found.Err);
      // A copy: the prepared record is shared and must not change.
      if (!found.Exists || !found.Assistant) return std::shared_ptr<core::Assistant>();
      return std::make_shared<core::Assistant>(*found.Assistant);
    };
    // Registered last and moved, so the local struct must not be used after this.
    modules::common::RegisterAssistantServices(std::move(services));
  });
}

}  // namespace modules::assistant::api
