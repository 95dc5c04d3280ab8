// File: api_token_routes.h
// The four routes of API tokens under "/auth/access_token": issue (the only
// reply that shows a token's text), list (texts masked, only the caller's
// own tokens), change and revoke.
#pragma once

#include "framework/core/api/router/router.h"
#include "framework/core/lang/record.h"
#include "framework/lib/httpserver/request.h"
#include "framework/lib/httpserver/response_writer.h"

namespace framework::modules::security {

namespace httpserver = framework::lib::httpserver;
using Params = framework::core::api::router::Params;

// The body of an issue or a change.
struct AccessTokenRequest {
  std::string Name;
  std::string Description;
  std::vector<std::string> Permissions;
};
DECLARE_RECORD(AccessTokenRequest);

void RequestAccessToken(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps);
void SearchAccessToken(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps);
void UpdateAccessToken(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps);
void DeleteAccessToken(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps);

// Registers the four routes.
void RegisterAccessTokenRoutes();

}  // namespace framework::modules::security
