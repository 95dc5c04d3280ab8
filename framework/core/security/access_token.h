// File: access_token.h
// Signed access tokens of session users (HS256 JSON Web Tokens valid 24
// hours), the node's signing secret, and keeping a token in the HTTP
// session after a login.
//
//   auto reply = GenerateJWTAccessToken(*user);   // {"access_token", "expire_in", "status"}
//   auto claims = CheckAccessToken(token);        // the user back, or why not
//
// The secret is loaded or made once per process under a lock and never
// logged; it is kept in the key-value store (bucket "JWT_token", key the
// node's instance id), sealed under the credential secret. Every function
// may run on any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/lang/value.h"
#include "framework/core/security/session_user.h"
#include "framework/lib/httpserver/request.h"
#include "framework/lib/httpserver/response_writer.h"

namespace framework::core::security {

inline constexpr std::string_view kAccessTokenSessionKey = "user_session_access_token";
inline constexpr std::string_view kSecretBucket = "JWT_token";
inline constexpr int64_t kAccessTokenLifetimeSeconds = 86400;

// The registered claims of a token; only the expiry time is ever set.
struct RegisteredClaims {
  std::optional<int64_t> ExpiresAt;  // Unix seconds
};
DECLARE_RECORD(RegisteredClaims);

// The claims of an access token: "exp" and the user's members in one object.
struct UserClaims : RegisteredClaims, UserSessionInfo {};
DECLARE_RECORD(UserClaims);

// Empty registered claims and an empty user.
std::shared_ptr<UserClaims> NewUserClaims();

// The reply map {"access_token", "expire_in" (Unix seconds), "status": "ok"}.
// Stamps LastLogin.Timestamp when unset.
lang::Result<lang::Map> GenerateJWTAccessToken(UserSessionInfo& user);

// The signing secret, loaded or made on first use.
lang::Result<std::string> GetSecret();

// The claims of a valid token whose user is complete (IsValid throws the
// 400 "invalid user" panic otherwise) and which expires after now;
// `expiredText` is the error for a token without a future expiry. Tokens
// already verified are remembered (by their whole text, signature
// included) until they expire, so a token is parsed and its signature
// computed once, not on every request.
lang::Result<std::shared_ptr<const UserClaims>> CheckAccessToken(std::string_view token,
                                                                 std::string_view expiredText);

// Signs the user and keeps the token in a new HTTP session; the reply map
// of GenerateJWTAccessToken. A null user throws lang::Panic "invalid user".
lang::Result<lang::Map> AddUserToSession(lib::httpserver::ResponseWriter& w, const lib::httpserver::Request& r,
                                         UserSessionInfo* user);

namespace internal {
// Forgets the held secret and the verified tokens (tests only).
void ResetSecretForTest();
}  // namespace internal

}  // namespace framework::core::security
