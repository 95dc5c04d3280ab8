/*
 * Wraps login routes so that a guest opened through an integration works in an integration's
 * tenant. The session value "integration" marks the guest; the integration is then looked up by
 * the request header, and its tenant and run-as user go into the session before the next handler
 * runs. If the user, header, integration or tenant is missing, a route with optional login goes on
 * without a tenant, while one that requires login answers 403, or panics when there is no user.
 */
#include "core/integration.h"
#include "framework/core/api/options.h"
#include "framework/core/api/writers.h"
#include "framework/core/errors/errors.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/panic.h"
#include "framework/core/security/filters.h"
#include "framework/core/security/session_user.h"
#include "framework/plugins/enterprise/tenant.h"
#include "plugins/enterprise/managed/profile/profile.h"

namespace plugins::enterprise::managed::profile {

namespace {

namespace errors = ::framework::core::errors;
namespace lang = ::framework::core::lang;
namespace httpserver = ::framework::lib::httpserver;
namespace security = ::framework::core::security;
namespace tenancy = ::framework::plugins::enterprise;
namespace orm = ::framework::core::orm;

constexpr std::string_view kIntegrationSessionKey = "integration";

}  // namespace

api::router::Handle IntegrationTenantFilter::ApplyFilter(std::string_view method, std::string_view path,
                                                         const api::HandlerOptions* options, api::router::Handle next) {
  // Other routes get `next` itself back, so they pay nothing per request.
  if (!security::IsLoginRoute(method, path, options)) return next;
  // Copied out so that the returned handler holds no pointer to the options.
  const bool optional = options->OptionLogin;
  return [next = std::move(next), optional](httpserver::ResponseWriter& w, httpserver::Request& r,
                                            const api::router::Params& ps) {
    auto user = security::GetUserFromContext(&r.Context());
    if (!user || !*user) {
      if (optional) return next(w, r, ps);
      throw lang::Panic(errors::New(
          "IntegrationTenantFilter: user not found in context, AuthFilter must run before this filter"));
    }
    // Ordinary users carry their tenant from their login.
    const std::string integrationID = (*user)->GetStringOrDefault(std::string(kIntegrationSessionKey), "");
    if (integrationID.empty()) return next(w, r, ps);

    const std::string header(r.Header.Get(core::kIntegrationHeader));
    if (header.empty()) {
      if (optional) return next(w, r, ps);
      return api::WriteError(w, lang::Sprintf("request header [%s] not found", core::kIntegrationHeader), 403);
    }
    auto integration = core::InternalGetIntegration(header);
    if (!integration) {
      if (optional) return next(w, r, ps);
      return api::WriteError(w, lang::Sprintf("failed to get integration [%s]: %v", header, integration.error()), 403);
    }
    auto [tenant, owner] = tenancy::GetTenantInfo(orm::RecordRef(&*integration));
    if (tenant.empty()) {
      if (optional) return next(w, r, ps);
      return api::WriteError(
          w, lang::Sprintf("tenantID not found, integration [%s] has no [_system.tenant_id] set", header), 403);
    }
    // Changes the user object of the request context, so it has to come before `next`. The owner
    // stored is `guest.run_as`; the one from GetTenantInfo is not used.
    tenancy::SetUserSessionWithTenantInfo(**user, tenant, integration->Guest.RunAs);
    next(w, r, ps);
  };
}

}  // namespace plugins::enterprise::managed::profile
