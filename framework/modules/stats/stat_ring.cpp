/*
 * Wraps BoundedQueue as the ring of counter updates and describes StatItem for the record helpers.
 */
#include "framework/modules/stats/stat_ring.h"

#include <algorithm>
#include <bit>

namespace framework::modules::stats {

DESCRIBE_RECORD(StatItem, NO_BASES, (Op, R"(json:"op")"), (Category, R"(json:"category")"), (Key, R"(json:"key")"),
                (Value, R"(json:"value")"));

// The lower bound makes a capacity of 0 into 1; 3 becomes 4, and 4 stays 4.
StatRing::StatRing(size_t capacity) : queue_(std::bit_ceil(std::max<size_t>(capacity, 1))) {}

bool StatRing::TryPush(StatItem item) { return queue_.TryPush(item); }

std::optional<StatItem> StatRing::TryPop(size_t* remaining) {
  StatItem out;
  const bool popped = queue_.TryPop(out);
  // Written even when nothing was popped.
  if (remaining) *remaining = queue_.size();
  if (!popped) return std::nullopt;
  return out;
}

}  // namespace framework::modules::stats
