// File: permission_routes.h
// The permission list route: GET "/security/permission/" answers every
// registered key as a PermissionItem, sorted by key, to users holding
// "generic#security:permission/read".
#pragma once

#include "framework/lib/httpserver/request.h"
#include "framework/lib/httpserver/response_writer.h"

namespace framework::core::security {

// The handler of the list route.
void ListPermission(lib::httpserver::ResponseWriter& w, lib::httpserver::Request& r);
// Registers the key and the route; later calls do nothing.
void RegisterPermissionRoutes();

}  // namespace framework::core::security
