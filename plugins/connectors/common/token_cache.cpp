#include "plugins/connectors/common/token_cache.h"

#include <mutex>

#include "framework/core/lang/clock.h"

namespace plugins::connectors::common {

std::pair<std::string, bool> TokenCache::Get() const {
  std::shared_lock lock(mu_);
  if (accessToken_.empty() || lang::Now() > expiry_ - kTokenExpiryMargin) return {std::string(), false};
  return {accessToken_, true};
}

void TokenCache::Set(const std::string& accessToken, const std::string& refreshToken, lang::Time expiry) {
  std::unique_lock lock(mu_);
  accessToken_ = accessToken;
  expiry_ = expiry;
  if (!refreshToken.empty()) refreshToken_ = refreshToken;
}

void TokenCache::SetForLifetime(const std::string& accessToken, const std::string& refreshToken,
                                int64_t lifetimeSeconds) {
  Set(accessToken, refreshToken, lang::Now() + std::chrono::seconds(lifetimeSeconds));
}

void TokenCache::ClearAccessToken() {
  std::unique_lock lock(mu_);
  accessToken_.clear();
}

std::string TokenCache::GetRefreshToken() const {
  std::shared_lock lock(mu_);
  return refreshToken_;
}

void TokenCache::SetRefreshToken(const std::string& token) {
  std::unique_lock lock(mu_);
  refreshToken_ = token;
}

}  // namespace plugins::connectors::common
