// File: static_backend.h
// The static authorization backend "static_authorization": roles and role
// assignments written in `web.security.authorization.static`. A role whose
// permission list holds "*" grants every registered key, also keys
// registered after it was loaded.
//
//   StaticBackend()->Init(cfg.Authorization.Static);   // set-up; replaces all
//   auto keys = StaticBackend()->GetPermissionKeysByRoles(ctx, {"viewer"});
//
// Look-ups run on request threads under the backend's read lock; Init takes
// the write lock. Lock order: this backend's, then the role registry's,
// then the permission registry's.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "framework/core/config/system_config.h"
#include "framework/core/security/backends.h"

namespace framework::modules::security {

namespace config = framework::core::config;
namespace core_security = framework::core::security;
namespace lang = framework::core::lang;

class StaticAuthorizationBackend final : public core_security::AuthorizationBackend {
 public:
  // Replaces every role and mapping, registers each role's keys with the
  // role registry and registers this backend.
  void Init(const config::StaticAuthorizationConfig& cfg);

  std::vector<core_security::PermissionKey> GetPermissionKeysByRoles(const lang::Context& ctx,
                                                                     const std::vector<std::string>& roles) override;
  // The keys of the roles mapped to the user id, then to the login when it
  // differs. Sessions of API tokens get nothing: a token carries exactly its
  // own keys.
  std::vector<core_security::PermissionKey> GetPermissionKeysByUserID(const lang::Context& ctx,
                                                                      const std::string& provider,
                                                                      const std::string& userID,
                                                                      const std::string& login) override;

 private:
  struct roleDefinition {
    std::vector<core_security::PermissionKey> permissions;
    bool grantAll = false;
  };
  std::vector<core_security::PermissionKey> keysOfRoles(const std::vector<std::string>& roles) const;
  std::vector<std::string> rolesOf(const std::string& subject) const;

  mutable std::shared_mutex mu_;
  std::map<std::string, roleDefinition, std::less<>> roles_;
  std::map<std::string, std::vector<std::string>, std::less<>> mapping_;
};

// The process-wide backend.
const std::shared_ptr<StaticAuthorizationBackend>& StaticBackend();

}  // namespace framework::modules::security
