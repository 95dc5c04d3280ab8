/*
 * Decides administrator rights from the roles on a request's session user or, for a stored record,
 * from its owner's identifier. Both checks answer true at once when authentication is switched
 * off.
 */
#include "modules/common/administrators.h"

#include <algorithm>
#include <vector>

#include "core/users.h"
#include "framework/core/api/options.h"
#include "framework/core/security/session_user.h"

namespace modules::common {

namespace api = framework::core::api;
namespace core_security = framework::core::security;

namespace {

bool HasAdminRole(const std::vector<std::string>& roles) {
  return std::find(roles.begin(), roles.end(), "admin") != roles.end();
}

}  // namespace

bool CallerIsAdministrator(const framework::lib::httpserver::Request& r) {
  if (!api::IsAuthEnable()) return true;
  auto user = core_security::GetUserFromContext(&r.Context());
  // Both levels are tested before the roles are read, so a context with no user, or with a null
  // one, counts as not an administrator.
  return user && *user && HasAdminRole((*user)->Roles);
}

bool OwnedByAdministrator(const std::string& ownerID) {
  return !api::IsAuthEnable() || ownerID.empty() || core::IsAdministrator(ownerID);
}

}  // namespace modules::common
