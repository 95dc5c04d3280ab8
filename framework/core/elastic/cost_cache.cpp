/*
 * Keeps values by key up to a total cost, using two maps in step: entries_ finds an entry by key
 * and age_ lists the keys by insertion number. Both change together under mu_, and cost_ stays the
 * sum of the costs held. Eviction happens in SetWithTTL alone; Get hides an expired entry but
 * leaves it in place.
 */
#include "framework/core/elastic/cost_cache.h"

#include <utility>

namespace framework::core::elastic {

CostCache::CostCache(int64_t max_cost, std::function<lang::Time()> clock)
    : max_cost_(max_cost), clock_(std::move(clock)) {}

// The caller holds mu_. The entry goes last, because its cost and order are still needed to update
// the other two.
void CostCache::EraseLocked(std::map<std::string, Entry, std::less<>>::iterator it) {
  cost_ -= it->second.cost;
  age_.erase(it->second.order);
  entries_.erase(it);
}

bool CostCache::SetWithTTL(const std::string& key, lang::Value value, int64_t cost, lang::Duration ttl) {
  if (value.IsNull() || cost < 1 || cost > max_cost_) return false;
  const lang::Time now = clock_();
  std::lock_guard lock(mu_);
  // Removing the old entry first frees its cost, and the key then counts as the youngest.
  if (auto it = entries_.find(key); it != entries_.end()) EraseLocked(it);
  if (cost_ + cost > max_cost_) {
    for (auto it = entries_.begin(); it != entries_.end();) {
      auto next = std::next(it);
      if (it->second.expires <= now) EraseLocked(it);
      it = next;
    }
  }
  while (cost_ + cost > max_cost_ && !age_.empty()) EraseLocked(entries_.find(age_.begin()->second));
  const uint64_t order = next_order_++;
  age_.emplace(order, key);
  entries_.emplace(key, Entry{std::move(value), cost, now + ttl.ToChrono(), order});
  cost_ += cost;
  return true;
}

lang::Value CostCache::Get(std::string_view key) const {
  const lang::Time now = clock_();
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || now >= it->second.expires) return lang::Value();
  return it->second.value;
}

}  // namespace framework::core::elastic
