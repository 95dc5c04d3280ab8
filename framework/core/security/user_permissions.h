// File: user_permissions.h
// Resolving the permissions of a session user: the keys its login method
// gave it, its own keys from the authorization backends and its roles' keys,
// made into a permission set that is cached per user for 30 minutes and
// rebuilt once the permission version moves on.
//
//   UserPermissionPtr set = GetUserPermissions(user);   // also stored into user
//   if (set->ValidateFor(id)) ...
//
// May run on any request thread; the user object belongs to the caller.
#pragma once

#include <vector>

#include "framework/core/security/permission_cache.h"
#include "framework/core/security/session_user.h"

namespace framework::core::security {

inline constexpr const char* kUserPermissionCacheGroup = "UserPermissionCache";

// Every key the user holds, without duplicates, sorted; empty for null.
std::vector<PermissionKey> GetAllPermissionsForUser(const UserSessionInfo* user);
// The user's current set from `cache` (the process-wide one when null) or
// freshly built; it is stored into the user.
UserPermissionPtr GetUserPermissions(UserSessionInfo& user, PermissionCache* cache = nullptr);

}  // namespace framework::core::security
