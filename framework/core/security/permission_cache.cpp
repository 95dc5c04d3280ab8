/*
 * Keeps the entries in one map under one lock and judges recency by a counter, not by the clock:
 * storing or hitting an entry gives it the next tick, and eviction looks for the smallest ticks.
 * The clock serves expiry alone. An expired entry is reported as absent but keeps its place until
 * it is stored again or evicted.
 */
#include "framework/core/security/permission_cache.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace framework::core::security {

PermissionCache::PermissionCache(size_t capacity, size_t evictBatch, lang::Clock* clock)
    : capacity_(capacity), evictBatch_(evictBatch == 0 ? 1 : evictBatch), clock_(clock) {}

lang::Time PermissionCache::Now() const { return clock_ ? clock_->Now() : lang::Now(); }

void PermissionCache::EvictLocked() {
  std::vector<std::pair<uint64_t, std::map<Slot, Entry>::iterator>> byUse;
  byUse.reserve(entries_.size());
  for (auto it = entries_.begin(); it != entries_.end(); ++it) byUse.emplace_back(it->second.lastUse->load(), it);
  const size_t n = std::min(evictBatch_, byUse.size());
  // Moves the n smallest ticks to the front without sorting the rest; with n equal to the size the
  // position is end() and all entries go.
  std::nth_element(byUse.begin(), byUse.begin() + static_cast<std::ptrdiff_t>(n), byUse.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < n; ++i) entries_.erase(byUse[i].second);
}

void PermissionCache::Put(const std::string& group, const std::string& key, UserPermissionPtr set,
                          lang::Duration ttl) {
  const lang::Time expires = Now() + ttl.ToChrono();
  std::unique_lock lock(mu_);
  Slot slot{group, key};
  auto it = entries_.find(slot);
  // Only a new slot makes room, since overwriting does not grow the map. With capacity 10000 and
  // batch 100, the 10001st slot leaves 9901 entries.
  if (it == entries_.end() && entries_.size() >= capacity_) EvictLocked();
  const uint64_t now = ++tick_;
  if (it != entries_.end()) {
    it->second.set = std::move(set);
    it->second.expires = expires;
    it->second.lastUse->store(now);
    return;
  }
  entries_.emplace(std::move(slot), Entry{std::move(set), expires, std::make_unique<std::atomic<uint64_t>>(now)});
}

UserPermissionPtr PermissionCache::Get(const std::string& group, const std::string& key) {
  const lang::Time now = Now();
  std::shared_lock lock(mu_);
  auto it = entries_.find(Slot{group, key});
  // An entry still counts at the very instant it expires.
  if (it == entries_.end() || now > it->second.expires) return nullptr;
  it->second.lastUse->store(++tick_, std::memory_order_relaxed);
  return it->second.set;
}

size_t PermissionCache::Size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

PermissionCache& UserPermissionCache() {
  static auto* cache = new PermissionCache(10000, 100, nullptr);  // outlives every thread
  return *cache;
}

}  // namespace framework::core::security
