// File: cache.h
// A key-value cache whose entries expire a fixed time after they were
// stored. Reading does not extend an entry's lifetime, and nothing sweeps
// expired entries: they stay until their key is stored again, so use a cache
// only for a bounded set of keys.
//
//   auto hosts = util::NewCacheWithExpireOnAdd<std::string>(lang::Duration::Seconds(60), 16);
//   hosts->Put("es1:9200", true);
//   lang::Value v = hosts->Get("es1:9200");   // null once expired
//
// Get may run on many threads at once; Put and PutWithTimeout are serialised.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "framework/core/lang/clock.h"
#include "framework/core/lang/duration.h"
#include "framework/core/lang/panic.h"
#include "framework/core/lang/value.h"

namespace framework::core::util {

// The time is the process clock's (lang::Now).
template <class Key, class Hash = std::hash<Key>, class KeyEqual = std::equal_to<Key>>
class Cache {
 public:
  // An empty cache whose entries live `timeout` unless stored with their own
  // lifetime; its map is sized for `size` entries.
  Cache(lang::Duration timeout, size_t size) : timeout_(timeout) { elements_.reserve(size); }
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // PutWithTimeout with the cache's lifetime.
  lang::Value Put(const Key& key, lang::Value value) { return PutWithTimeout(key, std::move(value), lang::Duration(0)); }

  // Stores `value` for `timeout` (the cache's lifetime when under 1 ns) and
  // returns the previous live value, or null. A null value throws lang::Panic.
  lang::Value PutWithTimeout(const Key& key, lang::Value value, lang::Duration timeout) {
    if (value.IsNull()) throw lang::Panic("Cache does not support storing nil values.");
    if (timeout.Nanoseconds() < 1) timeout = timeout_;
    std::unique_lock lock(mu_);
    const lang::Time now = lang::Now();
    lang::Value previous = LiveLocked(key, now);
    elements_.insert_or_assign(key, Element{now + timeout.ToChrono(), timeout, std::move(value)});
    return previous;
  }

  // The stored value while the current time is not after its expiration;
  // otherwise null.
  lang::Value Get(const Key& key) const {
    std::shared_lock lock(mu_);
    return LiveLocked(key, lang::Now());
  }

 private:
  struct Element {
    lang::Time expiration;
    lang::Duration timeout;
    lang::Value value;
  };

  lang::Value LiveLocked(const Key& key, lang::Time now) const {
    auto it = elements_.find(key);
    if (it == elements_.end() || now > it->second.expiration) return lang::Value();
    return it->second.value;
  }

  const lang::Duration timeout_;
  mutable std::shared_mutex mu_;
  std::unordered_map<Key, Element, Hash, KeyEqual> elements_;
};

// A new cache with that default lifetime, sized for `size` entries.
template <class Key = std::string>
std::unique_ptr<Cache<Key>> NewCacheWithExpireOnAdd(lang::Duration timeout, size_t size) {
  return std::make_unique<Cache<Key>>(timeout, size);
}

}  // namespace framework::core::util
