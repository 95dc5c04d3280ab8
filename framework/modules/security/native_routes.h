// File: native_routes.h
// The web routes of the native realm: roles under "/security/role", accounts
// under "/security/user" and the principal list
// "/security/principal/_search", each requiring its own permission key.
//
// Handlers run on request threads and keep no state; an account's
// generated password is shown only in the reply of its creation.
#pragma once

#include "framework/core/api/router/router.h"
#include "framework/lib/httpserver/request.h"
#include "framework/lib/httpserver/response_writer.h"

namespace framework::modules::security {

namespace httpserver = framework::lib::httpserver;
using Params = framework::core::api::router::Params;

void CreateRole(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps);
void SearchRole(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps);
void UpdateRole(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps);
void DeleteRole(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps);
void GetRole(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps);
void CreateUser(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps);
void SearchUser(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps);
void UpdateUser(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps);
void DeleteUser(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps);
void GetUser(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps);
void SearchPrincipals(httpserver::ResponseWriter& w, httpserver::Request& r, const Params& ps);

// Registers the realm's permission keys and the role routes, and outside
// managed mode the user and principal routes; later calls do nothing more.
void RegisterNativeRoutes(bool managed);

}  // namespace framework::modules::security
