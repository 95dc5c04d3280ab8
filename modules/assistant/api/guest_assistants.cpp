// The guest side of the chat routes' assistant lookup.
#include "modules/assistant/api/guest_assistants.h"

#include <algorithm>

#include "framework/core/security/session_user.h"

namespace modules::assistant::api {

namespace {

namespace security = framework::core::security;

// The session value the integration login sets for its guests.
constexpr std::string_view kGuestIntegrationKey = "integration";
// What the widgets ask for when their integration lists no assistant.
constexpr std::string_view kFallbackAssistant = "default";

}  // namespace

bool IntegrationOffersAssistant(const core::Integration& integration, const std::string& id) {
  const std::vector<std::string>& offered = integration.EnabledModule.AIChat.Assistants;
  if (offered.empty()) return id == kFallbackAssistant;
  return std::find(offered.begin(), offered.end(), id) != offered.end();
}

bool GuestMayUseAssistant(httpserver::Request& r, const std::string& id) {
  auto user = security::GetUserFromContext(&r.Context());
  if (!user || !*user || !(*user)->Has(std::string(kGuestIntegrationKey))) return true;
  const std::string integrationID = (*user)->GetStringOrDefault(std::string(kGuestIntegrationKey), "");
  auto integration = core::InternalGetIntegration(integrationID);
  return integration && IntegrationOffersAssistant(*integration, id);
}

}  // namespace modules::assistant::api
