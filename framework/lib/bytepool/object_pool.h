// File: object_pool.h
// Tagged pools of arbitrary objects, held as std::shared_ptr<void>.
//
//   static bytepool::ObjectPool* docs = bytepool::NewObjectPool(
//       "bulk_buffer_objects_main", [] { return std::make_shared<Doc>(); }, nullptr, 0, 0);
//   auto doc = docs->GetAs<Doc>();
//   ...
//   docs->Put(std::move(doc));   // not reset: the caller resets what it needs
//
// Get and Put may run on any thread and never wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "framework/lib/bytepool/bounded_queue.h"

namespace framework::lib::bytepool {

class ObjectPool {
 public:
  using Object = std::shared_ptr<void>;

  ObjectPool(std::string tag, std::function<Object()> allocate, std::function<void()> returnCallback,
             uint32_t maxItems, uint64_t maxBytes);
  ObjectPool(const ObjectPool&) = delete;
  ObjectPool& operator=(const ObjectPool&) = delete;

  const std::string& Tag() const { return tag_; }

  // An idle object, or a new one from New when none is idle.
  Object Get();
  template <class T>
  std::shared_ptr<T> GetAs() {
    return std::static_pointer_cast<T>(Get());
  }
  // Keeps the object when the idle queue has room, else lets it go; then
  // calls the return callback when one is set. The object is not reset.
  void Put(Object obj);

  uint32_t Allocated() const { return allocate_.load(std::memory_order_relaxed); }
  uint32_t Acquired() const { return acquire_.load(std::memory_order_relaxed); }
  uint32_t Returned() const { return returned_.load(std::memory_order_relaxed); }
  uint32_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }
  // Recorded with the pool; limits nothing.
  uint64_t MaxBytes() const { return max_bytes_; }

  // Makes a new object (must be set).
  const std::function<Object()> New;

 private:
  const std::string tag_;
  const std::function<void()> return_callback_;
  const uint64_t max_bytes_;
  internal::BoundedQueue<Object> pool_;
  std::atomic<uint32_t> allocate_{0};
  std::atomic<uint32_t> acquire_{0};
  std::atomic<uint32_t> returned_{0};
  std::atomic<uint32_t> dropped_{0};
};

// Makes an object pool with an idle queue of maxItems places (100000 when 0
// or less) and registers it under the tag, replacing any earlier one.
// maxBytes (104857600 when 0 or less) is recorded only. Throws lang::Panic
// "allocate function must be set" when `allocate` is empty.
ObjectPool* NewObjectPool(std::string tag, std::function<ObjectPool::Object()> allocate,
                          std::function<void()> returnCallback, int64_t maxItems, int64_t maxBytes);

// The object pool registered under the tag; made as NewObjectPool makes
// one only when the tag is not registered yet (the arguments are then not
// used). For owners made and dropped again and again: one pool per tag for
// all of them instead of one kept for good per owner. The tag must stand for
// one kind of object.
ObjectPool* SharedObjectPool(std::string_view tag, std::function<ObjectPool::Object()> allocate,
                             std::function<void()> returnCallback, int64_t maxItems, int64_t maxBytes);

// Visits every registered object pool (in no fixed order).
void ForEachObjectPool(const std::function<void(ObjectPool&)>& fn);

namespace internal {
// Forgets every object-pool registration (the pools stay alive).
void ClearObjectPoolsForTest();
}  // namespace internal

}  // namespace framework::lib::bytepool
