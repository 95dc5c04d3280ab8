#include <memory>
#include <mutex>

#include "framework/core/api/options.h"
#include "framework/core/global/global.h"
#include "framework/modules/security/oauth.h"
#include "framework/plugins/enterprise/cloud_login.h"
#include "plugins/enterprise/managed/profile/profile.h"

namespace plugins::enterprise::managed::profile {

namespace {

namespace global = ::framework::core::global;
namespace httpserver = ::framework::lib::httpserver;
namespace managed = ::framework::plugins::enterprise;
namespace modsec = ::framework::modules::security;

bool managedMode() {
  auto system = global::Env()->GetSystemConfig();
  return system && system->WebAppConfig.Security.Managed;
}

// A user whose login stored no profile still learns their permission keys.
void profileHandler(httpserver::ResponseWriter& w, httpserver::Request& r, const api::router::Params&) {
  managed::AnswerStoredProfile(w, r, managed::MissingProfile::Empty);
}

}  // namespace

void Register() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!managedMode()) return;
    api::RegisterUIFilter(std::make_shared<IntegrationTenantFilter>());
    // The same login as the managed services' own callback; callbacks run in
    // registration order, so this one answers wherever that one is absent.
    modsec::RegisterOAuthCallback("*", [](std::string_view) { return true; }, managed::ManagedOAuthCallback);
    // Default priority: replaces the profile routes registered before.
    api::HandleUIMethod(api::GET, "/account/profile", profileHandler, api::RequireLogin(), api::AllowOPTIONSS(),
                        api::Feature("feature_cors"));
  });
}

}  // namespace plugins::enterprise::managed::profile
