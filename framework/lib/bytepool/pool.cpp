/*
 * Lends out byte buffers by tag and decides on their return whether to keep them. A buffer made by
 * Get enters the item map and stays there, handed out or idle, until Drop; the queue holds just
 * the idle ones. Put applies the size limits, and Calibrate learns the usual and largest sizes
 * from the item map. The periodic clean-up walks the registered pools and, for each, evicts idle
 * buffers first, then calibrates, then may forget the learnt sizes. Counters are relaxed atomics,
 * so values read together need not belong to one moment.
 */
#include "framework/lib/bytepool/pool.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include "framework/core/lang/cleanup.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/log.h"
#include "framework/lib/bytepool/registry.h"

namespace framework::lib::bytepool {
namespace {

constexpr uint32_t kDefaultMaxBytes = 104857600;      // NewTaggedPool, cap 0
constexpr uint32_t kDefaultMaxItems = 100000;         // NewTaggedPool, cap 0
constexpr uint32_t kFirstUseMaxBytes = 1073741824;    // pools made on first use
constexpr uint32_t kFirstUseMaxItems = 10000;
constexpr auto kIdleLimit = std::chrono::seconds(60);

// Never deleted, so the pools outlive static destructors that may still return buffers.
internal::Registry<Pool>& Pools() {
  static auto* r = new internal::Registry<Pool>();
  return *r;
}

// When the last clean-up began (ns since the epoch); kNever before the first.
constexpr int64_t kNever = INT64_MIN;
std::atomic<int64_t> last_cleanup_ns{kNever};

int64_t ToNs(lang::Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}


}  // namespace

// ---- ItemMap ---------------------------------------------------------------

void ItemMap::Store(uint32_t id, BufferPtr buf) {
  std::unique_lock lock(mu_);
  items_.insert_or_assign(id, std::move(buf));
}

// Comparing the pointer as well as the ID keeps a buffer from another pool, whose numbering also
// starts at 1, from removing this pool's entry.
void ItemMap::Delete(uint32_t id, const ByteBuffer* buf) {
  std::unique_lock lock(mu_);
  auto it = items_.find(id);
  if (it != items_.end() && it->second.get() == buf) items_.erase(it);
}

// The lock is held during each visit, so the visitor must not call Store or Delete, directly or
// through Drop or a Get that makes a buffer: that would deadlock.
void ItemMap::Range(const std::function<bool(uint32_t, const ByteBuffer&)>& fn) const {
  std::shared_lock lock(mu_);
  for (const auto& [id, buf] : items_) {
    if (!fn(id, *buf)) return;
  }
}

// ---- Pool ------------------------------------------------------------------

Pool::Pool(std::string tag, uint32_t defaultItemSize, uint32_t maxTotalDataByteSize,
           uint32_t maxTotalItemCount)
    : tag_(std::move(tag)),
      default_item_size_(defaultItemSize),
      max_total_data_byte_size_(maxTotalDataByteSize),
      max_total_item_count_(maxTotalItemCount),
      pool_(maxTotalItemCount) {}

BufferPtr Pool::Get() {
  BufferPtr buf;
  if (!pool_.TryPop(buf)) {
    // The counter starts at 0, so adding 1 makes the first ID 1 and leaves 0 for buffers made
    // outside a pool.
    uint32_t id = sequence_id_.fetch_add(1, std::memory_order_relaxed) + 1;
    // Uses new because the constructor is private: Pool is a friend, std::make_shared is not.
    buf.reset(new ByteBuffer(id, default_item_size_.load(std::memory_order_relaxed)));
    allocate_.fetch_add(1, std::memory_order_relaxed);
    pool_items_.fetch_add(1, std::memory_order_relaxed);
    items_.Store(id, buf);
  }
  buf->used_.fetch_add(1, std::memory_order_relaxed);
  inuse_.fetch_add(1, std::memory_order_relaxed);
  acquire_.fetch_add(1, std::memory_order_relaxed);
  buf->Reset();
  return buf;
}

void Pool::Put(BufferPtr buf) {
  if (!buf) return;
  // The number still in use after this return. With an item cap of 2 and four buffers out, the
  // first Put leaves 3 and drops, the second leaves 2 and passes that check.
  int32_t inuse = inuse_.fetch_sub(1, std::memory_order_relaxed) - 1;
  const uint64_t len = buf->Len();
  const uint64_t cap = buf->Cap();
  const uint64_t def = default_item_size_.load(std::memory_order_relaxed);
  const uint64_t max = max_item_size_.load(std::memory_order_relaxed);

  // Far too large: grown well beyond its content or the learnt maximum, and
  // longer than what this pool usually needs.
  if (((len > 1024 && cap > 10 * len) || (max != 0 && cap > 10 * max)) &&
      ((def != 0 && len > def) || (max != 0 && len > max))) {
    invalid_.fetch_add(1, std::memory_order_relaxed);
    LOG_DEBUGF("pool:%v, buffer is far too large, dropping, default:%v max:%v, len:%v ~< cap:%v", tag_, def,
               max, len, cap);
    Drop(*buf);
    return;
  }
  // Compared as signed 64-bit values, because a negative in-use count converted to unsigned would
  // look like a huge one and drop the buffer.
  if (max_total_item_count_ != 0 && static_cast<int64_t>(inuse) > static_cast<int64_t>(max_total_item_count_)) {
    LOG_TRACEF("%v hit max items, dropping, %v>%v", tag_, inuse, max_total_item_count_);
    Drop(*buf);
    return;
  }
  // Uses the stored result of the last MeasurePoolSize instead of summing on each return; it is 0
  // until the first measurement.
  const int32_t measured = pool_byte_size_.load(std::memory_order_relaxed);
  if (max_total_data_byte_size_ != 0 &&
      static_cast<int64_t>(measured) > static_cast<int64_t>(max_total_data_byte_size_)) {
    LOG_TRACEF("%v hit max data size, dropping, %v>%v", tag_, measured, max_total_data_byte_size_);
    Drop(*buf);
    return;
  }
  // Looks at capacity alone: with a learnt maximum of 4096, a buffer of capacity 5000 goes even if
  // it holds 10 bytes. Unlike the first check, this does not raise the invalid count.
  if (max != 0 && cap > max) {
    Drop(*buf);
    return;
  }
  ByteBuffer* raw = buf.get();
  if (pool_.TryPush(buf)) {
    returned_.fetch_add(1, std::memory_order_relaxed);
  } else {
    Drop(*raw);
  }
}

// The caller must hold its own reference, since Delete may release the map's and the content is
// freed after that.
void Pool::Drop(ByteBuffer& buf) {
  dropped_.fetch_add(1, std::memory_order_relaxed);
  pool_items_.fetch_sub(1, std::memory_order_relaxed);
  items_.Delete(buf.ID(), &buf);
  buf.B.release();
}

int32_t Pool::MeasurePoolSize() {
  uint64_t total = 0;
  items_.Range([&](uint32_t, const ByteBuffer& b) {
    total += b.Cap();
    return true;
  });
  auto size = static_cast<int32_t>(static_cast<uint32_t>(total));
  pool_byte_size_.store(size, std::memory_order_relaxed);
  return size;
}

// Sorts one size per live buffer, then takes the one 95% of the way up as the maximum and the
// middle one as the default; with 30 samples these are positions 28 and 15. The flag admits one
// calibration at a time, and a second caller returns at once.
void Pool::Calibrate() {
  uint32_t expected = 0;
  if (!calibrating_.compare_exchange_strong(expected, 1)) return;
  // Set up only after the flag is won, so a call turned away above cannot clear the flag of the
  // one running.
  lang::Cleanup release([this] { calibrating_.store(0); });

  if (pool_items_.load(std::memory_order_relaxed) <= 10) return;

  std::vector<uint32_t> samples;
  items_.Range([&](uint32_t, const ByteBuffer& b) {
    size_t len = b.Len();
    // Put leaves the content in place, so an idle buffer still shows the length of its last use.
    // An empty one counts with its capacity instead.
    samples.push_back(static_cast<uint32_t>(len > 0 ? len : b.Cap()));
    return true;
  });
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  const size_t n = samples.size();

  auto upper = static_cast<size_t>(static_cast<float>(n) * 0.95f);
  if (upper > 0 && upper <= n - 1 && samples[upper] != max_item_size_.load()) {
    LOG_DEBUGF("%v update max item size from:%v to:%v", tag_, max_item_size_.load(), samples[upper]);
    max_item_size_.store(samples[upper]);
  }
  auto middle = static_cast<size_t>(static_cast<float>(n) * 0.5f);
  // Compared with the maximum as just updated, and strictly: if all samples are equal, the default
  // stays as it was.
  if (middle > 0 && middle <= n - 1 && samples[middle] != default_item_size_.load() &&
      samples[middle] < max_item_size_.load()) {
    LOG_DEBUGF("%v update default item size from:%v to:%v", tag_, default_item_size_.load(), samples[middle]);
    default_item_size_.store(samples[middle]);
  }
}

void Pool::CleanupIdle() {
  LOG_TRACEF("start cleanup:%v, %v", tag_, true);
  lang::Cleanup end([this] { LOG_TRACEF("end cleanup:%v", tag_); });
  const int32_t count = pool_items_.load(std::memory_order_relaxed);
  LOG_TRACEF("cleanup:%v, items:%v", tag_, count);

  if (count > 0) {
    // The count includes buffers now handed out, so it bounds the number of tries, and a failed
    // pop just uses one up. The bound matters because fresh buffers are pushed back and the queue
    // might never run empty.
    for (int64_t i = 0; i < static_cast<int64_t>(count) + 1; ++i) {
      BufferPtr buf;
      if (!pool_.TryPop(buf)) continue;
      if (lang::Now() - buf->LastAccess() <= kIdleLimit) {
        ByteBuffer* raw = buf.get();
        if (!pool_.TryPush(buf)) Drop(*raw);
      } else {
        LOG_TRACE("dropping old buffer item:", tag_, ",id:", buf->ID(), ",length:", buf->Len(), ",cap:",
                  buf->Cap());
        Drop(*buf);
      }
    }
  }
  // This is the count from before the evictions above; Calibrate checks the current number itself.
  if (count > 100) Calibrate();

  uint32_t thousand = 1000;
  if (count < 10 || invalid_.compare_exchange_strong(thousand, 0)) {
    if (default_item_size_.load() != 0) {
      LOG_DEBUGF("tag: %v, reset default item size", tag_);
      // With 0, Get asks for no initial capacity in new buffers, and a maximum of 0 turns off the
      // capacity check in Put until sizes are learnt again.
      default_item_size_.store(0);
    }
    if (max_item_size_.load() != 0) {
      LOG_DEBUGF("tag: %v, reset max item size", tag_);
      max_item_size_.store(0);
    }
  }
}

// ---- package functions -------------------------------------------------------

Pool* NewTaggedPool(std::string tag, uint32_t defaultItemSize, uint32_t maxTotalDataByteSize,
                    uint32_t maxTotalItemCount) {
  if (maxTotalDataByteSize == 0) maxTotalDataByteSize = kDefaultMaxBytes;
  if (maxTotalItemCount == 0) maxTotalItemCount = kDefaultMaxItems;
  // Passes a copy of the tag, because the next line moves the original into the registry.
  auto pool = std::make_unique<Pool>(tag, defaultItemSize, maxTotalDataByteSize, maxTotalItemCount);
  return Pools().Replace(std::move(tag), std::move(pool));
}

Pool* SharedTaggedPool(std::string_view tag, uint32_t defaultItemSize, uint32_t maxTotalDataByteSize,
                       uint32_t maxTotalItemCount) {
  if (maxTotalDataByteSize == 0) maxTotalDataByteSize = kDefaultMaxBytes;
  if (maxTotalItemCount == 0) maxTotalItemCount = kDefaultMaxItems;
  return Pools().FindOrCreate(tag, [&] {
    return std::make_unique<Pool>(std::string(tag), defaultItemSize, maxTotalDataByteSize, maxTotalItemCount);
  });
}

Pool* GetPool(std::string_view tag) {
  return Pools().FindOrCreate(tag, [&] {
    return std::make_unique<Pool>(std::string(tag), 0, kFirstUseMaxBytes, kFirstUseMaxItems);
  });
}

BufferPtr Get(std::string_view tag) { return GetPool(tag)->Get(); }

void Put(std::string_view tag, BufferPtr buf) { GetPool(tag)->Put(std::move(buf)); }

void ForEachPool(const std::function<void(Pool&)>& fn) {
  for (Pool* p : Pools().All()) fn(*p);
}

void CleanupIdleCachedBytesBuffer() {
  const int64_t now = ToNs(lang::Now());
  const int64_t last = last_cleanup_ns.load(std::memory_order_relaxed);
  // The marker is tested first because subtracting INT64_MIN from the current time would overflow.
  if (last != kNever &&
      now - last <= std::chrono::duration_cast<std::chrono::nanoseconds>(kIdleLimit).count()) {
    return;
  }
  // Stored before the walk, so the interval runs from start to start, however long the walk takes.
  last_cleanup_ns.store(now, std::memory_order_relaxed);
  for (Pool* p : Pools().All()) p->CleanupIdle();
}

namespace internal {
void ResetCleanupTimeForTest() { last_cleanup_ns.store(kNever); }
void ClearTaggedPoolsForTest() { Pools().ClearForTest(); }
}  // namespace internal

}  // namespace framework::lib::bytepool
