/*
 * Answers which permission keys a role or user holds, from roles and mappings given in the
 * configuration. Init fills two maps, role name to keys and subject to role names. A user look-up
 * goes through rolesOf and then keysOfRoles; a role look-up enters at keysOfRoles directly. Both
 * helpers take the read lock themselves, so a caller must not already hold mu_.
 */
#include "framework/modules/security/static_backend.h"

#include <mutex>
#include <unordered_set>

#include "framework/core/lang/strings.h"
#include "framework/core/security/permission.h"
#include "framework/modules/security/api_token.h"

namespace framework::modules::security {

namespace {

std::string Trimmed(const std::string& s) { return std::string(lang::TrimSpaceASCII(s)); }

}  // namespace

void StaticAuthorizationBackend::Init(const config::StaticAuthorizationConfig& cfg) {
  {
    std::unique_lock lock(mu_);
    roles_.clear();
    mapping_.clear();
    // Role names are compared exactly and not trimmed. If a name occurs twice, the later
    // definition replaces the earlier one.
    for (const config::StaticRoleConfig& role : cfg.Roles) {
      if (role.Name.empty()) continue;
      roleDefinition def;
      for (const std::string& p : role.Permissions) {
        if (p.empty()) continue;
        // The wildcard becomes a flag and is not stored as a key, so the role registry receives
        // only the named permissions.
        if (p == "*") {
          def.grantAll = true;
          continue;
        }
        def.permissions.push_back(p);
      }
      // Runs before the move below, which empties def.
      core_security::ReplacePermissionsForRole(role.Name, def.permissions);
      roles_[role.Name] = std::move(def);
    }
    for (const auto& [subject, names] : cfg.RoleMapping) {
      std::string trimmed = Trimmed(subject);
      if (!trimmed.empty()) mapping_[trimmed] = names;
    }
  }
  // Outside the block above, so provider registration does not run under mu_.
  core_security::RegisterAuthorizationProvider("static_authorization", StaticBackend());
}

std::vector<core_security::PermissionKey> StaticAuthorizationBackend::keysOfRoles(
    const std::vector<std::string>& roles) const {
  if (roles.empty()) return {};
  std::shared_lock lock(mu_);
  // A set removes keys shared by several roles; the order of the result is therefore unspecified.
  std::unordered_set<core_security::PermissionKey> keys;
  bool all = false;
  for (const std::string& name : roles) {
    auto it = roles_.find(name);
    if (it == roles_.end()) continue;
    all = all || it->second.grantAll;
    keys.insert(it->second.permissions.begin(), it->second.permissions.end());
  }
  // One role with "*" outweighs the rest. The full list is fetched at each call, which is how
  // later keys are included.
  if (all) return core_security::GetAllPermissionKeys();
  return {keys.begin(), keys.end()};
}

// Returns a copy, so the lock is released before keysOfRoles locks mu_ again; an unknown subject
// gives an empty list.
std::vector<std::string> StaticAuthorizationBackend::rolesOf(const std::string& subject) const {
  if (subject.empty()) return {};
  std::shared_lock lock(mu_);
  auto it = mapping_.find(subject);
  return it == mapping_.end() ? std::vector<std::string>{} : it->second;
}

std::vector<core_security::PermissionKey> StaticAuthorizationBackend::GetPermissionKeysByRoles(
    const lang::Context&, const std::vector<std::string>& roles) {
  return keysOfRoles(roles);
}

std::vector<core_security::PermissionKey> StaticAuthorizationBackend::GetPermissionKeysByUserID(
    const lang::Context&, const std::string& provider, const std::string& userID, const std::string& login) {
  if (provider == kAccessTokenProvider) return {};
  std::vector<core_security::PermissionKey> keys = keysOfRoles(rolesOf(userID));
  // Skipping an equal login avoids listing the same keys twice. With different subjects, a key
  // reached through both appears twice.
  if (!login.empty() && login != userID) {
    std::vector<core_security::PermissionKey> more = keysOfRoles(rolesOf(login));
    keys.insert(keys.end(), more.begin(), more.end());
  }
  return keys;
}

const std::shared_ptr<StaticAuthorizationBackend>& StaticBackend() {
  static const auto backend = std::make_shared<StaticAuthorizationBackend>();
  return backend;
}

}  // namespace framework::modules::security
