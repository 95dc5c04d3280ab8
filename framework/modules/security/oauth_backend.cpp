/*
 * Grants permissions from configuration alone, matching the user id against the bootstrap
 * administrators of each enabled entry for the session's provider. Roles contribute nothing here,
 * and the login name is not consulted.
 */
#include "framework/modules/security/oauth_backend.h"

#include <algorithm>

#include "framework/core/global/global.h"

namespace framework::modules::security {

std::vector<core_security::PermissionKey> OAuthSecurityBackend::GetPermissionKeysByRoles(
    const lang::Context&, const std::vector<std::string>&) {
  return {};
}

std::vector<core_security::PermissionKey> OAuthSecurityBackend::GetPermissionKeysByUserID(
    const lang::Context&, const std::string& provider, const std::string& userID, const std::string&) {
  auto system = framework::core::global::Env()->GetSystemConfig();
  if (!system) return {};
  for (const auto& [id, entry] : system->WebAppConfig.Security.Authentication.OAuth) {
    if (!entry.Enabled || entry.Provider != provider) continue;
    // Several entries may name the same provider, so a miss here moves on to the next entry.
    const auto& admins = entry.BootstrapAdminUsers;
    if (std::find(admins.begin(), admins.end(), userID) != admins.end()) return core_security::GetAllPermissionKeys();
  }
  return {};
}

}  // namespace framework::modules::security
