#include "framework/core/security/permission_cache.h"

namespace framework::core::security {

PermissionCache::PermissionCache(size_t capacity, size_t evictBatch, lang::Clock* clock)
    : capacity_(capacity), evictBatch_(evictBatch == 0 ? 1 : evictBatch), clock_(clock) {}

lang::Time PermissionCache::Now() const { return clock_ ? clock_->Now() : lang::Now(); }

void PermissionCache::Put(const std::string& group, const std::string& key, UserPermissionPtr set,
                          lang::Duration ttl) {
  const lang::Time expires = Now() + ttl.ToChrono();
  std::lock_guard lock(mu_);
  Slot slot{group, key};
  if (auto it = entries_.find(slot); it != entries_.end()) {
    recency_.erase(it->second.use);
    entries_.erase(it);
  }
  if (entries_.size() >= capacity_) {
    for (size_t i = 0; i < evictBatch_ && !recency_.empty(); ++i) {
      entries_.erase(recency_.back());
      recency_.pop_back();
    }
  }
  recency_.push_front(slot);
  entries_.emplace(std::move(slot), Entry{std::move(set), expires, recency_.begin()});
}

UserPermissionPtr PermissionCache::Get(const std::string& group, const std::string& key) {
  const lang::Time now = Now();
  std::lock_guard lock(mu_);
  auto it = entries_.find(Slot{group, key});
  if (it == entries_.end()) return nullptr;
  if (now > it->second.expires) {
    recency_.erase(it->second.use);
    entries_.erase(it);
    return nullptr;
  }
  recency_.splice(recency_.begin(), recency_, it->second.use);
  return it->second.set;
}

size_t PermissionCache::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

PermissionCache& UserPermissionCache() {
  static auto* cache = new PermissionCache(10000, 100, nullptr);  // outlives every thread
  return *cache;
}

}  // namespace framework::core::security
