#include "plugins/security/login_throttle.h"

#include <chrono>

#include "framework/core/lang/clock.h"

namespace plugins::security {

namespace {

namespace lang = framework::core::lang;
namespace rate = framework::core::rate;

// The limiter measures only differences, so the process clock's reading
// (a FakeClock's in tests) stands in for its steady clock.
rate::Limiter::Clock::time_point LimiterTime(lang::Time t) {
  return rate::Limiter::Clock::time_point(
      std::chrono::duration_cast<rate::Limiter::Clock::duration>(t.time_since_epoch()));
}

}  // namespace

LoginThrottle::Bucket& LoginThrottle::BucketOf(const std::string& key, lang::Time now) {
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    if (buckets_.size() >= kMaxTracked) DropIdle(now);
    const double perSecond = 1.0 / std::chrono::duration<double>(kRefill).count();
    it = buckets_.emplace(key, Bucket{std::make_unique<rate::Limiter>(perSecond, kFailures), now}).first;
  }
  it->second.lastUse = now;
  return it->second;
}

void LoginThrottle::DropIdle(lang::Time now) {
  const auto refilled = kRefill * kFailures;
  std::erase_if(buckets_, [&](const auto& entry) { return now - entry.second.lastUse >= refilled; });
}

std::optional<int64_t> LoginThrottle::Admit(const std::string& account, const std::string& address) {
  const lang::Time now = lang::Now();
  std::lock_guard lock(mu_);
  // Both buckets pay for the attempt, so neither can be emptied through the other.
  const bool byAccount = BucketOf("a:" + account, now).limiter->AllowAt(LimiterTime(now));
  const bool byAddress = BucketOf("c:" + address, now).limiter->AllowAt(LimiterTime(now));
  if (byAccount && byAddress) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(kRefill).count();
}

void LoginThrottle::Record(const std::string& account, const std::string& address, bool succeeded) {
  if (!succeeded) return;
  std::lock_guard lock(mu_);
  buckets_.erase("a:" + account);
  buckets_.erase("c:" + address);
}

LoginThrottle& LoginThrottleOfProcess() {
  static auto* throttle = new LoginThrottle();  // lives until the process ends
  return *throttle;
}

}  // namespace plugins::security
