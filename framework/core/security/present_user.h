// File: present_user.h
// What a request's user is allowed is read from the present, not from what
// its token said when it was issued: the user must still exist in its
// store, acts with the roles stored now, and a token issued before the
// user's sessions were last ended (logout, password change, role change,
// deletion) is refused.
//
//   RegisterPresentUserLookup("native", [](const std::string& id) { ... });  // by each user store
//   if (lang::error err = ApplyPresentUser(user, issuedAt)) ...             // 401 for the caller
//   EndUserSessions(provider, userID);                                      // tokens issued so far end
//
// The stored state of each user is cached per process and rebuilt once the
// permission version moves on (every change here moves it) or after a short
// lifetime, so that a change made on another node is seen soon. Every
// function may run on any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"
#include "framework/core/security/session_user.h"

namespace framework::core::security {

// The key-value bucket of the times before which a user's tokens are void.
inline constexpr std::string_view kSessionsValidAfterBucket = "user_sessions_valid_after";

// Set (true) on claims whose roles were chosen for the occasion rather than
// copied from the account, as a guest of an embedded widget acts as its
// run-as user with the widget role only: the account must still exist, but
// its stored roles do not replace the narrower ones.
inline constexpr std::string_view kNarrowedRolesKey = "narrowed_roles";

// A user as its store holds it now.
struct PresentUser {
  std::vector<std::string> Roles;
};

// The stored user of that id: null when the store has no such user (or it
// is disabled), or the store's error.
using PresentUserLookup = std::function<lang::Result<std::optional<PresentUser>>(const std::string& userID)>;

// Registers the store of a login provider, replacing an earlier one.
// Users of providers without a store keep the roles their token carries.
void RegisterPresentUserLookup(std::string provider, PresentUserLookup lookup);

// The stored user of `provider` and `userID`; null when the provider has no
// store or the store has no such user. An empty provider asks every store
// and answers the first user found (owners of API tokens are kept by id).
lang::Result<std::optional<PresentUser>> FindPresentUser(std::string_view provider, const std::string& userID);

// Brings `user` to the present: refuses a user its store no longer holds
// ("user no longer exists") and, when `issuedAt` is set, a token issued
// before the user's sessions were last ended ("session has ended");
// otherwise replaces the user's roles with the stored ones (unless the
// claims narrowed them, kNarrowedRolesKey).
lang::error ApplyPresentUser(UserSessionInfo& user, std::optional<lang::Time> issuedAt);

// Voids every token and session of the user issued until now, and drops
// cached permission sets (the permission version moves on).
lang::error EndUserSessions(const std::string& provider, const std::string& userID);

namespace internal {
// Forgets the cached states and the registered stores (tests only).
void ResetPresentUsersForTest();
}  // namespace internal

}  // namespace framework::core::security
