// File: session_access.h
// The access check of the session routes: a session is read through the
// ORM with the caller's context, so its read hooks (owner, administrator)
// decide; a session the caller may not read is reported like one that does
// not exist.
//
//   auto session = LoadCallerSession(r, id);
//   if (!session) return api::WriteOpRecordNotFoundJSON(w, lang::Value(id));
//
// Stateless; any request thread.
#pragma once

#include <optional>
#include <string>

#include "core/chat.h"
#include "framework/lib/httpserver/request.h"

namespace modules::assistant::api {

namespace httpserver = framework::lib::httpserver;

// The session as the caller may read it; none when it is missing, cannot
// be read or the caller may not read it.
std::optional<core::Session> LoadCallerSession(httpserver::Request& r, const std::string& sessionID);

}  // namespace modules::assistant::api
