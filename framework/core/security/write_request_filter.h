// File: write_request_filter.h
// The web filter (priority 150, between CORS and login) that guards the
// requests that change state (POST, PUT, PATCH, DELETE):
//  - on routes behind a login, a request that the browser's session cookie
//    authenticates must prove where it comes from: its "Origin" (or, without
//    one, its "Sec-Fetch-Site") names this server or one of the console
//    origins of `web.security.console_origins`; else 403. Requests that
//    carry a bearer token, an API token or an integration header prove
//    themselves (no page can add those to another site's requests);
//  - on routes behind a login, a body must be JSON ("application/json" or
//    a "+json" type) or a multipart upload; else 415;
//  - on every route, a JSON body that does not parse is answered 400 before
//    its handler sees it.
//
//   RegisterSecurityFilters();   // registers it with the other filters
//
// Stateless apart from the console origins, read once when the web server
// wraps its routes; its handlers run on request threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "framework/core/api/registration.h"
#include "framework/lib/httpserver/request.h"

namespace framework::core::security {

class WriteRequestFilter final : public api::UIFilters {
 public:
  int GetPriority() const override { return 150; }
  api::router::Handle ApplyFilter(std::string_view method, std::string_view path, const api::HandlerOptions* options,
                                  api::router::Handle next) override;
};

// Whether the request comes from a page of this server (its Host) or of
// one of `consoleOrigins` ("scheme://host[:port]"): by its Origin, else by
// Sec-Fetch-Site ("same-origin" or "none"). A request with neither header
// was not sent by a browser's page and passes.
bool FromOwnOrigin(const lib::httpserver::Request& r, const std::vector<std::string>& consoleOrigins);

// Whether a Content-Type names JSON: "application/json" or a "+json"
// type, parameters and letter case aside.
bool IsJSONContentType(std::string_view contentType);

}  // namespace framework::core::security
