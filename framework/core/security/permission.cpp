/*
 * Keeps two process-wide registries: one gives each permission key a numeric id, the other maps
 * role names to sets of keys. Adding keys to a role also registers them in the first, so a role
 * never holds a key without an id. Each change to a role then raises a shared version counter,
 * which lets holders of derived permission data notice that it is out of date. Both registries
 * guard their maps with a lock of their own.
 */
#include "framework/core/security/permission.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "framework/core/lang/format.h"
#include "framework/core/lang/panic.h"

namespace framework::core::security {

namespace lang = framework::core::lang;

namespace {
// Shared by every RoleRegistry, not only the global one, so a change in any of them makes earlier
// versions stale.
std::atomic<int32_t> permissionVersion{0};
}  // namespace

// Joins the parts as category#resource/action: "data", "note" and "read" give "data#note/read".
// The 2 in the reserve is for the separators.
PermissionKey GetSimplePermission(std::string_view category, std::string_view resource, std::string_view action) {
  PermissionKey key;
  key.reserve(category.size() + resource.size() + action.size() + 2);
  key.append(category).append("#").append(resource).append("/").append(action);
  return key;
}

PermissionKey GetOrInitPermission(std::string_view category, std::string_view resource, std::string_view action) {
  PermissionKey key = GetSimplePermission(category, resource, action);
  GetOrInitPermissionKey(key);
  return key;
}

PermissionID GetOrInitPermissionKey(std::string_view key) {
  return GlobalPermissionRegistry().GetOrInitPermissionIDByKey(key);
}

std::vector<PermissionID> GetOrInitPermissionKeys(const std::vector<PermissionKey>& keys) {
  std::vector<PermissionID> ids;
  ids.reserve(keys.size());
  for (const auto& key : keys) ids.push_back(GetOrInitPermissionKey(key));
  return ids;
}

PermissionKey MustGetPermissionKey(PermissionID id) { return GlobalPermissionRegistry().MustGetPermissionKeyByID(id); }

// Looks the ids up without adding anything: the first unknown key throws and no list is returned.
// Keys must have been registered beforehand.
std::vector<PermissionID> MustRegisterPermissionByKeys(const std::vector<PermissionKey>& keys) {
  std::vector<PermissionID> ids;
  ids.reserve(keys.size());
  for (const auto& key : keys) ids.push_back(GlobalPermissionRegistry().MustGetPermissionIDByKey(key));
  return ids;
}

std::vector<PermissionKey> GetAllPermissionKeys() { return GlobalPermissionRegistry().SortedKeys(); }

// Splits at the first '#' and then at the first '/' after it, so "data#note/read" gives data, note
// and read, and "a#b/c/d" gives the action "c/d". Without '#' the category stays empty; without
// '/' the rest becomes the resource.
PermissionParts parsePermissionKey(std::string_view key) {
  PermissionParts parts;
  std::string_view rest = key;
  if (size_t hash = key.find('#'); hash != std::string_view::npos) {
    parts.Category = std::string(key.substr(0, hash));
    rest = key.substr(hash + 1);
  }
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
    parts.Resource = std::string(rest.substr(0, slash));
    parts.Action = std::string(rest.substr(slash + 1));
  } else {
    parts.Resource = std::string(rest);
  }
  return parts;
}

std::vector<PermissionItem> GetPermissionItems() {
  std::vector<PermissionItem> items;
  for (auto& key : GetAllPermissionKeys()) {
    PermissionParts parts = parsePermissionKey(key);
    PermissionItem item;
    // The key can be moved only because it has already been parsed and the parts hold their own
    // copies.
    item.ID = std::move(key);
    item.Category = std::move(parts.Category);
    item.Resource = std::move(parts.Resource);
    item.Action = std::move(parts.Action);
    items.push_back(std::move(item));
  }
  return items;
}

PermissionID PermissionRegistry::GetOrInitPermissionIDByKey(std::string_view key) {
  // Takes the exclusive lock even for a lookup, because finding the key missing and adding it must
  // be one step. Otherwise two threads could give the same key different ids.
  std::unique_lock lock(locker_);
  std::string owned(key);
  if (auto it = permMap_.find(owned); it != permMap_.end()) return it->second;
  PermissionID id = nextPermissionID_++;
  permMap_.emplace(owned, id);
  // Both maps change under the same lock, so every id handed out can be turned back into its key.
  revPermMap_.emplace(id, std::move(owned));
  return id;
}

PermissionID PermissionRegistry::MustGetPermissionIDByKey(std::string_view key) const {
  std::shared_lock lock(locker_);
  if (auto it = permMap_.find(std::string(key)); it != permMap_.end()) return it->second;
  throw lang::Panic(lang::NewError(lang::Sprintf("invalid permission, key: %v not registered", key)));
}

PermissionKey PermissionRegistry::MustGetPermissionKeyByID(PermissionID id) const {
  std::shared_lock lock(locker_);
  if (auto it = revPermMap_.find(id); it != revPermMap_.end()) return it->second;
  throw lang::Panic(lang::NewError(lang::Sprintf("invalid permission, id: %v not registered", id)));
}

