// File: records.h
// The stored records of the native realm and of API tokens: user accounts
// (index "app-users"), roles (index "app-roles") with the keys they allow and
// deny, and API tokens.
//
// UserAccount lives in the security core's namespace: the core's
// authentication interface names it and leaves its definition to the realm.
// Records belong to whoever holds them; nothing here locks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framework/core/lang/record.h"
#include "framework/core/orm/object_base.h"
#include "framework/core/param/parameters.h"
#include "framework/core/security/backends.h"

namespace framework::core::security {

struct UserAccount : orm::ORMObjectBase {
  std::string Name;
  std::string Email;
  std::vector<std::string> Roles;
  // The bcrypt text; clear only in the reply that hands out a new password.
  std::string Password;
};
DECLARE_RECORD(UserAccount);

}  // namespace framework::core::security

namespace framework::modules::security {

namespace lang = framework::core::lang;
namespace orm = framework::core::orm;
namespace param = framework::core::param;
namespace core_security = framework::core::security;

using UserAccount = core_security::UserAccount;

inline constexpr std::string_view kUserIndexName = "app-users";
inline constexpr std::string_view kRoleIndexName = "app-roles";
inline constexpr std::string_view kAdminRole = "admin";

struct PermissionAssignedToRole {
  std::vector<std::string> AllowedPermissions;
  std::vector<std::string> DeniedPermissions;
};
DECLARE_RECORD(PermissionAssignedToRole);

struct UserRole : orm::ORMObjectBase {
  std::string Name;
  std::string Description;
  PermissionAssignedToRole Grants;
};
DECLARE_RECORD(UserRole);

// An API token. AccessToken holds the SHA-256 (lower-case hex) of the
// token text, never the text itself.
struct AccessToken : orm::ORMObjectBase, param::Parameters {
  std::string Name;
  std::string Description;
  std::string AccessToken;
  std::string Type;
  std::vector<std::string> Resources;
  std::vector<std::string> Permissions;
  int64_t ExpireIn = 0;
};
DECLARE_RECORD(AccessToken);

}  // namespace framework::modules::security
