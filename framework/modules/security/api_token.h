// File: api_token.h
// API tokens: long-lived random texts that programs send in the header
// "X-API-TOKEN", each carrying its own permission keys and an expiry. The
// records live in the key-value bucket "access_token" (keyed by the token's
// fingerprint) and either in the ORM (native mode) or in the key-value
// index "access_token_index" with its list "__ids__".
//
// A token's text is shown once, in the reply that issues it; everywhere the
// token is kept (bucket key, record, index, session login) its SHA-256
// fingerprint stands in for it.
//
//   auto issued = CreateAPIToken(user, "", "", "general", expiry, keys);
//   (*issued)["access_token"]   // the text, to hand to the client
//
// Every function may run on any thread; the index of key-value mode is
// changed under one process-wide mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/core/lang/error.h"
#include "framework/core/security/backends.h"
#include "framework/core/security/login_methods.h"
#include "framework/core/security/session_user.h"
#include "framework/core/util/mapstr.h"
#include "framework/core/orm/context.h"
#include "framework/modules/security/records.h"
#include "framework/modules/security/search.h"

namespace framework::modules::security {

namespace util = framework::core::util;

inline constexpr std::string_view kAPITokenHeader = "X-API-TOKEN";
inline constexpr std::string_view kAccessTokenProvider = "access_token";
inline constexpr std::string_view kTokenBucket = "access_token";
inline constexpr std::string_view kTokenIndexBucket = "access_token_index";
inline constexpr std::string_view kTokenIDsKey = "__ids__";
inline constexpr int64_t kAPITokenLifetimeSeconds = 365LL * 24 * 3600;

// The storage mode: records through the ORM (true) or in the key-value index.
void SetNativeTokenMode(bool native);
bool IsNativeTokenMode();

// "prefix_<unix ms>_<8 random characters>"; prefix "token" when empty.
std::string GenerateApiTokenName(std::string_view prefix);
// 20 characters of a unique id followed by 64 drawn from [a-z0-9].
std::string GenerateTokenText();

// Issues a token owned by `user` (may be null): {"_id", "access_token" (the
// text), "expire_in"}.
lang::Result<util::MapStr> CreateAPIToken(const core_security::UserSessionInfo* user, std::string name,
                                          std::string description, std::string type, int64_t expireIn,
                                          std::vector<std::string> permissions);
// The record of a token text: "token not found", store or decoding errors.
lang::Result<AccessToken> GetToken(std::string_view text);
// The same by the token's fingerprint.
lang::Result<AccessToken> GetTokenByFingerprint(std::string_view fingerprint);
// The record and the keys it grants now, by fingerprint: "API token not
// provided", "invalid X-API-TOKEN", "token expired"; in native mode the keys
// are cut to those the owner still holds.
lang::Result<std::pair<AccessToken, std::vector<std::string>>> TokenPermissions(std::string_view fingerprint);
// Every key the user holds, as a set.
core_security::PermissionHashSet GetPermissionHashSet(const core_security::UserSessionInfo* user);

// Who may change or revoke a token: an administrator, or its owner.
bool canOperateToken(const core_security::UserSessionInfo* user, const AccessToken* token);

// ---- key-value mode index ----
lang::error AddTokenToIndex(const std::string& id, const std::string& fingerprint);
// The fingerprint the entry held, and the error.
std::pair<std::string, lang::error> RemoveTokenFromIndex(const std::string& id);
lang::Result<AccessToken> FindTokenByID(const std::string& id);
// {"_id", "_source"} per token of the owner (every token for an empty owner),
// in order of issue. A token that cannot be read is logged and skipped; an
// unreadable "__ids__" is the error.
lang::Result<std::vector<util::MapStr>> ListTokens(const std::string& ownerID);

// The login method "api_token".
core_security::AuthFilterResult byAPITokenHeader(httpserver::ResponseWriter& w, const httpserver::Request& r);

// The authorization backend "access_token".
class AccessTokenBackend final : public core_security::AuthorizationBackend {
 public:
  std::vector<core_security::PermissionKey> GetPermissionKeysByRoles(const lang::Context& ctx,
                                                                     const std::vector<std::string>& roles) override;
  std::vector<core_security::PermissionKey> GetPermissionKeysByUserID(const lang::Context& ctx,
                                                                      const std::string& provider,
                                                                      const std::string& userID,
                                                                      const std::string& login) override;
};

// Registers the backend "access_token" and the security core's token owner
// filter for AccessToken (token searches see only the caller's own tokens,
// administrators included); later calls do nothing.
void RegisterAccessTokenBackend();
// With `enabled`: the mode, the four keys, the login method "api_token"
// (priority 30) and the four routes; later calls register nothing again.
void RegisterAccessTokens(bool enabled, bool native);

}  // namespace framework::modules::security
