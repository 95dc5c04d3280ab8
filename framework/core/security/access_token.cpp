/*
 * Issues and checks the signed tokens of session users. Signing and verifying both take their key
 * from GetSecret, which fills a process-wide copy from the credential store once. CheckAccessToken
 * looks in a table of verified tokens first and falls back to signature, decoding, user and expiry
 * checks before it adds an entry. The secret and the table have separate locks, and signature
 * verification runs with neither held by the caller.
 */
#include "framework/core/security/access_token.h"

#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "framework/core/api/session.h"
#include "framework/core/credential/secret.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/panic.h"
#include "framework/core/security/jws.h"

namespace framework::core::security {

namespace {

std::mutex secretMu;
std::string heldSecret;          // written under secretMu before secretLoaded is set
std::atomic<bool> secretLoaded{false};

// 20 characters over [a-z0-9], unbiased, from OpenSSL's secure generator.
std::string NewSecret() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  while (out.size() < 20) {
    unsigned char buf[32];
    // A failed draw throws, so a secret is never built from an unfilled buffer.
    if (RAND_bytes(buf, sizeof buf) != 1) throw lang::Panic("random source failed");
    for (unsigned char b : buf) {
      if (b >= 252) continue;  // 252 = 7 * 36: keeps every character equally likely
      out.push_back(kAlphabet[b % 36]);
      if (out.size() == 20) break;
    }
  }
  return out;
}

// Verified tokens by their text; cleared whole when full (tokens of a
// busy node are re-verified once after that).
constexpr size_t kVerifiedTokens = 10000;
std::shared_mutex verifiedMu;
std::unordered_map<std::string, std::shared_ptr<const UserClaims>> verified;  // guarded by verifiedMu

int64_t UnixSeconds(lang::Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

std::shared_ptr<UserClaims> NewUserClaims() { return std::make_shared<UserClaims>(); }

// The acquire load pairs with the release store below: a thread that sees the flag set also sees
// the finished string. A failure leaves the flag unset and the string empty, so the next call
// tries again.
lang::Result<std::string> GetSecret() {
  // Once loaded the secret never changes: later calls only read it.
  if (secretLoaded.load(std::memory_order_acquire)) return heldSecret;
  std::lock_guard lock(secretMu);
  // A thread that waited for the lock finds the secret its predecessor loaded and skips the store.
  if (!heldSecret.empty()) return heldSecret;
  const std::string instance = global::Env()->GetInstanceID();
  credential::KVSecret kept = credential::GetOrInitKVSecret(kSecretBucket, instance, NewSecret);
  if (kept.Err) return lang::Fail(kept.Err);
  heldSecret = std::move(kept.Secret);
  if (heldSecret.empty()) return lang::Fail(lang::NewError("invalid secret: unable to create or retrieve secret key"));
  secretLoaded.store(true, std::memory_order_release);
  return heldSecret;
}

lang::Result<lang::Map> GenerateJWTAccessToken(UserSessionInfo& user) {
  const lang::Time now = lang::Now();
  if (!user.LastLogin.Timestamp) user.LastLogin.Timestamp = now;
  UserClaims claims;
  // Assigns just the user part of the claims; the expiry is set separately on the next line.
  static_cast<UserSessionInfo&>(claims) = user;
  claims.ExpiresAt = UnixSeconds(now) + kAccessTokenLifetimeSeconds;

  auto secret = GetSecret();
  if (!secret) return lang::Fail(lang::Errorf("failed to get secret key: %v", secret.error()));
  auto payload = lang::json::Encode(claims);
  lang::Result<std::string> token = payload ? jws::SignHS256(*payload, *secret) : lang::Fail(payload.error());
  if (!token || token->empty()) {
    auto shown = lang::json::Encode(user);
    return lang::Fail(lang::Errorf("failed to generate access_token for user: %v", shown ? *shown : user.ToString()));
  }
  lang::Map reply;
  reply["access_token"] = lang::Value(std::move(*token));
  // Uses the same `now` as the claim, so "expire_in" and "exp" cannot differ by a second.
  reply["expire_in"] = lang::Value::Int64(UnixSeconds(now) + kAccessTokenLifetimeSeconds);
  reply["status"] = lang::Value("ok");
  return reply;
}

lang::Result<std::shared_ptr<const UserClaims>> CheckAccessToken(std::string_view token,
                                                                 std::string_view expiredText) {
  const lang::Time now = lang::Now();
  {
    std::shared_lock lock(verifiedMu);
    if (auto it = verified.find(std::string(token)); it != verified.end()) {
      // Reading ExpiresAt without a check is sound because claims without an expiry are refused
      // before they reach the table.
      if (*it->second->ExpiresAt > UnixSeconds(now)) return it->second;
      // A shared lock can't be upgraded, and asking for the exclusive one while still holding it
      // would deadlock. Once it is released `it` may be stale, so the entry is erased by its text.
      lock.unlock();
      std::unique_lock drop(verifiedMu);
      verified.erase(std::string(token));
      return lang::Fail(lang::NewError("token has invalid claims: token is expired"));
    }
  }
  // No table lock is held here, so two threads may verify the same new token at the same time; the
  // later emplace leaves the first entry in place.
  auto payload = jws::Verify(
      token,
      [](std::string_view) -> lang::Result<std::string> {
        auto secret = GetSecret();
        if (!secret) return lang::Fail(lang::Errorf("failed to get secret key: %v", secret.error()));
        return secret;
      },
      now);
  if (!payload) return lang::Fail(payload.error());
  auto claims = NewUserClaims();
  if (lang::error err = lang::json::Decode(*payload, *claims)) return lang::Fail(err);
  // Called for its panic on an incomplete user. It runs before the insertion, so such a user is
  // never remembered.
  claims->IsValid();
  // A token expiring in the current second is already refused: with exp 1000 and now 1000 this
  // fails, and the table check above agrees.
  if (!claims->ExpiresAt || *claims->ExpiresAt <= UnixSeconds(now))
    return lang::Fail(lang::NewError(std::string(expiredText)));
  std::shared_ptr<const UserClaims> kept = std::move(claims);
  std::unique_lock lock(verifiedMu);
  if (verified.size() >= kVerifiedTokens) verified.clear();
  verified.emplace(std::string(token), kept);
  return kept;
}

lang::Result<lang::Map> AddUserToSession(lib::httpserver::ResponseWriter& w, const lib::httpserver::Request& r,
                                         UserSessionInfo* user) {
  if (user == nullptr) throw lang::Panic("invalid user");
  auto reply = GenerateJWTAccessToken(*user);
  if (!reply) return reply;
  // Reached only with a signed token, so a failed login leaves the session as it was.
  api::ForceSetSession(w, r, kAccessTokenSessionKey, (*reply)["access_token"], true);
  return reply;
}

namespace internal {
void ResetSecretForTest() {
  // Takes secretMu before verifiedMu; code that needs both must keep that order.
  std::lock_guard lock(secretMu);
  secretLoaded.store(false);
  heldSecret.clear();
  std::unique_lock drop(verifiedMu);
  verified.clear();
}
}  // namespace internal

DESCRIBE_RECORD(RegisteredClaims, NO_BASES,
  (ExpiresAt, R"(json:"exp,omitempty")"));

DESCRIBE_RECORD(UserClaims, BASES(RegisteredClaims, UserSessionInfo));

}  // namespace framework::core::security
