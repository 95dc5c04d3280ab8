// File: pool.h
// Tagged pools of byte buffers. A pool caps how many buffers it keeps and
// how many bytes they may hold, refuses buffers that have grown far beyond
// what it usually needs, learns the usual buffer size (calibration, run by
// the periodic clean-up) and forgets buffers idle for over a minute.
//
//   static bytepool::Pool* bodies = bytepool::NewTaggedPool("bodies", 4096, 0, 0);
//   bytepool::BufferPtr buf = bodies->Get();
//   ...
//   bodies->Put(std::move(buf));
//
//   auto tmp = bytepool::Get("array_join");   // pool made on first use of the tag
//   bytepool::Put("array_join", std::move(tmp));
//
// Every operation may run on any thread. Get and Put take no lock on the
// fast path (atomic counters and a non-blocking queue); only making and
// dropping a buffer touch the item map's lock. Pools live until the process
// ends; a Pool* stays valid even after its tag is registered again.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "framework/lib/bytepool/bounded_queue.h"
#include "framework/lib/bytepool/byte_buffer.h"

namespace framework::lib::bytepool {

namespace lang = ::framework::core::lang;

namespace internal {
struct PoolTestPeer;
}

// Every live buffer of a pool by ID, behind its own reader-writer lock.
class ItemMap {
 public:
  void Store(uint32_t id, BufferPtr buf);
  // Removes the entry of `id` when it holds this very buffer.
  void Delete(uint32_t id, const ByteBuffer* buf);
  // Visits every entry under the read lock; the visitor returns whether to go on.
  void Range(const std::function<bool(uint32_t id, const ByteBuffer& buf)>& fn) const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<uint32_t, BufferPtr> items_;
};

class Pool {
 public:
  // Caps of 0 are kept as given here; NewTaggedPool applies the defaults.
  Pool(std::string tag, uint32_t defaultItemSize, uint32_t maxTotalDataByteSize,
       uint32_t maxTotalItemCount);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  const std::string& Tag() const { return tag_; }

  // An idle buffer, or a new one when none is idle (capacity
  // DefaultItemSize()). Raises Used (by 2, with the reset), the in-use and
  // acquired counters; the buffer comes back empty.
  BufferPtr Get();
  // Gives a buffer back. It is dropped instead of kept when it is far too
  // large, when more buffers are in use than the item cap, when the last
  // measured total exceeds the byte cap, when its capacity exceeds the learnt
  // maximum, or when the idle queue is full. The caller must not touch the
  // buffer afterwards.
  void Put(BufferPtr buf);
  // Gives a buffer up: counts it dropped, forgets it and frees its content.
  void Drop(ByteBuffer& buf);

  // Counters and settings (atomic reads).
  uint32_t Allocated() const { return allocate_.load(std::memory_order_relaxed); }
  uint32_t Acquired() const { return acquire_.load(std::memory_order_relaxed); }
  uint32_t Returned() const { return returned_.load(std::memory_order_relaxed); }
  uint32_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }
  uint32_t Invalid() const { return invalid_.load(std::memory_order_relaxed); }
  int32_t Inuse() const { return inuse_.load(std::memory_order_relaxed); }
  int32_t PoolItems() const { return pool_items_.load(std::memory_order_relaxed); }
  // The total capacity of all live buffers as last measured by MeasurePoolSize.
  int32_t PoolByteSize() const { return pool_byte_size_.load(std::memory_order_relaxed); }
  uint32_t DefaultItemSize() const { return default_item_size_.load(std::memory_order_relaxed); }
  uint32_t MaxItemSize() const { return max_item_size_.load(std::memory_order_relaxed); }
  uint32_t MaxTotalDataByteSize() const { return max_total_data_byte_size_; }
  uint32_t MaxTotalItemCount() const { return max_total_item_count_; }

  // Sums the capacities of all live buffers, stores the sum as the pool's
  // byte size and returns it.
  int32_t MeasurePoolSize();
  // Visits every live buffer (handed out or idle) under the item map's read lock.
  void RangeItems(const std::function<bool(uint32_t id, const ByteBuffer& buf)>& fn) const {
    items_.Range(fn);
  }

 private:
  friend struct internal::PoolTestPeer;
  friend void CleanupIdleCachedBytesBuffer();

  void Calibrate();
  void CleanupIdle();

  const std::string tag_;
  std::atomic<uint32_t> calibrating_{0};
  std::atomic<uint32_t> default_item_size_;
  std::atomic<uint32_t> max_item_size_{0};
  const uint32_t max_total_data_byte_size_;
  const uint32_t max_total_item_count_;
  std::atomic<uint32_t> allocate_{0};
  std::atomic<uint32_t> acquire_{0};
  std::atomic<uint32_t> returned_{0};
  std::atomic<uint32_t> dropped_{0};
  std::atomic<uint32_t> invalid_{0};
  std::atomic<int32_t> inuse_{0};
  std::atomic<int32_t> pool_byte_size_{0};
  std::atomic<int32_t> pool_items_{0};
  ItemMap items_;
  internal::BoundedQueue<BufferPtr> pool_;
  std::atomic<uint32_t> sequence_id_{0};
};

// Makes a pool and registers it under the tag, replacing any earlier one.
// A byte cap of 0 becomes 104857600 (100 MiB), an item cap of 0 becomes 100000.
Pool* NewTaggedPool(std::string tag, uint32_t defaultItemSize, uint32_t maxTotalDataByteSize,
                    uint32_t maxTotalItemCount);
// The pool registered under the tag; made with these settings (the caps
// defaulted as by NewTaggedPool) only when the tag is not registered yet.
// For owners made and dropped again and again (one per worker run): they
// share one pool per tag instead of each registering one for good.
Pool* SharedTaggedPool(std::string_view tag, uint32_t defaultItemSize, uint32_t maxTotalDataByteSize,
                       uint32_t maxTotalItemCount);
// The pool registered under the tag, made on first use with default item
// size 0, byte cap 1073741824 (1 GiB) and item cap 10000.
Pool* GetPool(std::string_view tag);
// Get / Put of the pool registered under the tag (made as GetPool does).
BufferPtr Get(std::string_view tag);
void Put(std::string_view tag, BufferPtr buf);

// The periodic clean-up, called from one background job (two calls must not
// overlap). Does its work at most once a minute: drops idle buffers last
// accessed over 60 seconds ago, calibrates pools with over 100 live buffers
// and forgets the learnt sizes of small pools or after 1000 far-too-large
// returns.
void CleanupIdleCachedBytesBuffer();

// Visits every registered tagged pool (in no fixed order).
void ForEachPool(const std::function<void(Pool&)>& fn);

namespace internal {
// Test hooks: the clean-up's last run time back to "never", and pool internals.
void ResetCleanupTimeForTest();
// Forgets every tagged-pool registration (the pools stay alive).
void ClearTaggedPoolsForTest();
struct PoolTestPeer {
  static void Calibrate(Pool& p) { p.Calibrate(); }
  static void SetLearntSizes(Pool& p, uint32_t defaultItemSize, uint32_t maxItemSize) {
    p.default_item_size_.store(defaultItemSize);
    p.max_item_size_.store(maxItemSize);
  }
  static void SetInvalid(Pool& p, uint32_t v) { p.invalid_.store(v); }
};
}  // namespace internal

}  // namespace framework::lib::bytepool
