// File: cost_cache.h
// CostCache: the in-memory cache of a cluster's metadata. Every entry has a
// cost and a lifetime; the costs of the live entries never add up to more
// than the cache's limit.
//
//   CostCache cache(1000000, [] { return elastic::GetClock().Now(); });
//   cache.SetWithTTL("index_stats" + index, doc, 1, lang::Duration::Seconds(10));
//   lang::Value v = cache.Get("index_stats" + index);   // null once expired
//
// All methods may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "framework/core/lang/duration.h"
#include "framework/core/lang/value.h"

namespace framework::core::elastic {

class CostCache {
 public:
  CostCache(int64_t max_cost, std::function<lang::Time()> clock);
  CostCache(const CostCache&) = delete;
  CostCache& operator=(const CostCache&) = delete;

  // Stores the value under the key for `ttl`, replacing an entry of the same
  // key. To make room, expired entries are dropped first, then the oldest
  // ones. A value whose cost alone is above the limit (or that is null, or
  // has a cost below 1) is not stored: false.
  bool SetWithTTL(const std::string& key, lang::Value value, int64_t cost, lang::Duration ttl);
  // The value while it lives, else null.
  lang::Value Get(std::string_view key) const;

 private:
  struct Entry {
    lang::Value value;
    int64_t cost = 0;
    lang::Time expires;
    uint64_t order = 0;  // position in age_
  };
  void EraseLocked(std::map<std::string, Entry, std::less<>>::iterator it);

  const int64_t max_cost_;
  const std::function<lang::Time()> clock_;
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::map<uint64_t, std::string> age_;  // insertion order, oldest first
  uint64_t next_order_ = 0;
  int64_t cost_ = 0;
};

}  // namespace framework::core::elastic
