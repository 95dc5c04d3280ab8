// File: token_cache.h
// TokenCache: the short-lived access token and the refresh token of one
// cloud-drive account, as the Dropbox and Box clients keep them in memory.
// An access token counts as usable only until five minutes before its
// expiry, so a request never leaves with a token that runs out on the way.
//
//   TokenCache cache;
//   cache.SetRefreshToken(stored);
//   if (auto [token, ok] = cache.Get(); !ok) { ... renew, then cache.Set(...) }
//
// Threads: every method may be called from any thread; a read-write lock
// guards the three values (reads share it).
#pragma once

#include <chrono>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <utility>

#include "framework/core/lang/duration.h"

namespace plugins::connectors::common {

namespace lang = framework::core::lang;

// How long before its expiry an access token stops counting as valid.
inline constexpr std::chrono::seconds kTokenExpiryMargin{300};

class TokenCache {
 public:
  TokenCache() = default;
  TokenCache(const TokenCache&) = delete;
  TokenCache& operator=(const TokenCache&) = delete;

  // The access token and true while it is non-empty and the process clock
  // is not after its expiry minus kTokenExpiryMargin; else "" and false.
  std::pair<std::string, bool> Get() const;
  // Stores the access token and its expiry; the refresh token is replaced
  // only by a non-empty one.
  void Set(const std::string& accessToken, const std::string& refreshToken, lang::Time expiry);
  // Set with the expiry `lifetimeSeconds` from now.
  void SetForLifetime(const std::string& accessToken, const std::string& refreshToken, int64_t lifetimeSeconds);
  // Forgets the access token (after the provider refused it); the refresh
  // token stays.
  void ClearAccessToken();

  std::string GetRefreshToken() const;
  void SetRefreshToken(const std::string& token);

 private:
  mutable std::shared_mutex mu_;
  std::string accessToken_;
  std::string refreshToken_;
  lang::Time expiry_{};
};

}  // namespace plugins::connectors::common
