// File: profile.h
// The managed (multi-tenant) mode's additions of the program: integration
// guests get the tenant of their integration, single sign-on logins store
// the user's profile, and "/account/profile" answers it.
//
//   Register();   // once, from the module registration; nothing unless
//                 // `web.security.managed` is on
//
// The filter and the handlers keep no state and run on request threads.
#pragma once

#include <string_view>

#include "framework/core/api/registration.h"

namespace plugins::enterprise::managed::profile {

namespace api = ::framework::core::api;

// Gives a guest session (one opened through an integration's
// "APP-INTEGRATION-ID" header) the session values "tenant_id" and
// "owner_id" of that integration: its system tenant and its `guest.run_as`.
// Runs right after the login filter (200), before the permission filter.
class IntegrationTenantFilter final : public api::UIFilters {
 public:
  int GetPriority() const override { return 201; }
  api::router::Handle ApplyFilter(std::string_view method, std::string_view path, const api::HandlerOptions* options,
                                  api::router::Handle next) override;
};

// In managed mode: the filter, the login callback for every provider and
// the GET/OPTIONS "/account/profile" routes.
void Register();

}  // namespace plugins::enterprise::managed::profile
