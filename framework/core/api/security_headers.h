// File: security_headers.h
// The headers every reply of the servers carries so that a browser treats
// it only as what it says it is: "X-Content-Type-Options: nosniff" always,
// HSTS over TLS, and on the web server the console's page policy (a strict
// Content-Security-Policy, "X-Frame-Options: DENY", "Referrer-Policy:
// same-origin"). The widgets' files load inside other sites' pages, so
// they may be framed. A handler that serves something else (stored
// content, reports) sets its own policy over these.
//
//   chain = api::WithSecurityHeaders(std::move(chain), {.PagePolicy = true, .TLS = tls});
//
// Stateless; any number of request threads use the layer at once.
#pragma once

#include <string_view>

#include "framework/lib/httpserver/handler.h"

namespace framework::core::api {

namespace httpserver = framework::lib::httpserver;

// Scripts, styles and everything else from the page's own origin only
// (images from anywhere: they run nothing); no plug-ins, no foreign base,
// no framing.
inline constexpr std::string_view kConsolePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src * data: blob:; font-src 'self' data:; "
    "connect-src 'self'; object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'";
// The same for the widgets' files, which other sites embed.
inline constexpr std::string_view kWidgetPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src * data: blob:; font-src 'self' data:; "
    "object-src 'none'; base-uri 'self'";
// What user-supplied content (documents, attachments, reports) is served
// under: no script, no plug-in, a unique origin.
inline constexpr std::string_view kInertContentPolicy = "sandbox; default-src 'none'";

struct SecurityHeaderOptions {
  bool PagePolicy = false;  // the console's page policy (the web server)
  bool TLS = false;         // served over TLS: HSTS
};

httpserver::Handler WithSecurityHeaders(httpserver::Handler next, SecurityHeaderOptions options);

// Marks a reply as user content: the inert policy and nosniff. The caller
// still chooses its Content-Disposition, inline only where
// ShownInlineSafely says so.
void SetInertContentPolicy(httpserver::ResponseWriter& w);
// Whether browsers show this type inline without running anything in it:
// png, jpeg, gif, webp and pdf (parameters and letter case aside).
bool ShownInlineSafely(std::string_view contentType);

}  // namespace framework::core::api