// The lenient lookup: an unknown id gives an empty key where MustGetPermissionKeyByID throws.
PermissionKey PermissionRegistry::KeyByID(PermissionID id) const {
  std::shared_lock lock(locker_);
  auto it = revPermMap_.find(id);
  return it == revPermMap_.end() ? PermissionKey() : it->second;
}

std::vector<PermissionKey> PermissionRegistry::SortedKeys() const {
  std::vector<PermissionKey> keys;
  {
    std::shared_lock lock(locker_);
    keys.reserve(permMap_.size());
    for (const auto& [key, id] : permMap_) keys.push_back(key);
  }
  // Sorting works on the copied keys after the lock is released, so it does not hold up writers.
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::unique_ptr<PermissionRegistry> NewPermissionRegistry() { return std::make_unique<PermissionRegistry>(); }

PermissionRegistry& GlobalPermissionRegistry() {
  static PermissionRegistry* registry = new PermissionRegistry();  // outlives every thread
  return *registry;
}

void IncreasePermissionVersion() { permissionVersion.fetch_add(1); }
int32_t GetPermissionVersion() { return permissionVersion.load(); }
// True only when the counter has moved past the caller's version: 3 against 4 needs a refresh, 4
// against 4 does not.
bool NeedRefreshPermission(int32_t version) { return version < GetPermissionVersion(); }

// Returns a copy of the role's set, so changing it does not change the role. An unknown role is
// added with no permissions, without raising the version.
std::unordered_set<PermissionKey> RoleRegistry::GetOrInitRole(std::string_view role) {
  std::unique_lock lock(locker_);
  auto it = roleMap_.find(role);
  if (it == roleMap_.end()) it = roleMap_.emplace(std::string(role), std::unordered_set<PermissionKey>()).first;
  return it->second;
}

void RoleRegistry::RegisterPermissionsForRole(std::string_view role, const std::vector<PermissionKey>& keys) {
  {
    std::unique_lock lock(locker_);
    auto it = roleMap_.find(role);
    if (it == roleMap_.end()) it = roleMap_.emplace(std::string(role), std::unordered_set<PermissionKey>()).first;
    for (const auto& key : keys) {
      it->second.insert(key);
      // This takes the permission registry's lock while the role lock is held. Code running under
      // the permission lock must therefore never call into a role registry, or the two could
      // deadlock.
      GetOrInitPermissionKey(key);
    }
  }
  // Raised after the new keys are in place, so whoever sees the new version also finds the new
  // set. It rises even when no key was new.
  IncreasePermissionVersion();
}

void RoleRegistry::ReplacePermissionsForRole(std::string_view role, const std::vector<PermissionKey>& keys) {
  {
    std::unique_lock lock(locker_);
    // Clearing and refilling happen under one lock, so readers never see a half-filled set. An
    // empty list leaves the role with no permissions; dropped keys keep their ids in the
    // permission registry.
    auto& set = roleMap_[std::string(role)];
    set.clear();
    for (const auto& key : keys) {
      set.insert(key);
      GetOrInitPermissionKey(key);
    }
  }
  IncreasePermissionVersion();
}

std::unique_ptr<RoleRegistry> NewRoleRegistry() { return std::make_unique<RoleRegistry>(); }

RoleRegistry& GlobalRoleRegistry() {
  static RoleRegistry* registry = new RoleRegistry();  // outlives every thread
  return *registry;
}

void RegisterPermissionsToRole(std::string_view role, const std::vector<PermissionKey>& keys) {
  GlobalRoleRegistry().RegisterPermissionsForRole(role, keys);
}

void AssignPermissionsToRoles(const PermissionKey& key, const std::vector<std::string>& roles) {
  // Each role is a separate registration, so three roles raise the version by three.
  for (const auto& role : roles) RegisterPermissionsToRole(role, {key});
}

void ReplacePermissionsForRole(std::string_view role, const std::vector<PermissionKey>& keys) {
  GlobalRoleRegistry().ReplacePermissionsForRole(role, keys);
}

PermissionHashSet ConvertPermissionKeysToHashSet(const std::vector<PermissionKey>& keys) {
  return PermissionHashSet(keys.begin(), keys.end());
}

std::vector<PermissionKey> ConvertPermissionHashSetToKeys(const PermissionHashSet* set) {
  // Null counts as an empty set. The order of the returned keys is unspecified.
  if (set == nullptr) return {};
  return std::vector<PermissionKey>(set->begin(), set->end());
}

PermissionHashSet IntersectSetsFast(const PermissionHashSet& first, const PermissionHashSet& second) {
  // Walks the smaller set and looks its keys up in the other: sets of 2 and 1000 keys cost 2
  // lookups. On equal sizes the first is walked.
  const PermissionHashSet& walk = second.size() < first.size() ? second : first;
  const PermissionHashSet& probe = &walk == &first ? second : first;
  PermissionHashSet out;
  for (const auto& key : walk)
    if (probe.contains(key)) out.insert(key);
  return out;
}

DESCRIBE_RECORD(PermissionItem, NO_BASES,
  (ID,          R"(json:"id")"),
  (Description, R"(json:"description,omitempty")"),
  (Category,    R"(json:"category")"),
  (Resource,    R"(json:"resource")"),
  (Action,      R"(json:"action")"),
  (Order,       R"(json:"order,omitempty")"));

}  // namespace framework::core::security
