// File: stat_ring.h
// A bounded ring of buffered counter updates shared by many producers and
// one or more consumers without a lock: bytepool's BoundedQueue, with room
// rounded up to a power of two and the count of items still waiting.
//
//   StatRing ring(1000);
//   if (!ring.TryPush(item)) { /* full: the update is dropped */ }
//   size_t left = 0;
//   if (auto it = ring.TryPop(&left)) Apply(*it);
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "framework/core/lang/record.h"
#include "framework/lib/bytepool/bounded_queue.h"

namespace framework::modules::stats {

// One buffered counter update.
struct StatItem {
  std::string Op;  // "incr" or "decr"
  std::string Category;
  std::string Key;
  int64_t Value = 0;
};
DECLARE_RECORD(StatItem);

class StatRing {
 public:
  // Room for `capacity` items (at least 1), rounded up to a power of two.
  explicit StatRing(size_t capacity);
  StatRing(const StatRing&) = delete;
  StatRing& operator=(const StatRing&) = delete;

  // False when the ring is full; never blocks.
  bool TryPush(StatItem item);
  // The oldest item, or nothing when empty; `remaining` gets the number of
  // items still waiting after this one. Never blocks.
  std::optional<StatItem> TryPop(size_t* remaining);

 private:
  framework::lib::bytepool::BoundedQueue<StatItem> queue_;
};

}  // namespace framework::modules::stats
