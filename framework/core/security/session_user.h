// File: session_user.h
// UserSessionInfo, the logged-in user of a request, and how it travels in
// the request context. Handlers read it with GetUserFromContext; the login
// filter puts it there with AddUserToContext.
//
//   auto user = std::make_shared<UserSessionInfo>();
//   user->Provider = "native"; user->Login = "ann"; user->UserID = "u1";
//   lang::Context ctx = AddUserToContext(lang::Background(), user);
//   auto got = GetUserFromContext(ctx);        // the same user
//
// A session user is owned by its request; its permission set is shared and
// immutable.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/core/lang/context.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/param/parameters.h"
#include "framework/core/security/user_permission.h"

namespace framework::core::security {

struct LastLogin {
  std::optional<lang::Time> Timestamp;
  std::string ClientIP;
};
DECLARE_RECORD(LastLogin);

struct UserSessionInfo : param::Parameters {
  std::string Provider;
  std::string Login;
  std::vector<std::string> Roles;
  std::string UserID;
  // Computed per request; never carried in tokens.
  UserPermissionPtr UserAssignedPermission;
  security::LastLogin LastLogin;

  // "user_id: %v, provider: %v, login: %v".
  std::string ToString() const;
  void SetUserID(std::string id) { UserID = std::move(id); }
  // UserID; throws lang::Panic with status 400 "invalid user" when empty.
  const std::string& MustGetUserID() const;
  // True for a complete user (Provider, Login and UserID set); throws
  // lang::Panic with status 400 "invalid user" otherwise.
  bool IsValid() const;
  // "%v-%v-%v" of provider, login and user id.
  std::string GetKey() const;

  // The permission set's operations; a null set validates nothing.
  void Dump() const;
  std::vector<PermissionKey> GetPermissionKeys() const;
  bool NeedRefresh() const;
  bool Validate(const std::vector<PermissionID>& ids) const;
  bool ValidateFor(PermissionID id) const;
};
DECLARE_RECORD(UserSessionInfo);

using UserPtr = std::shared_ptr<UserSessionInfo>;

// The context key of the session user. Typed, so no request can forge it.
extern const lang::ContextKey<UserPtr> kUserContextKey;
inline constexpr std::string_view kUserContextKeyName = "X-OSTREL-SESSION-CONTEXT-USER";
// The context key of the user's teams, read by authorization backends.
extern const lang::ContextKey<std::vector<std::string>> kTeamsContextKey;

// Stamps LastLogin.Timestamp when unset and returns a context carrying the user.
lang::Context AddUserToContext(const lang::Context& ctx, UserPtr user);
// The user, or a 401 error: "ctx is nil", "user not found", "invalid context user".
lang::Result<UserPtr> GetUserFromContext(const lang::Context* ctx);
// The user; throws lang::Panic with the error above wrapped as 401 "invalid user".
UserPtr MustGetUserFromContext(const lang::Context* ctx);
// A fresh context, free of the given one's deadline and cancellation,
// carrying only its session user (when it has one).
lang::Context CloneContext(const lang::Context& ctx);

}  // namespace framework::core::security
