#include "framework/modules/stats/stat_ring.h"

namespace framework::modules::stats {

DESCRIBE_RECORD(StatItem, NO_BASES, (Op, R"(json:"op")"), (Category, R"(json:"category")"), (Key, R"(json:"key")"),
                (Value, R"(json:"value")"));

StatRing::StatRing(size_t capacity) {
  size_t n = 1;
  while (n < capacity) n <<= 1;
  slots_ = std::make_unique<Slot[]>(n);
  for (size_t i = 0; i < n; ++i) slots_[i].seq.store(i, std::memory_order_relaxed);
  mask_ = n - 1;
}

bool StatRing::TryPush(StatItem item) {
  size_t pos = tail_.load(std::memory_order_relaxed);
  for (;;) {
    Slot& s = slots_[pos & mask_];
    size_t seq = s.seq.load(std::memory_order_acquire);
    auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos);
    if (diff == 0) {
      if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        s.item = std::move(item);
        s.seq.store(pos + 1, std::memory_order_release);
        return true;
      }
    } else if (diff < 0) {
      return false;
    } else {
      pos = tail_.load(std::memory_order_relaxed);
    }
  }
}

std::optional<StatItem> StatRing::TryPop(size_t* remaining) {
  size_t pos = head_.load(std::memory_order_relaxed);
  for (;;) {
    Slot& s = slots_[pos & mask_];
    size_t seq = s.seq.load(std::memory_order_acquire);
    auto diff = static_cast<std::ptrdiff_t>(seq) - static_cast<std::ptrdiff_t>(pos + 1);
    if (diff == 0) {
      if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        StatItem out = std::move(s.item);
        s.seq.store(pos + mask_ + 1, std::memory_order_release);
        if (remaining) {
          size_t tail = tail_.load(std::memory_order_relaxed);
          *remaining = tail > pos + 1 ? tail - pos - 1 : 0;
        }
        return out;
      }
    } else if (diff < 0) {
      if (remaining) *remaining = 0;
      return std::nullopt;
    } else {
      pos = head_.load(std::memory_order_relaxed);
    }
  }
}

}  // namespace framework::modules::stats
