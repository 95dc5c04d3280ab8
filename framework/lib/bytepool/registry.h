// File: registry.h
// The process-wide registries of tagged pools and object pools. Internal to
// bytepool: users go through NewTaggedPool / GetPool / NewObjectPool.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace framework::lib::bytepool::internal {

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Tag -> pool. Entries are never freed: a pool replaced under its tag stays
// alive (and usable by whoever holds it) until the process ends.
template <class P>
class Registry {
 public:
  P* Find(std::string_view tag) const {
    std::shared_lock lock(mu_);
    auto it = by_tag_.find(tag);
    return it == by_tag_.end() ? nullptr : it->second;
  }
  // Registers `pool` under its tag, replacing any earlier one.
  P* Replace(std::string tag, std::unique_ptr<P> pool) {
    std::unique_lock lock(mu_);
    P* p = pool.get();
    owned_.push_back(std::move(pool));
    by_tag_.insert_or_assign(std::move(tag), p);
    return p;
  }
  // The pool under the tag, made by `make` when the tag is not registered
  // (checked again under the write lock, so only one is made).
  template <class Make>
  P* FindOrCreate(std::string_view tag, Make&& make) {
    if (P* p = Find(tag)) return p;
    std::unique_lock lock(mu_);
    if (auto it = by_tag_.find(tag); it != by_tag_.end()) return it->second;
    std::unique_ptr<P> pool = make();
    P* p = pool.get();
    owned_.push_back(std::move(pool));
    by_tag_.emplace(std::string(tag), p);
    return p;
  }
  // A snapshot of the registered pools.
  std::vector<P*> All() const {
    std::shared_lock lock(mu_);
    std::vector<P*> out;
    out.reserve(by_tag_.size());
    for (const auto& [tag, p] : by_tag_) out.push_back(p);
    return out;
  }
  // Tests only: forgets every registration (the pools stay alive).
  void ClearForTest() {
    std::unique_lock lock(mu_);
    by_tag_.clear();
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, P*, StringHash, std::equal_to<>> by_tag_;
  std::vector<std::unique_ptr<P>> owned_;
};

}  // namespace framework::lib::bytepool::internal
