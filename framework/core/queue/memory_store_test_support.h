// An in-memory KVStore for tests: one map guarded by a mutex; compressed
// values are stored as they are. `fail_writes` makes every write fail.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "framework/core/kv/kv.h"

namespace framework::core::queue::testing {

// mu_ is not recursive, so a method that holds it must work on data_ directly and not call another
// locking method.
class MemoryStore : public kv::KVStore {
 public:
  lang::error AddValue(std::string_view b, std::string_view k, std::string_view v) override {
    if (fail_writes) return lang::NewError("write failed");
    std::lock_guard lock(mu_);
    data_[Key(b, k)] = std::string(v);
    return nullptr;
  }
  lang::error AddValueCompress(std::string_view b, std::string_view k, std::string_view v) override {
    // Takes no lock itself because AddValue does; the fail_writes check also happens there.
    return AddValue(b, k, v);
  }
  lang::error Close() override { return nullptr; }
  lang::error DeleteKey(std::string_view b, std::string_view k) override {
    std::lock_guard lock(mu_);
    // Erasing an absent key succeeds as well, and fail_writes is not consulted for deletes.
    data_.erase(Key(b, k));
    return nullptr;
  }
  lang::Result<bool> ExistsKey(std::string_view b, std::string_view k) override {
    std::lock_guard lock(mu_);
    return data_.contains(Key(b, k));
  }
  lang::Result<kv::OptionalBytes> GetCompressedValue(std::string_view b, std::string_view k) override {
    return GetValue(b, k);
  }
  lang::Result<kv::OptionalBytes> GetValue(std::string_view b, std::string_view k) override {
    std::lock_guard lock(mu_);
    auto it = data_.find(Key(b, k));
    // An absent key is an empty optional, not an error, and so differs from a stored empty string.
    if (it == data_.end()) return kv::OptionalBytes{};
    return kv::OptionalBytes{it->second};
  }
  lang::error Open() override { return nullptr; }
  lang::Result<bool> CompareAndSwap(std::string_view b, std::string_view k, const kv::OptionalBytes& expected,
                                    std::string_view v) override {
    if (fail_writes) return lang::Fail(lang::NewError("write failed"));
    std::lock_guard lock(mu_);
    auto it = data_.find(Key(b, k));
    // An empty `expected` matches only an absent key, which makes the call a create-if-missing.
    // Comparing and writing under one lock keeps another writer from slipping in between.
    kv::OptionalBytes current = it == data_.end() ? kv::OptionalBytes{} : kv::OptionalBytes{it->second};
    // A mismatch is the value false, while an error is kept for fail_writes.
    if (current != expected) return false;
    data_[Key(b, k)] = std::string(v);
    return true;
  }

  std::atomic<bool> fail_writes{false};

 private:
  // The separator keeps pairs apart that would otherwise join to the same text, such as "ab" with
  // "c" and "a" with "bc".
  static std::string Key(std::string_view b, std::string_view k) { return std::string(b) + "\x1f" + std::string(k); }
  std::mutex mu_;
  std::map<std::string, std::string> data_;
};

}  // namespace framework::core::queue::testing
