// File: session_access.h
// The access check of the session routes: a session is read through the
// ORM with the caller's context, so its read hooks (owner, administrator)
// decide; a session the caller may not read is reported like one that does
// not exist. A guest of an integration, who acts as the integration's
// shared user, further reaches only the sessions of its own visitor secret
// (visitor.h), and is told so with 403.
//
//   auto session = CallerSessionOrRefuse(w, r, id, [&] { WriteOpRecordNotFoundJSON(w, lang::Value(id)); });
//   if (!session) return;                          // the refusal is written
//
// Stateless; any request thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/chat.h"
#include "framework/lib/httpserver/request.h"
#include "framework/lib/httpserver/response_writer.h"

namespace modules::assistant::api {

namespace httpserver = framework::lib::httpserver;

// The session as the caller may read it; none when it is missing, cannot
// be read or the caller may not read it.
std::optional<core::Session> LoadCallerSession(httpserver::Request& r, const std::string& sessionID);

// LoadCallerSession, then the guest's visitor check. On a refusal writes
// it and gives none: `missing` for a session LoadCallerSession gives none
// for, 403 "the session belongs to another visitor" for a guest's request
// without that session's visitor secret.
std::optional<core::Session> CallerSessionOrRefuse(httpserver::ResponseWriter& w, httpserver::Request& r,
                                                   const std::string& sessionID,
                                                   const std::function<void()>& missing);

}  // namespace modules::assistant::api
