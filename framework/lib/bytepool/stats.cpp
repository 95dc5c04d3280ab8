/*
 * Turns the counters of all registered pools into nested maps. Both entry points walk the tagged
 * pools and share one helper that collects the counters and measures the pool, so asking for
 * statistics also updates the byte size that Put checks against its cap. The summary adds totals
 * and the object pools, while the dump adds limits and an entry per live buffer.
 */
#include "framework/lib/bytepool/stats.h"

#include <chrono>

#include "framework/core/lang/clock.h"
#include "framework/core/lang/format.h"
#include "framework/lib/bytepool/object_pool.h"
#include "framework/lib/bytepool/pool.h"

namespace framework::lib::bytepool {
namespace {

// A missing key therefore means zero to whoever reads the map.
void PutNonZero(lang::Map& m, const char* key, uint32_t v) {
  if (v != 0) m[key] = lang::Value::Uint32(v);
}

// The item lifecycle counters every pool kind has.
template <class P>
void PutLifecycle(lang::Map& m, P& p) {
  PutNonZero(m, "allocated", p.Allocated());
  PutNonZero(m, "acquired", p.Acquired());
  PutNonZero(m, "returned", p.Returned());
  PutNonZero(m, "dropped", p.Dropped());
}

// The counters shared by the stats and the dump; measures the pool size.
lang::Map PoolCounters(Pool& p, uint32_t& pool_size, uint32_t& pool_items) {
  lang::Map m;
  PutLifecycle(m, p);
  PutNonZero(m, "inuse", static_cast<uint32_t>(p.Inuse()));
  PutNonZero(m, "invalid", p.Invalid());
  // Measured once and handed back through the out parameters, so the totals in BuffStats add up
  // the same numbers that the entries show.
  pool_size = static_cast<uint32_t>(p.MeasurePoolSize());
  pool_items = static_cast<uint32_t>(p.PoolItems());
  PutNonZero(m, "pool_size", pool_size);
  PutNonZero(m, "pool_items", pool_items);
  return m;
}

}  // namespace

lang::Map BuffStats() {
  lang::Map bytes;
  uint32_t all_size = 0, all_items = 0;
  ForEachPool([&](Pool& p) {
    // Returning before PoolCounters also means that an unused pool is not measured.
    if (p.Allocated() == 0 && p.Acquired() == 0 && p.Returned() == 0 && p.Dropped() == 0 && p.Inuse() == 0 &&
        p.Invalid() == 0) {
      return;
    }
    uint32_t size = 0, items = 0;
    bytes[p.Tag()] = lang::Value(PoolCounters(p, size, items));
    all_size += size;
    all_items += items;
  });
  lang::Map all;
  PutNonZero(all, "pool_size", all_size);
  PutNonZero(all, "pool_items", all_items);
  // Stored after the walk, so the totals replace the entry of a pool tagged "_all".
  bytes["_all"] = lang::Value(std::move(all));

  lang::Map result;
  result["bytes"] = lang::Value(std::move(bytes));

  lang::Map objects;
  ForEachObjectPool([&](ObjectPool& p) {
    if (p.Allocated() == 0 && p.Acquired() == 0 && p.Returned() == 0 && p.Dropped() == 0) return;
    lang::Map m;
    PutLifecycle(m, p);
    objects[p.Tag()] = lang::Value(std::move(m));
  });
  if (!objects.empty()) result["objects"] = lang::Value(std::move(objects));
  return result;
}

lang::Map DumpBufferItemSize() {
  lang::Map result;
  // Taken once, so idle times in all pools refer to the same instant.
  const lang::Time now = lang::Now();
  ForEachPool([&](Pool& p) {
    uint32_t size = 0, items_count = 0;
    // Unused pools are not skipped here, unlike in BuffStats.
    lang::Map m = PoolCounters(p, size, items_count);
    PutNonZero(m, "max_item_size", p.MaxItemSize());
    PutNonZero(m, "default_item_size", p.DefaultItemSize());
    PutNonZero(m, "max_count", p.MaxTotalItemCount());
    PutNonZero(m, "max_size", p.MaxTotalDataByteSize());
    lang::Map items;
    p.RangeItems([&](uint32_t id, const ByteBuffer& b) {
      // The cast cuts towards zero: 5.9 seconds idle shows as 5, and an access less than a second
      // after now was taken shows as 0.
      int64_t idle = std::chrono::duration_cast<std::chrono::seconds>(now - b.LastAccess()).count();
      // The ID leads the key, so buffers with equal use counts and idle times do not overwrite
      // each other.
      items[lang::Sprintf("%v-%v-%v", id, b.Used(), idle)] = lang::Value(lang::Sprintf("%v,%v", b.Len(), b.Cap()));
      return true;
    });
    m["items"] = lang::Value(std::move(items));
    result[p.Tag()] = lang::Value(std::move(m));
  });
  return result;
}

}  // namespace framework::lib::bytepool
