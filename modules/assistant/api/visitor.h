// File: visitor.h
// Which guest visitor a chat session belongs to. Every visitor of an
// integration acts as the same `guest.run_as` user, so a session's owner
// cannot tell them apart, and session identifiers are not secret. The
// widget keeps a random 128-bit visitor secret of its own and sends it in
// "APP-VISITOR-ID"; a session a guest creates records the visitor's key
// (the SHA-256 of that secret, so the stored record does not hold the
// secret itself), and a guest request reaches only sessions recorded with
// its own key.
//
//   std::optional<std::string> key = VisitorKeyOf(r);   // none: no valid secret sent
//   if (!GuestMayUseSession(r, session)) ...            // 403
//
// Stateless; any request thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/chat.h"
#include "framework/lib/httpserver/request.h"

namespace modules::assistant::api {

namespace httpserver = framework::lib::httpserver;

inline constexpr std::string_view kVisitorHeader = "APP-VISITOR-ID";

// The key of the secret in "APP-VISITOR-ID": 32 hexadecimal digits (128
// bits, either case); none when the header is absent or has another form.
std::optional<std::string> VisitorKeyOf(const httpserver::Request& r);

// Whether the request comes from a guest of an integration.
bool IsGuestRequest(httpserver::Request& r);

// True for every caller but a guest; a guest only when the session records
// the key of the visitor secret the request carries.
bool GuestMayUseSession(httpserver::Request& r, const core::Session& session);

}  // namespace modules::assistant::api
