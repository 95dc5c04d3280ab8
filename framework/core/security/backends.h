// File: backends.h
// The two registries through which pluggable backends join the permission
// model: authorization backends tell which keys a user or a role has,
// authentication backends find user accounts.
//
//   RegisterAuthorizationProvider("static_authorization", backend);
//   auto keys = GetPermissionKeysByRole({"editor"});   // every backend asked
//
// Registration normally happens at start-up; every function may be called
// from any thread (each registry has its own reader-writer lock).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/context.h"
#include "framework/core/lang/error.h"
#include "framework/core/security/permission.h"

namespace framework::core::security {

// A native user account; its record belongs to the native realm.
struct UserAccount;
using UserAccountPtr = std::shared_ptr<UserAccount>;

class AuthorizationBackend {
 public:
  virtual ~AuthorizationBackend() = default;
  virtual std::vector<PermissionKey> GetPermissionKeysByRoles(const lang::Context& ctx,
                                                              const std::vector<std::string>& roles) = 0;
  // The context may carry the user's teams under kTeamsContextKey.
  virtual std::vector<PermissionKey> GetPermissionKeysByUserID(const lang::Context& ctx, const std::string& provider,
                                                               const std::string& userID, const std::string& login) = 0;
};


class AuthenticationBackend {
 public:
  virtual ~AuthenticationBackend() = default;
  virtual lang::Result<UserAccountPtr> CreateUser(const std::string& name, const std::string& email,
                                                  const std::string& password, bool force) = 0;
  // The account, null when the backend has none, or the backend's error.
  virtual lang::Result<UserAccountPtr> GetUserByID(const std::string& id) = 0;
  virtual lang::Result<UserAccountPtr> GetUserByLogin(const std::string& login) = 0;
};

// Store under `name`, replacing an earlier entry.
void RegisterAuthorizationProvider(const std::string& name, std::shared_ptr<AuthorizationBackend> backend);
void RegisterAuthenticationProvider(const std::string& name, std::shared_ptr<AuthenticationBackend> backend);
// Throws lang::Panic "AuthenticationBackend was not found" when absent.
std::shared_ptr<AuthenticationBackend> MustGetAuthenticationProvider(std::string_view name);
// The registered authorization backends, in name order.
std::vector<std::shared_ptr<AuthorizationBackend>> AuthorizationBackends();

// The first backend that has the user: its name and account. Backend
// errors are ignored; "not found" or "no AuthenticationBackend was found".
struct FoundUser {
  std::string Provider;
  UserAccountPtr Account;  // never null
};
lang::Result<FoundUser> GetUserByID(const std::string& id);

// Every key for a role list containing "admin"; otherwise the keys of every
// authorization backend, concatenated ("no AuthorizationBackend was found"
// when there is none).
lang::Result<std::vector<PermissionKey>> GetPermissionKeysByRole(const std::vector<std::string>& roles);
// The same, sorted; throws lang::Panic with the error.
std::vector<PermissionKey> MustGetPermissionKeysByRole(const std::vector<std::string>& roles);

namespace internal {
// Empties both backend registries (tests only).
void ResetBackendsForTest();
}  // namespace internal

}  // namespace framework::core::security
