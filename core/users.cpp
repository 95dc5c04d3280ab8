#include "core/users.h"

#include <algorithm>

#include "framework/core/security/backends.h"
#include "framework/modules/security/records.h"

namespace core {

namespace lang = framework::core::lang;
namespace security = framework::core::security;

bool UserExists(const std::string& userID) {
  return !userID.empty() && security::GetUserByID(userID).has_value();
}

bool IsAdministrator(const std::string& userID) {
  if (userID.empty()) return false;
  const lang::Result<security::FoundUser> found = security::GetUserByID(userID);
  if (!found) return false;
  const auto& roles = found->Account->Roles;
  return std::find(roles.begin(), roles.end(), "admin") != roles.end();
}

}  // namespace core
