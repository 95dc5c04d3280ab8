// File: native.h
// The native realm: user accounts and roles kept as ORM records, the user
// ids derived from e-mail addresses, and the two backends through which the
// security core reaches the realm, both named "default_native_auth_backend".
//
//   InitNativeRealm(false);                      // from the module's set-up
//   auto found = GetUserByLogin("ann@example.com");
//   if (found.Exists) ... found.Account->Roles ...
//
// Every function may run on any thread; the only state is the ORM's and the
// managed-mode switch (atomic).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/context.h"
#include "framework/core/security/backends.h"
#include "framework/core/security/entity_provider.h"
#include "framework/core/security/present_user.h"
#include "framework/core/security/session_user.h"
#include "framework/modules/security/records.h"

namespace framework::modules::security {

inline constexpr std::string_view kNativeProvider = "default_native_auth_backend";

// Lower-case hex MD5 of the node's id immediately followed by the e-mail.
std::string GetUIDByEmail(std::string_view email);

// The managed multi-tenant mode, as the module's set-up read it.
void SetManagedMode(bool managed);
bool IsManagedMode();

// Whether the session user holds the role named exactly "admin".
bool IsAdministrator(const core_security::UserSessionInfo* user);

// The account whose e-mail is `login` or whose id is derived from it. More
// than one match is logged and reported as not found (null).
lang::Result<core_security::UserAccountPtr> GetUserByLogin(const std::string& login);
// The account stored under `id`, null when there is none, or the read error.
lang::Result<core_security::UserAccountPtr> GetUserByID(const std::string& id);
// The account of `id` as the security core reads it on every request: its
// roles, null when there is none, or the read error.
lang::Result<std::optional<core_security::PresentUser>> GetPresentAccount(const std::string& id);
// Creates an administrator account (roles ["admin"]); with force an
// existing account of the e-mail is replaced under its old id. Errors:
// "should be secured password", "email already existed", look-up, hashing
// and save errors.
lang::Result<core_security::UserAccountPtr> CreateUser(const std::string& name, const std::string& email,
                                                       const std::string& password, bool force);
// Held by every creation of an account from its e-mail look-up to its save,
// so that two creations of one e-mail in this process cannot both pass.
std::mutex& AccountCreationMutex();

std::optional<UserRole> GetRoleByID(const std::string& id);
// Found only when exactly one role comes back and its name is `name` byte
// for byte; a search error counts as not found.
std::optional<UserRole> GetRoleByName(const std::string& name);
// The allowed keys of the named roles minus every key any of them denies.
// A search error throws lang::Panic.
std::vector<core_security::PermissionKey> GetPermissionKeysByRoles(const lang::Context& ctx,
                                                                   const std::vector<std::string>& roles);

class NativeAuthenticationBackend final : public core_security::AuthenticationBackend {
 public:
  lang::Result<core_security::UserAccountPtr> CreateUser(const std::string& name, const std::string& email,
                                                         const std::string& password, bool force) override;
  lang::Result<core_security::UserAccountPtr> GetUserByID(const std::string& id) override;
  lang::Result<core_security::UserAccountPtr> GetUserByLogin(const std::string& login) override;
};

class NativeAuthorizationBackend final : public core_security::AuthorizationBackend {
 public:
  std::vector<core_security::PermissionKey> GetPermissionKeysByRoles(const lang::Context& ctx,
                                                                     const std::vector<std::string>& roles) override;
  // Nothing for other providers or in managed mode; every key for an
  // account holding "admin"; its roles' keys otherwise.
  std::vector<core_security::PermissionKey> GetPermissionKeysByUserID(const lang::Context& ctx,
                                                                      const std::string& provider,
                                                                      const std::string& userID,
                                                                      const std::string& login) override;
};

// The entity provider "user": cards and labels of accounts.
class UserEntityProvider final : public core_security::EntityProvider {
 public:
  std::optional<core_security::EntityInfo> GenEntityInfo(const lang::Context& ctx, std::string_view entityType,
                                                         std::string_view entityID) override;
  // One search of the ids; a search error throws lang::Panic.
  std::vector<core_security::EntityLabel> GenEntityLabel(const lang::Context& ctx, std::string_view entityType,
                                                         const std::vector<std::string>& entityIDs) override;
};

// Registers the two backends, the two schemas, the realm's permission keys
// and routes (the user and principal routes and the entity provider "user"
// only outside managed mode). Safe to call again.
void InitNativeRealm(bool managed);

}  // namespace framework::modules::security
