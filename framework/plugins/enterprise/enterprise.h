// File: enterprise.h
// The managed multi-tenant mode's start-up. When `web.security.managed` is
// true at registration time (before module set-up), Register installs, in
// this order: the tenant hooks of the ORM, the "cloud" profile provider, the
// authorization backend "cloud", the authorization and principal routes
// with the admin role's keys, the background job "refresh principal's
// cache" (when `enterprise.security.rbac.principal_provider` is valid and
// `auto_refresh` is on), the entity provider of "user" and "team", the
// managed login callback and the override of GET "/account/profile".
// With the mode off it does nothing.
//
//   framework::plugins::enterprise::Register();   // after the security module's Register
#pragma once

namespace framework::plugins::enterprise {

// Later calls do nothing.
void Register();

}  // namespace framework::plugins::enterprise
