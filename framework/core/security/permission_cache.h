// File: permission_cache.h
// A two-level cache (group key, then entry key) of permission sets, bounded
// in entries: when full, the least recently used entries go, a batch at a
// time. Entries expire a fixed time after they were stored, read on the
// clock given at construction.
//
//   PermissionCache cache(10000, 100, &lang::GetClock());
//   cache.Put("UserPermissionCache", key, set, lang::Duration::Minutes(30));
//   UserPermissionPtr hit = cache.Get("UserPermissionCache", key);  // null when absent or expired
//
// Safe for concurrent use: look-ups share one reader-writer lock and mark
// their use with an atomic tick, so concurrent hits do not block each other.
#pragma once

#include <cstddef>
#include <atomic>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>

#include "framework/core/lang/clock.h"
#include "framework/core/lang/duration.h"
#include "framework/core/security/user_permission.h"

namespace framework::core::security {

class PermissionCache {
 public:
  // `clock` must outlive the cache; null means the process clock.
  PermissionCache(size_t capacity, size_t evictBatch, lang::Clock* clock);
  PermissionCache(const PermissionCache&) = delete;
  PermissionCache& operator=(const PermissionCache&) = delete;

  void Put(const std::string& group, const std::string& key, UserPermissionPtr set, lang::Duration ttl);
  // The live entry, which becomes the most recently used; null otherwise.
  UserPermissionPtr Get(const std::string& group, const std::string& key);
  size_t Size() const;

 private:
  using Slot = std::pair<std::string, std::string>;
  struct Entry {
    UserPermissionPtr set;
    lang::Time expires;
    std::unique_ptr<std::atomic<uint64_t>> lastUse;
  };
  lang::Time Now() const;
  // Drops the evictBatch_ least recently used entries; mu_ held exclusively.
  void EvictLocked();

  const size_t capacity_;
  const size_t evictBatch_;
  lang::Clock* const clock_;
  mutable std::shared_mutex mu_;
  std::atomic<uint64_t> tick_{0};
  std::map<Slot, Entry, std::less<>> entries_;
};

// The process-wide cache of user permission sets (10,000 entries, 100 evicted at a time).
PermissionCache& UserPermissionCache();

}  // namespace framework::core::security
