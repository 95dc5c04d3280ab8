/*
 * Issues API tokens, stores them and turns a presented one into the claims of a request.
 * CreateAPIToken writes the record under the token's fingerprint, and byAPITokenHeader hashes the
 * header text to find it again through TokenPermissions, which checks expiry and works out the
 * keys. AccessTokenBackend later resolves the same keys from the fingerprint kept in the claims.
 * The mode flag decides whether the ORM or the key-value index also holds the token, so it must be
 * set before tokens are issued or checked.
 */
#include "framework/modules/security/api_token.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

#include "framework/core/kv/kv.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/orm/facade.h"
#include "framework/core/security/orm_hooks.h"
#include "framework/core/security/present_user.h"
#include "framework/core/security/user_permission.h"
#include "framework/core/security/user_permissions.h"
#include "framework/core/util/random.h"
#include "framework/core/util/uuid.h"
#include "framework/modules/security/api_token_routes.h"
#include "framework/modules/security/native.h"
#include "framework/modules/security/search.h"

namespace framework::modules::security {

namespace {

namespace kv = framework::core::kv;
using core_security::PermissionKey;

// Atomic because requests on other threads read the mode while registration may be setting it.
std::atomic<bool> nativeTokens{false};

// Guards the read, change and write of the id list; without it two tokens added at once could each
// write a list that lacks the other. ListTokens reads without it, so it may meet an id whose entry
// has just been deleted.
std::mutex& IndexMutex() {
  static std::mutex mu;
  return mu;
}

int64_t NowUnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(lang::Now().time_since_epoch()).count();
}

// A missing list is an empty one, as before the first token is issued; a store or decoding failure
// is an error, so that a writer does not replace an unreadable list with a new one.
lang::Result<std::vector<std::string>> ReadIDs() {
  lang::Result<kv::OptionalBytes> got = kv::GetValue(kTokenIndexBucket, kTokenIDsKey);
  if (!got) return lang::Fail(got.error());
  std::vector<std::string> ids;
  if (!*got) return ids;
  if (lang::error err = lang::json::Decode(**got, ids)) return lang::Fail(err);
  return ids;
}

lang::error WriteIDs(const std::vector<std::string>& ids) {
  lang::Result<std::string> text = lang::json::Encode(ids);
  if (!text) return text.error();
  return kv::AddValue(kTokenIndexBucket, kTokenIDsKey, *text);
}

// Sorts first because std::unique drops only neighbouring duplicates: {b, a, b} becomes {a, b}.
std::vector<PermissionKey> Sorted(std::vector<PermissionKey> keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

// The comma goes in only once something has been written: {a, b} gives "[a,b]" and an empty list
// gives "[]".
std::string Joined(const std::vector<PermissionKey>& keys) {
  std::string out;
  for (const auto& k : keys) out.append(out.empty() ? "" : ",").append(k);
  return "[" + out + "]";
}

}  // namespace

void SetNativeTokenMode(bool native) { nativeTokens.store(native); }
bool IsNativeTokenMode() { return nativeTokens.load(); }

std::string GenerateApiTokenName(std::string_view prefix) {
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(lang::Now().time_since_epoch()).count();
  return lang::Sprintf("%s_%d_%s", prefix.empty() ? std::string_view("token") : prefix, ms,
                       framework::core::util::GenerateRandomString(8));
}

std::string GenerateTokenText() {
  return framework::core::util::GetUUID() + framework::core::util::GenerateRandomString(64);
}

lang::Result<util::MapStr> CreateAPIToken(const core_security::UserSessionInfo* user, std::string name,
                                          std::string description, std::string type, int64_t expireIn,
                                          std::vector<std::string> permissions) {
  if (name.empty()) name = GenerateApiTokenName("");
  const std::string text = GenerateTokenText();
  const std::string fingerprint = Fingerprint(text);
  AccessToken token;
  token.ID = framework::core::util::GetUUID();
  // Without a user the token has no owner, and canOperateToken then admits administrators only.
  if (user != nullptr) {
    token.SetOwnerID(user->MustGetUserID());
    token.Data = user->CloneData();
  }
  token.Type = std::move(type);
  token.Permissions = std::move(permissions);
  token.ExpireIn = expireIn;
  token.Name = std::move(name);
  token.Description = std::move(description);
  token.AccessToken = fingerprint;
  if (IsNativeTokenMode()) {
    auto ctx = orm::NewContext();
    ctx->DirectAccess().PermissionScope(2);
    ctx->Refresh = orm::kWaitForRefresh;
    if (lang::error err = orm::Create(ctx, &token)) return lang::Fail(err);
  } else if (lang::error err = AddTokenToIndex(token.ID, fingerprint)) {
    return lang::Fail(err);
  }
  // The record under the fingerprint is written last. TokenPermissions looks there, so a token is
  // not accepted until its ORM record or index entry has been stored.
  lang::Result<std::string> json = lang::json::Encode(token);
  if (!json) return lang::Fail(json.error());
  if (lang::error err = kv::AddValue(kTokenBucket, fingerprint, *json)) return lang::Fail(err);
  return util::MapStr{{"_id", token.ID}, {"access_token", text}, {"expire_in", expireIn}};
}

// Does not look at the expiry, so an expired token can still be listed and managed;
// TokenPermissions is the one that refuses it.
lang::Result<AccessToken> GetTokenByFingerprint(std::string_view fingerprint) {
  lang::Result<kv::OptionalBytes> got = kv::GetValue(kTokenBucket, fingerprint);
  if (!got) return lang::Fail(got.error());
  if (!*got) return lang::Fail(lang::NewError("token not found"));
  AccessToken token;
  if (lang::error err = lang::json::Decode(**got, token)) return lang::Fail(err);
  return token;
}

lang::Result<AccessToken> GetToken(std::string_view text) { return GetTokenByFingerprint(Fingerprint(text)); }

lang::Result<std::pair<AccessToken, std::vector<std::string>>> TokenPermissions(std::string_view fingerprint) {
  if (fingerprint.empty()) return lang::Fail(lang::NewError("API token not provided"));
  lang::Result<kv::OptionalBytes> got = kv::GetValue(kTokenBucket, fingerprint);
  if (!got) return lang::Fail(got.error());
  if (!*got) return lang::Fail(lang::Errorf("invalid %s", kAPITokenHeader));
  AccessToken token;
  // An unreadable record is thrown here, whereas GetTokenByFingerprint returns the same failure as
  // an error.
  if (lang::error err = lang::json::Decode(**got, token)) throw lang::Panic(err);
  // ExpireIn is a moment in Unix seconds, not a duration, and zero or less means no expiry. With
  // 1000 the token still works at second 1000 and is refused from 1001.
  if (token.ExpireIn > 0 && NowUnixSeconds() > token.ExpireIn) return lang::Fail(lang::NewError("token expired"));
  if (!IsNativeTokenMode()) {
    // The keys are copied out before the token is moved into the pair. In this mode they are
    // granted as recorded, with no look at the owner.
    std::vector<std::string> keys = token.Permissions;
    return std::pair{std::move(token), std::move(keys)};
  }
  core_security::UserSessionInfo owner;
  owner.Provider = std::string(kNativeProvider);
  owner.UserID = token.GetOwnerID();
  // A token acts for its owner: once the owner is gone, so is the token, and
  // it never holds more than the owner holds now.
  auto present = core_security::FindPresentUser("", owner.UserID);
  if (!present) return lang::Fail(present.error());
  if (!*present) return lang::Fail(lang::NewError("token owner no longer exists"));
  // The roles come from the user as found now, not from the token, and must be set before the held
  // keys are computed. A role taken from the owner therefore counts from the next check on.
  owner.Roles = (*present)->Roles;
  const core_security::PermissionHashSet held = GetPermissionHashSet(&owner);
  // Keeps the token's keys that the owner also holds, once each: a token with {a, b, b} whose
  // owner holds {b, c} grants {b}. Keys the owner gained but the token lacks are not added.
  std::vector<std::string> keys;
  for (const auto& k : token.Permissions)
    if (held.contains(k)) keys.push_back(k);
  keys = Sorted(std::move(keys));
  // The test spares ordinary requests the sorting and joining of the lists.
  if (lang::DebugMode()) {
    LOG_DEBUG("apiTokenLevelPermission:", Joined(Sorted(token.Permissions)));
    LOG_DEBUG("userLevelTokenLevelPermission:", Joined(Sorted({held.begin(), held.end()})));
    LOG_DEBUG("intersectedPermission:", Joined(keys));
  }
  return std::pair{std::move(token), std::move(keys)};
}

core_security::PermissionHashSet GetPermissionHashSet(const core_security::UserSessionInfo* user) {
  return core_security::ConvertPermissionKeysToHashSet(core_security::GetAllPermissionsForUser(user));
}

bool canOperateToken(const core_security::UserSessionInfo* user, const AccessToken* token) {
  if (user == nullptr || token == nullptr) return false;
  if (IsAdministrator(user)) return true;
  const std::string owner = token->GetOwnerID();
  // The empty test keeps a user with an empty id from matching tokens that have no owner.
  return !owner.empty() && owner == user->UserID;
}

// Writes the entry before the list, so an id is not listed until FindTokenByID can resolve it.
// Both writes happen under the mutex.
lang::error AddTokenToIndex(const std::string& id, const std::string& fingerprint) {
  std::lock_guard lock(IndexMutex());
  if (lang::error err = kv::AddValue(kTokenIndexBucket, id, fingerprint)) return err;
  lang::Result<std::vector<std::string>> ids = ReadIDs();
  if (!ids) return ids.error();
  // Adding a known id again replaces its fingerprint above and leaves its place in the list
  // unchanged.
  if (std::find(ids->begin(), ids->end(), id) != ids->end()) return nullptr;
  ids->push_back(id);
  return WriteIDs(*ids);
}

// Touches the index only. The record in kTokenBucket stays, and the token keeps working, until the
// caller deletes it under the returned fingerprint.
std::pair<std::string, lang::error> RemoveTokenFromIndex(const std::string& id) {
  std::lock_guard lock(IndexMutex());
  lang::Result<kv::OptionalBytes> got = kv::GetValue(kTokenIndexBucket, id);
  if (!got) return {"", got.error()};
  if (!*got) return {"", lang::Errorf("access token not found: %s", id)};
  // Taken before the entry is deleted, since the entry is what leads from the id to the
  // fingerprint.
  std::string fingerprint = std::move(**got);
  if (lang::error err = kv::DeleteKey(kTokenIndexBucket, id)) return {"", err};
  lang::Result<std::vector<std::string>> ids = ReadIDs();
  // The entry is already gone here, so the fingerprint is returned along with the error; a second
  // call with this id would report that the token was not found.
  if (!ids) return {fingerprint, ids.error()};
  std::erase(*ids, id);
  return {fingerprint, WriteIDs(*ids)};
}

lang::Result<AccessToken> FindTokenByID(const std::string& id) {
  lang::Result<kv::OptionalBytes> got = kv::GetValue(kTokenIndexBucket, id);
  if (!got) return lang::Fail(got.error());
  if (!*got) return lang::Fail(lang::Errorf("access token not found: %s", id));
  return GetTokenByFingerprint(**got);
}

lang::Result<std::vector<util::MapStr>> ListTokens(const std::string& ownerID) {
  std::vector<util::MapStr> out;
  lang::Result<std::vector<std::string>> ids = ReadIDs();
  if (!ids) return lang::Fail(ids.error());
  for (const std::string& id : *ids) {
    lang::Result<AccessToken> token = FindTokenByID(id);
    if (!token) {
      LOG_WARNF("load access token [%s] failed: %v", id, token.error());
      continue;
    }
    // Filtering happens after loading because the list holds bare ids, so every listed token is
    // read whatever the owner.
    if (!ownerID.empty() && token->GetOwnerID() != ownerID) continue;
    out.push_back(util::MapStr{{"_id", id}, {"_source", lang::FromRecord(*token)}});
  }
  return out;
}

core_security::AuthFilterResult byAPITokenHeader(httpserver::ResponseWriter&, const httpserver::Request& r) {
  const std::string_view text = r.Header.Get(kAPITokenHeader);
  if (text.empty()) return lang::Fail(lang::NewError("API token not provided"));
  const std::string fingerprint = Fingerprint(text);
  auto granted = TokenPermissions(fingerprint);
  if (!granted) return lang::Fail(granted.error());
  auto claims = core_security::NewUserClaims();
  claims->UserID = granted->first.GetOwnerID();
  claims->Provider = std::string(kAccessTokenProvider);
  // The login carries the fingerprint because GetPermissionKeysByUserID receives it as its login
  // argument and looks the token up with it. The provider set above is what makes that backend
  // answer.
  claims->Login = fingerprint;
  claims->UserAssignedPermission = core_security::NewUserAssignedPermission(granted->second, {});
  claims->Data = granted->first.CloneData();
  return claims;
}

// Tokens get no keys through roles; what they grant is resolved by fingerprint in the method
// below.
std::vector<PermissionKey> AccessTokenBackend::GetPermissionKeysByRoles(const lang::Context&,
                                                                       const std::vector<std::string>&) {
  return {};
}

// Resolves the keys afresh on each call, so a token that has expired since the login yields none.
// Other providers also get an empty list, and a failed lookup is logged and grants nothing.
std::vector<PermissionKey> AccessTokenBackend::GetPermissionKeysByUserID(const lang::Context&,
                                                                        const std::string& provider,
                                                                        const std::string&,
                                                                        const std::string& login) {
  if (provider != kAccessTokenProvider) return {};
  auto granted = TokenPermissions(login);
  if (!granted) {
    LOG_ERROR(granted.error());
    return {};
  }
  return std::move(granted->second);
}

void RegisterAccessTokenBackend() {
  static std::once_flag once;
  std::call_once(once, [] {
    core_security::RegisterAuthorizationProvider(std::string(kAccessTokenProvider),
                                                 std::make_shared<AccessTokenBackend>());
    core_security::RegisterTokenOwnerFilter<AccessToken>();
  });
}

void RegisterAccessTokens(bool enabled, bool native) {
  if (!enabled) return;
  // Stands outside the call_once, so a later enabled call can still change the mode although
  // nothing is registered again. A disabled call returns before this and leaves the mode as it
  // was.
  SetNativeTokenMode(native);
  static std::once_flag once;
  std::call_once(once, [] {
    for (const char* action : {"create", "update", "delete", "search"})
      core_security::GetOrInitPermission("generic", "security:auth:api-token", action);
    core_security::RegisterHTTPAuthFilterProviderWithPriority("api_token", byAPITokenHeader, 30);
    RegisterAccessTokenRoutes();
  });
}

}  // namespace framework::modules::security
