// File: kv.h
// The key-value store interface and the facade that forwards to the active
// store. Modules that own a store register it during set-up or start; the
// store registered last is the active one. Everyone else calls the facade:
//
//   kv::Register("local", store);                 // set-up, one thread
//   auto v = kv::GetValue("dis_locker", key);     // any thread afterwards
//
// Buckets are texts; keys and values are bytes held in std::string. The
// registry takes no lock: it is filled during module set-up and start (one
// thread, one after another) and only read afterwards. Each store guards its
// own state. Facade calls before any registration throw lang::Panic with
// "kv store handler is not registered".
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/core/lang/error.h"

namespace framework::core::kv {

namespace lang = framework::core::lang;

// A value read from a store: absent when the key has none.
using OptionalBytes = std::optional<std::string>;

class KVStore {
 public:
  virtual ~KVStore() = default;

  // Stores `value` under `key`, replacing any earlier value.
  virtual lang::error AddValue(std::string_view bucket, std::string_view key, std::string_view value) = 0;
  // The same, stored compressed; read back with GetCompressedValue.
  virtual lang::error AddValueCompress(std::string_view bucket, std::string_view key, std::string_view value) = 0;
  virtual lang::error Close() = 0;
  virtual lang::error DeleteKey(std::string_view bucket, std::string_view key) = 0;
  virtual lang::Result<bool> ExistsKey(std::string_view bucket, std::string_view key) = 0;
  virtual lang::Result<OptionalBytes> GetCompressedValue(std::string_view bucket, std::string_view key) = 0;
  // An absent key gives an absent value and no error.
  virtual lang::Result<OptionalBytes> GetValue(std::string_view bucket, std::string_view key) = 0;
  virtual lang::error Open() = 0;
  // Atomically: when the current value equals `expected` (absent meaning no
  // entry), stores `value` and answers true; otherwise changes nothing and
  // answers false. Locks kept in the store rely on it so that two holders
  // can never both take one lock.
  virtual lang::Result<bool> CompareAndSwap(std::string_view bucket, std::string_view key,
                                            const OptionalBytes& expected, std::string_view value) = 0;
};

using KVStorePtr = std::shared_ptr<KVStore>;

// Stores the store under `name` and makes it the active one. A name already
// registered throws lang::Panic "KV handler with same name: %v already exists"
// and leaves the registry unchanged.
void Register(const std::string& name, KVStorePtr store);

// The facade: each forwards to the active store unchanged.
lang::Result<OptionalBytes> GetValue(std::string_view bucket, std::string_view key);
lang::Result<OptionalBytes> GetCompressedValue(std::string_view bucket, std::string_view key);
lang::error AddValue(std::string_view bucket, std::string_view key, std::string_view value);
lang::error AddValueCompress(std::string_view bucket, std::string_view key, std::string_view value);
lang::Result<bool> ExistsKey(std::string_view bucket, std::string_view key);
lang::error DeleteKey(std::string_view bucket, std::string_view key);
lang::Result<bool> CompareAndSwap(std::string_view bucket, std::string_view key, const OptionalBytes& expected,
                                  std::string_view value);

namespace internal {
// Empties the registry (tests only; never while facade calls run).
void ResetForTest();
}  // namespace internal

}  // namespace framework::core::kv
