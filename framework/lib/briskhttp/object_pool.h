// File: object_pool.h
// A small thread-safe free list of reusable objects, used for the library's
// URI and cookie pools. Get gives an idle object or a new one; Put keeps the
// object for the next Get (up to a bound) or deletes it. The caller resets
// an object before putting it back.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace framework::lib::briskhttp::internal {

template <class T>
class ObjectPool {
 public:
  explicit ObjectPool(size_t maxIdle = 100000) : maxIdle_(maxIdle) {}
  ObjectPool(const ObjectPool&) = delete;
  ObjectPool& operator=(const ObjectPool&) = delete;
  ~ObjectPool() {
    for (T* p : idle_) delete p;
  }

  T* Get() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!idle_.empty()) {
        T* p = idle_.back();
        idle_.pop_back();
        return p;
      }
    }
    return new T();
  }

  void Put(T* p) {
    if (p == nullptr) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (idle_.size() < maxIdle_) {
        idle_.push_back(p);
        return;
      }
    }
    delete p;
  }

 private:
  std::mutex mu_;
  std::vector<T*> idle_;
  size_t maxIdle_;
};

}  // namespace framework::lib::briskhttp::internal
