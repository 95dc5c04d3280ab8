// File: chat_api.h
// The chat routes of the web server: the three streaming entries that store
// a user message and answer with the reply stream ("/chat/_create",
// "/chat/:session_id/_chat", "/assistant/:id/_ask"), and the session
// routes (read, rename, delete, list, open, close, messages, cancel).
//
//   assistant::api::Register();   // once, at start-up: keys, roles, routes
//
// Every route that names a session first loads it under the caller's
// context (the ORM read hooks and sharing), so a session the caller may not
// read answers 404 like a missing one; a route that names an assistant
// checks likewise that the caller may read the assistant record.
//
// The handlers keep no state; a streaming handler holds its request thread
// until its reply has ended (the reply's context is detached from the
// request's, so a client that goes away does not stop it).
#pragma once

#include <string>
#include <string_view>

#include "framework/core/api/handler.h"
#include "framework/core/api/router/params.h"
#include "framework/core/lang/value.h"
#include "framework/lib/httpserver/request.h"
#include "framework/lib/httpserver/response_writer.h"

namespace modules::assistant::api {

namespace lang = framework::core::lang;
namespace httpserver = framework::lib::httpserver;
namespace router = framework::core::api::router;

class APIHandler : public framework::core::api::Handler {
 public:
  // Streaming entries.
  void createChatSession(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps);
  void sendChatMessageV2(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps);
  void askAssistant(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps);
  // Sessions.
  void getSession(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps);
  void updateSession(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps);
  void deleteSession(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps);
  void getChatSessions(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps);
  void openChatSession(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps);
  void closeChatSession(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps);
  void getChatHistoryBySession(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps);
  void cancelReplyMessage(httpserver::ResponseWriter& w, httpserver::Request& r, const router::Params& ps);
};

// Registers the permission keys, the "widget" role's grants, the chat and
// session routes, the ask route and the assistant management routes, and
// hands the reply registry's stop, the assistant count and the assistant
// lookup to the server module. Later calls do nothing.
void Register();

// A search answer's body with each assistant message's attachment link that
// begins with "/" prefixed by `endpoint` (the server's public address); the
// body unchanged when `endpoint` is empty or it has no "hits"."hits" list.
// The decoder's failure.
lang::Result<std::string> refineAttachmentURLs(std::string_view body, std::string_view endpoint);

}  // namespace modules::assistant::api
