// File: stat_ring.h
// A bounded ring of buffered counter updates shared by many producers and
// one or more consumers without a lock (a sequence number per slot). Its
// items carry strings, which rules out the lock-free queues that need
// trivially copyable types.
//
//   StatRing ring(1000);
//   if (!ring.TryPush(item)) { /* full: the update is dropped */ }
//   size_t left = 0;
//   if (auto it = ring.TryPop(&left)) Apply(*it);
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "framework/core/lang/record.h"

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
  struct Slot {
    std::atomic<size_t> seq;
    StatItem item;
  };
  std::unique_ptr<Slot[]> slots_;
  size_t mask_;
  alignas(64) std::atomic<size_t> head_{0};
  alignas(64) std::atomic<size_t> tail_{0};
};

}  // namespace framework::modules::stats
