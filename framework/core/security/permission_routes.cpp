/*
 * Answers the registered permissions as JSON and binds that handler to a route which itself
 * demands a permission. Registration runs once per process and registers the key before the route
 * that requires it.
 */
#include "framework/core/security/permission_routes.h"

#include <mutex>

#include "framework/core/api/handler.h"
#include "framework/core/api/options.h"
#include "framework/core/api/registration.h"
#include "framework/core/api/writers.h"
#include "framework/core/lang/json.h"
#include "framework/core/security/permission.h"

namespace framework::core::security {

void ListPermission(lib::httpserver::ResponseWriter& w, lib::httpserver::Request&) {
  // Encoding into memory first lets a failure still be answered as an error, before any of the
  // list is written.
  auto text = lang::json::Encode(GetPermissionItems());
  if (!text) {
    api::Error(w, text.error());
    return;
  }
  api::WriteJSONBytes(w, *text, 200);
}

void RegisterPermissionRoutes() {
  static std::once_flag once;
  std::call_once(once, [] {
    PermissionKey read = GetOrInitPermission("generic", "security:permission", "read");
    api::HandleUIMethod(
        api::GET, "/security/permission/",
        [](lib::httpserver::ResponseWriter& w, lib::httpserver::Request& r, const api::router::Params&) {
          ListPermission(w, r);
        },
        api::RequirePermission(read));
  });
}

}  // namespace framework::core::security
