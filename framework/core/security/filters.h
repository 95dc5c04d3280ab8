// File: filters.h
// The web filters that enforce a route's login and permission options:
// AuthFilter (priority 200) finds the user through the login-method chain
// and refuses anonymous requests to routes that require a login;
// PermissionFilter (500) refuses users lacking any of the route's keys.
// Both apply only while `web.security.enabled` is on when the web server
// starts; routes they do not apply to carry no cost at request time.
//
//   RegisterSecurityFilters();   // once, from the entry point: all seven filters
//
// The filters keep no state; the handlers they return run on request threads.
#pragma once

#include <string_view>

#include "framework/core/api/registration.h"

namespace framework::core::security {

class AuthFilter final : public api::UIFilters {
 public:
  int GetPriority() const override { return 200; }
  api::router::Handle ApplyFilter(std::string_view method, std::string_view path, const api::HandlerOptions* options,
                                  api::router::Handle next) override;
};

class PermissionFilter final : public api::UIFilters {
 public:
  int GetPriority() const override { return 500; }
  api::router::Handle ApplyFilter(std::string_view method, std::string_view path, const api::HandlerOptions* options,
                                  api::router::Handle next) override;
};

// Whether a web filter of logins concerns the route: its options require a
// login or allow an optional one, and web security is on. Otherwise logs
// the route at debug level as skipped.
bool IsLoginRoute(std::string_view method, std::string_view path, const api::HandlerOptions* options);

// Registers the seven web filters of the package (access log 0, throttle 20,
// CORS 100, write requests 150, login 200, permission 500, masking 1000) and the login
// methods; later calls do nothing.
void RegisterSecurityFilters();

}  // namespace framework::core::security
