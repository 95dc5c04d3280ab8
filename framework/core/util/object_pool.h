// File: object_pool.h
// ObjectPool: the one bounded free list of reusable objects (request
// contexts, buffered readers and writers, URIs, cookies, codec objects,
// worker records...). Get gives an idle object or a new one; Put keeps the
// object for the next Get, up to maxIdle idle objects, and deletes it beyond
// that. The caller resets an object before putting it back (or after
// taking it out), and owns it in between.
//
//   static util::ObjectPool<URI> uris;
//   URI* u = uris.Get();
//   ...
//   u->Reset();
//   uris.Put(u);
//
// Get, TryGet and Put may be called from any thread.
#pragma once

#include <concepts>
#include <cstddef>
#include <mutex>
#include <vector>

namespace framework::core::util {

template <class T>
class ObjectPool {
 public:
  explicit ObjectPool(size_t maxIdle = 100000) : maxIdle_(maxIdle) {}
  ObjectPool(const ObjectPool&) = delete;
  ObjectPool& operator=(const ObjectPool&) = delete;
  // Deletes the idle objects; objects out of the pool stay their holders'.
  ~ObjectPool() {
    for (T* p : idle_) delete p;
  }

  // An idle object, or null when none is idle (for objects the caller makes
  // with arguments).
  T* TryGet() {
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.empty()) return nullptr;
    T* p = idle_.back();
    idle_.pop_back();
    return p;
  }

  // An idle object, or a new one.
  T* Get()
    requires std::default_initializable<T>
  {
    T* p = TryGet();
    return p != nullptr ? p : new T();
  }

  // Keeps p for a later Get, or deletes it when maxIdle objects are idle.
  // A null p is ignored.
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
  const size_t maxIdle_;
};

}  // namespace framework::core::util
