/*
 * Collects a user's permission keys from the user object, the authorization backends and the
 * roles, and turns them into a cached permission set. GetUserPermissions tries the cache first and
 * falls back to GetAllPermissionsForUser; either way the resulting set is also stored into the
 * user.
 */
#include "framework/core/security/user_permissions.h"

#include <algorithm>
#include <unordered_set>

#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/security/backends.h"

namespace framework::core::security {

namespace {

constexpr auto kCacheLifetime = lang::Duration::Minutes(30);

void AppendUserOwnKeys(const UserSessionInfo& user, std::vector<PermissionKey>& keys) {
  auto backends = AuthorizationBackends();
  lang::Context ctx = lang::Background();
  // Parameters' getters are not const, but reading changes nothing.
  auto teams = const_cast<UserSessionInfo&>(user).GetStringArray("teams_id");
  // Teams travel in the context because the backend call has no parameter for them; without teams
  // the context value is simply not set.
  if (teams.found) ctx = lang::WithValue(ctx, kTeamsContextKey, std::move(teams.value));
  for (auto& backend : backends) {
    auto got = backend->GetPermissionKeysByUserID(ctx, user.Provider, user.UserID, user.Login);
    keys.insert(keys.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
  }
}

}  // namespace

std::vector<PermissionKey> GetAllPermissionsForUser(const UserSessionInfo* user) {
  if (user == nullptr) return {};
  std::vector<PermissionKey> keys = user->GetPermissionKeys();
  AppendUserOwnKeys(*user, keys);
  if (!user->Roles.empty()) {
    // A failed role look-up, such as with no backend registered, adds nothing; keys from the other
    // sources still count.
    if (auto byRole = GetPermissionKeysByRole(user->Roles))
      keys.insert(keys.end(), std::make_move_iterator(byRole->begin()), std::make_move_iterator(byRole->end()));
  }
  // unique drops only neighbouring duplicates, so the sort has to come first: {b, a, b} becomes
  // {a, b}.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

UserPermissionPtr GetUserPermissions(UserSessionInfo& user, PermissionCache* cache) {
  if (cache == nullptr) cache = &UserPermissionCache();
  const std::string key = user.GetKey();
  // A user whose own set is out of date skips the cache and goes straight to the rebuild.
  if (!user.UserAssignedPermission || !user.UserAssignedPermission->NeedRefresh()) {
    if (UserPermissionPtr hit = cache->Get(kUserPermissionCacheGroup, key)) {
      // An entry can be within its lifetime and still be built at an old version; it then falls
      // through, and the Put below stores the new set under the same key.
      if (!hit->NeedRefresh()) {
        if (lang::DebugMode()) {
          LOG_DEBUG("hit permission cache");
          hit->Dump();
        }
        user.UserAssignedPermission = hit;
        return hit;
      }
      if (lang::DebugMode()) LOG_DEBUG("hit permission cache, but invalid, need refresh");
    }
  }
  std::vector<PermissionKey> keys = GetAllPermissionsForUser(&user);
  if (lang::log::Enabled(lang::log::Level::Trace)) {
    std::string text;
    for (const auto& k : keys) text.append(text.empty() ? "" : " ").append(k);
    LOG_TRACE("get user's permissions:", "[" + text + "]");
  }
  UserPermissionPtr set = NewUserAssignedPermission(keys, {});
  user.UserAssignedPermission = set;
  cache->Put(kUserPermissionCacheGroup, key, set, kCacheLifetime);
  return set;
}

}  // namespace framework::core::security
