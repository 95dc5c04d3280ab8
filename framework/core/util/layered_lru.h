// File: layered_lru.h
// A bounded least-recently-used cache addressed by two keys (a primary key
// that groups entries, such as a cache name, and a secondary key inside the
// group), in which every entry carries its own lifetime. When an insertion
// finds the cache full, the `evictCount` least recently used entries are
// dropped first. An entry past its lifetime counts as missing and is removed
// when it is met.
//
//   util::LayeredLRU<std::string> cache(10000, 100);
//   cache.Set("datasource_items", "ds1", "v", lang::Duration::Minutes(30));
//   std::optional<std::string> v = cache.Get("datasource_items", "ds1");
//   cache.DeletePrimary("datasource_items");       // the whole group
//
// The clock is injectable so that tests can move time at once. Every
// operation may run on any thread (one mutex); values are copied out, so a
// value type that shares state (a shared_ptr) must be treated as read-only
// by its readers.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "framework/core/lang/clock.h"
#include "framework/core/lang/duration.h"

namespace framework::core::util {

template <class V>
class LayeredLRU {
 public:
  using NowFunc = std::function<lang::Time()>;

  // At most `capacity` entries (at least 1); a full cache drops the
  // `evictCount` least recently used (at least 1) before it stores a new
  // entry. `now` gives the time that lifetimes are measured on (the process
  // clock when empty).
  explicit LayeredLRU(size_t capacity, size_t evictCount = 1, NowFunc now = {})
      : capacity_(capacity == 0 ? 1 : capacity),
        evictCount_(evictCount == 0 ? 1 : evictCount),
        now_(now ? std::move(now) : NowFunc([] { return lang::Now(); })) {}
  LayeredLRU(const LayeredLRU&) = delete;
  LayeredLRU& operator=(const LayeredLRU&) = delete;

  // Stores `value` under the two keys for `ttl` (it is live while the time is
  // not after the store time plus `ttl`), replacing any earlier entry, and
  // marks it most recently used.
  void Set(std::string_view primary, std::string_view secondary, V value, lang::Duration ttl) {
    const lang::Time expires = now_() + ttl.ToChrono();
    std::lock_guard lock(mu_);
    auto& group = index_[std::string(primary)];
    auto found = group.find(std::string(secondary));
    if (found != group.end()) {
      found->second->value = std::move(value);
      found->second->expires = expires;
      order_.splice(order_.begin(), order_, found->second);
      return;
    }
    if (order_.size() >= capacity_) {
      EvictLocked();
      // Eviction may have emptied and erased this very group.
      auto& regrouped = index_[std::string(primary)];
      order_.push_front(Entry{std::string(primary), std::string(secondary), std::move(value), expires});
      regrouped.emplace(std::string(secondary), order_.begin());
      return;
    }
    order_.push_front(Entry{std::string(primary), std::string(secondary), std::move(value), expires});
    group.emplace(std::string(secondary), order_.begin());
  }

  // The live value under the two keys, marked most recently used; absent
  // when there is none or it has expired (an expired entry is removed).
  std::optional<V> Get(std::string_view primary, std::string_view secondary) {
    const lang::Time now = now_();
    std::lock_guard lock(mu_);
    auto group = index_.find(std::string(primary));
    if (group == index_.end()) return std::nullopt;
    auto found = group->second.find(std::string(secondary));
    if (found == group->second.end()) return std::nullopt;
    if (now > found->second->expires) {
      order_.erase(found->second);
      group->second.erase(found);
      if (group->second.empty()) index_.erase(group);
      return std::nullopt;
    }
    order_.splice(order_.begin(), order_, found->second);
    return found->second->value;
  }

  // Removes the entry under the two keys, when any.
  void Delete(std::string_view primary, std::string_view secondary) {
    std::lock_guard lock(mu_);
    auto group = index_.find(std::string(primary));
    if (group == index_.end()) return;
    auto found = group->second.find(std::string(secondary));
    if (found == group->second.end()) return;
    order_.erase(found->second);
    group->second.erase(found);
    if (group->second.empty()) index_.erase(group);
  }

  // Removes every entry under the primary key.
  void DeletePrimary(std::string_view primary) {
    std::lock_guard lock(mu_);
    auto group = index_.find(std::string(primary));
    if (group == index_.end()) return;
    for (auto& [secondary, it] : group->second) order_.erase(it);
    index_.erase(group);
  }

  // The number of entries held, expired ones not yet met included.
  size_t Len() const {
    std::lock_guard lock(mu_);
    return order_.size();
  }

  void Clear() {
    std::lock_guard lock(mu_);
    order_.clear();
    index_.clear();
  }

 private:
  struct Entry {
    std::string primary;
    std::string secondary;
    V value;
    lang::Time expires;
  };
  using Order = std::list<Entry>;

  void EvictLocked() {
    for (size_t i = 0; i < evictCount_ && !order_.empty(); ++i) {
      Entry& last = order_.back();
      auto group = index_.find(last.primary);
      if (group != index_.end()) {
        group->second.erase(last.secondary);
        if (group->second.empty()) index_.erase(group);
      }
      order_.pop_back();
    }
  }

  const size_t capacity_;
  const size_t evictCount_;
  const NowFunc now_;
  mutable std::mutex mu_;
  Order order_;  // most recently used first
  std::unordered_map<std::string, std::unordered_map<std::string, typename Order::iterator>> index_;
};

}  // namespace framework::core::util
