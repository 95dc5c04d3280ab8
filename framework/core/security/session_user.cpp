/*
 * Puts the session user into a request context and reads it back, and checks that a user is
 * complete before its id is used. AddUserToContext and GetUserFromContext meet at kUserContextKey;
 * the Must form turns the reader's error into a panic. Permission questions pass to the user's
 * permission set, which may be null, so each of those methods settles that case first.
 */
#include "framework/core/security/session_user.h"

#include "framework/core/errors/errors.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"

namespace framework::core::security {

const lang::ContextKey<UserPtr> kUserContextKey{"X-OSTREL-SESSION-CONTEXT-USER"};
const lang::ContextKey<std::vector<std::string>> kTeamsContextKey{"teams_id"};

namespace {
[[noreturn]] void ThrowInvalidUser() {
  throw lang::Panic(errors::NewWithHTTPCode(400, "invalid user"));
}
}  // namespace

std::string UserSessionInfo::ToString() const {
  return lang::Sprintf("user_id: %v, provider: %v, login: %v", UserID, Provider, Login);
}

const std::string& UserSessionInfo::MustGetUserID() const {
  if (UserID.empty()) ThrowInvalidUser();
  return UserID;
}

// Never returns false: the result is true or a panic, so callers need no else branch. In debug
// mode the user is logged before the throw.
bool UserSessionInfo::IsValid() const {
  if (!Provider.empty() && !Login.empty() && !UserID.empty()) return true;
  if (lang::DebugMode()) {
    auto text = lang::json::Encode(*this);
    LOG_ERROR(text ? *text : std::string(), UserID);
  }
  ThrowInvalidUser();
}

std::string UserSessionInfo::GetKey() const { return lang::Sprintf("%v-%v-%v", Provider, Login, UserID); }

void UserSessionInfo::Dump() const {
  if (UserAssignedPermission) UserAssignedPermission->Dump();
}

std::vector<PermissionKey> UserSessionInfo::GetPermissionKeys() const {
  return UserAssignedPermission ? UserAssignedPermission->GetPermissionKeys() : std::vector<PermissionKey>{};
}

// A missing set counts as stale here, while Validate and ValidateFor answer false for it, so a
// user without permissions is refused until a set is assigned.
bool UserSessionInfo::NeedRefresh() const { return !UserAssignedPermission || UserAssignedPermission->NeedRefresh(); }

bool UserSessionInfo::Validate(const std::vector<PermissionID>& ids) const {
  return UserAssignedPermission && UserAssignedPermission->Validate(ids);
}

bool UserSessionInfo::ValidateFor(PermissionID id) const {
  return UserAssignedPermission && UserAssignedPermission->ValidateFor(id);
}

lang::Context AddUserToContext(const lang::Context& ctx, UserPtr user) {
  // Writes through the shared pointer, so the caller's own user object gets the time too; a time
  // already present is kept. A null user is still stored, and GetUserFromContext later reports it
  // as "invalid context user" instead of "user not found".
  if (user && !user->LastLogin.Timestamp) user->LastLogin.Timestamp = lang::Now();
  return lang::WithValue(ctx, kUserContextKey, std::move(user));
}

lang::Result<UserPtr> GetUserFromContext(const lang::Context* ctx) {
  if (ctx == nullptr) return lang::Fail(errors::NewWithHTTPCode(401, "ctx is nil"));
  const UserPtr* user = ctx->Value(kUserContextKey);
  if (user == nullptr) return lang::Fail(errors::NewWithHTTPCode(401, "user not found"));
  if (!*user) return lang::Fail(errors::NewWithHTTPCode(401, "invalid context user"));
  return *user;
}

UserPtr MustGetUserFromContext(const lang::Context* ctx) {
  auto user = GetUserFromContext(ctx);
  if (!user) throw lang::Panic(errors::ErrorWithHTTPCode(user.error(), 401, "invalid user"));
  return *user;
}

lang::Context CloneContext(const lang::Context& ctx) {
  lang::Context fresh = lang::Background();
  // The clone points at the same user object, not a copy. A null user is treated like a missing
  // one, leaving the new context empty.
  if (const UserPtr* user = ctx.Value(kUserContextKey); user != nullptr && *user)
    return lang::WithValue(fresh, kUserContextKey, *user);
  return fresh;
}

DESCRIBE_RECORD(LastLogin, NO_BASES,
  (Timestamp, R"(json:"timestamp,omitempty")"),
  (ClientIP,  R"(json:"client_ip,omitempty")"));

// UserAssignedPermission is absent from this list, so the record's JSON form does not carry it.
DESCRIBE_RECORD(UserSessionInfo, BASES(param::Parameters),
  (Provider,  R"(json:"provider")"),
  (Login,     R"(json:"login")"),
  (Roles,     R"(json:"roles")"),
  (UserID,    R"(json:"userid")"),
  (LastLogin, R"(json:"last_login")"));

}  // namespace framework::core::security
