/*
 * Keeps idle objects of any type for reuse, in one bounded queue per pool and one registry of
 * pools by tag. Get takes from the queue and falls back to the allocate function; Put offers the
 * object to the queue and lets it go when there is no room. The two creating functions share one
 * helper for defaults and checks, and differ in whether an already registered tag is replaced or
 * reused.
 */
#include "framework/lib/bytepool/object_pool.h"

#include "framework/core/lang/panic.h"
#include "framework/lib/bytepool/registry.h"

namespace framework::lib::bytepool {

namespace lang = ::framework::core::lang;
namespace {

// Allocated once and never deleted, so pool pointers kept in statics are not invalidated by
// destructors running at process exit.
internal::Registry<ObjectPool>& ObjectPools() {
  static auto* r = new internal::Registry<ObjectPool>();
  return *r;
}

}  // namespace

ObjectPool::ObjectPool(std::string tag, std::function<Object()> allocate, std::function<void()> returnCallback,
                       uint32_t maxItems, uint64_t maxBytes)
    : New(std::move(allocate)),
      tag_(std::move(tag)),
      return_callback_(std::move(returnCallback)),
      max_bytes_(maxBytes),
      pool_(maxItems) {}

ObjectPool::Object ObjectPool::Get() {
  Object obj;
  // Popping does not wait: an empty queue leads straight to New, which runs on the calling thread.
  // Acquired counts both cases, Allocated only the second.
  if (!pool_.TryPop(obj)) {
    obj = New();
    allocate_.fetch_add(1, std::memory_order_relaxed);
  }
  acquire_.fetch_add(1, std::memory_order_relaxed);
  return obj;
}

void ObjectPool::Put(Object obj) {
  if (pool_.TryPush(obj)) {
    returned_.fetch_add(1, std::memory_order_relaxed);
  } else {
    dropped_.fetch_add(1, std::memory_order_relaxed);
  }
  // Runs whether the object was kept or dropped, on the thread that called Put.
  if (return_callback_) return_callback_();
}

namespace {

std::unique_ptr<ObjectPool> MakeObjectPool(std::string tag, std::function<ObjectPool::Object()> allocate,
                                           std::function<void()> returnCallback, int64_t maxItems,
                                           int64_t maxBytes) {
  if (!allocate) throw lang::Panic("allocate function must be set");
  if (maxItems <= 0) maxItems = 100000;
  if (maxBytes <= 0) maxBytes = 104857600;
  // The item cap is clamped before narrowing: 5000000000 becomes 4294967295, where a plain cast
  // would wrap it to 705032704.
  return std::make_unique<ObjectPool>(std::move(tag), std::move(allocate), std::move(returnCallback),
                                      static_cast<uint32_t>(std::min<int64_t>(maxItems, UINT32_MAX)),
                                      static_cast<uint64_t>(maxBytes));
}

}  // namespace

ObjectPool* NewObjectPool(std::string tag, std::function<ObjectPool::Object()> allocate,
                          std::function<void()> returnCallback, int64_t maxItems, int64_t maxBytes) {
  // The tag is copied here because the next line moves it into the registry. An empty allocate
  // function throws before Replace, so the pool registered earlier stays in place.
  auto pool = MakeObjectPool(tag, std::move(allocate), std::move(returnCallback), maxItems, maxBytes);
  return ObjectPools().Replace(std::move(tag), std::move(pool));
}

ObjectPool* SharedObjectPool(std::string_view tag, std::function<ObjectPool::Object()> allocate,
                             std::function<void()> returnCallback, int64_t maxItems, int64_t maxBytes) {
  // Checked before the lookup as well, so an empty function fails even when the tag is registered
  // and the helper would not run.
  if (!allocate) throw lang::Panic("allocate function must be set");
  return ObjectPools().FindOrCreate(tag, [&] {
    return MakeObjectPool(std::string(tag), std::move(allocate), std::move(returnCallback), maxItems, maxBytes);
  });
}

void ForEachObjectPool(const std::function<void(ObjectPool&)>& fn) {
  for (ObjectPool* p : ObjectPools().All()) fn(*p);
}

namespace internal {
void ClearObjectPoolsForTest() { ObjectPools().ClearForTest(); }
}  // namespace internal

}  // namespace framework::lib::bytepool
