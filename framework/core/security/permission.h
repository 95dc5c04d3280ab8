// File: permission.h
// Permission keys and their dense ids, the permission version and the role
// registry. A key names a category, a resource and an action
// ("generic#security:permission/read"); the process-wide registry gives each
// key an id (from 1, never reused) so that a user's permissions can be held
// as a bitmap of ids.
//
//   PermissionKey key = GetOrInitPermission("generic", "security:user", "read");
//   PermissionID id = GetOrInitPermissionKey(key);          // same id every time
//   RegisterPermissionsToRole("editor", {key});             // bumps the version
//
// Every function may be called from any thread. Each registry has its own
// reader-writer lock; a role registration holds the role registry's lock
// while it registers keys (always in that order). Lookups of unknown ids or
// keys throw lang::Panic with the errors given below.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "framework/core/lang/record.h"

namespace framework::core::security {

using PermissionKey = std::string;
using PermissionID = uint32_t;

// "%s#%s/%s" of the three parts; registers nothing and validates nothing.
PermissionKey GetSimplePermission(std::string_view category, std::string_view resource, std::string_view action);
// The same key, registered.
PermissionKey GetOrInitPermission(std::string_view category, std::string_view resource, std::string_view action);
// The key's id, registering the key first when it is new.
PermissionID GetOrInitPermissionKey(std::string_view key);
// The ids of the keys in their order, registering new ones.
std::vector<PermissionID> GetOrInitPermissionKeys(const std::vector<PermissionKey>& keys);
// The key of a registered id; "invalid permission, id: %v not registered" otherwise.
PermissionKey MustGetPermissionKey(PermissionID id);
// The ids of registered keys in order; "invalid permission, key: %v not
// registered" for an unknown one. Registers nothing.
std::vector<PermissionID> MustRegisterPermissionByKeys(const std::vector<PermissionKey>& keys);
// Every registered key, sorted by byte order.
std::vector<PermissionKey> GetAllPermissionKeys();

// The parts of a key: category before the first "#", resource up to the
// first "/" of the rest, action after it.
struct PermissionParts {
  std::string Category;
  std::string Resource;
  std::string Action;
};
PermissionParts parsePermissionKey(std::string_view key);

// One entry of the permission list.
struct PermissionItem {
  std::string ID;
  std::string Description;
  std::string Category;
  std::string Resource;
  std::string Action;
  std::string Order;
};
DECLARE_RECORD(PermissionItem);
// One item per registered key, sorted by key.
std::vector<PermissionItem> GetPermissionItems();

// Keys to ids and back. Keys are never removed.
class PermissionRegistry {
 public:
  PermissionRegistry() = default;
  PermissionRegistry(const PermissionRegistry&) = delete;
  PermissionRegistry& operator=(const PermissionRegistry&) = delete;

  PermissionID GetOrInitPermissionIDByKey(std::string_view key);
  // Throw lang::Panic for an unknown key or id.
  PermissionID MustGetPermissionIDByKey(std::string_view key) const;
  PermissionKey MustGetPermissionKeyByID(PermissionID id) const;
  // The key of an id, or empty when it is unknown.
  PermissionKey KeyByID(PermissionID id) const;
  // Every key, sorted.
  std::vector<PermissionKey> SortedKeys() const;

 private:
  mutable std::shared_mutex locker_;
  PermissionID nextPermissionID_ = 1;
  std::unordered_map<PermissionKey, PermissionID> permMap_;
  std::unordered_map<PermissionID, PermissionKey> revPermMap_;
};
std::unique_ptr<PermissionRegistry> NewPermissionRegistry();
// The process-wide registry.
PermissionRegistry& GlobalPermissionRegistry();

// The permission version: a set built at version v is stale once the
// counter exceeds v.
void IncreasePermissionVersion();
int32_t GetPermissionVersion();
bool NeedRefreshPermission(int32_t version);

// Role name to the keys registered for it. Registering also gives the keys
// ids and bumps the permission version once.
class RoleRegistry {
 public:
  RoleRegistry() = default;
  RoleRegistry(const RoleRegistry&) = delete;
  RoleRegistry& operator=(const RoleRegistry&) = delete;

  // The role's keys (an empty set for a new role, which is created).
  std::unordered_set<PermissionKey> GetOrInitRole(std::string_view role);
  void RegisterPermissionsForRole(std::string_view role, const std::vector<PermissionKey>& keys);
  void ReplacePermissionsForRole(std::string_view role, const std::vector<PermissionKey>& keys);

 private:
  mutable std::shared_mutex locker_;
  std::map<std::string, std::unordered_set<PermissionKey>, std::less<>> roleMap_;
};
std::unique_ptr<RoleRegistry> NewRoleRegistry();
RoleRegistry& GlobalRoleRegistry();

void RegisterPermissionsToRole(std::string_view role, const std::vector<PermissionKey>& keys);
// RegisterPermissionsToRole(role, {key}) for each role: one bump per role.
void AssignPermissionsToRoles(const PermissionKey& key, const std::vector<std::string>& roles);
void ReplacePermissionsForRole(std::string_view role, const std::vector<PermissionKey>& keys);

// Hash sets of keys.
using PermissionHashSet = std::unordered_set<PermissionKey>;
PermissionHashSet ConvertPermissionKeysToHashSet(const std::vector<PermissionKey>& keys);
// The members in the set's order; empty for a null or empty set.
std::vector<PermissionKey> ConvertPermissionHashSetToKeys(const PermissionHashSet* set);
// The members common to both, walking the smaller one.
PermissionHashSet IntersectSetsFast(const PermissionHashSet& first, const PermissionHashSet& second);

}  // namespace framework::core::security
