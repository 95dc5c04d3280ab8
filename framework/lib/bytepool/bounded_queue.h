// File: bounded_queue.h
// A bounded multi-producer multi-consumer FIFO queue that never waits:
// TryPush fails at once when the queue is full and TryPop when it is empty.
// It is the idle queue of the pools: a ring of cells, each with a sequence
// word telling whose turn it is (even: free for the producer of that turn,
// odd: filled for its consumer), and a compare-and-swap on the head or tail.
// Any capacity from 1 up works; T needs only to be movable and default-
// constructible (the stats buffer's ring holds records with strings).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace framework::lib::bytepool::internal {

template <class T>
class BoundedQueue {
 public:
  // `capacity` places (at least 1).
  explicit BoundedQueue(size_t capacity)
      : capacity_(capacity == 0 ? 1 : capacity), cells_(new Cell[capacity_]) {
    
  }
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  size_t capacity() const { return capacity_; }
  // The number of items pushed and not yet popped, as seen at one moment
  // (others may push or pop meanwhile).
  size_t size() const {
    const size_t head = head_.load(std::memory_order_relaxed);
    const size_t tail = tail_.load(std::memory_order_relaxed);
    return tail > head ? tail - head : 0;
  }

  // Moves `v` in when there is room; otherwise leaves `v` untouched and
  // returns false.
  bool TryPush(T& v) {
    Cell* cell;
    size_t pos = tail_.load(std::memory_order_relaxed);
    size_t turn;
    for (;;) {
      cell = &cells_[pos % capacity_];
      turn = pos / capacity_;
      size_t seq = cell->seq.load(std::memory_order_acquire);
      intptr_t diff = static_cast<intptr_t>(seq) - static_cast<intptr_t>(2 * turn);
      if (diff == 0) {
        if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
      } else if (diff < 0) {
        return false;  // full: the cell still holds the item of the last turn
      } else {
        pos = tail_.load(std::memory_order_relaxed);
      }
    }
    cell->value = std::move(v);
    cell->seq.store(2 * turn + 1, std::memory_order_release);
    return true;
  }

  // Moves the oldest item into `out`; false when the queue is empty.
  bool TryPop(T& out) {
    Cell* cell;
    size_t pos = head_.load(std::memory_order_relaxed);
    size_t turn;
    for (;;) {
      cell = &cells_[pos % capacity_];
      turn = pos / capacity_;
      size_t seq = cell->seq.load(std::memory_order_acquire);
      intptr_t diff = static_cast<intptr_t>(seq) - static_cast<intptr_t>(2 * turn + 1);
      if (diff == 0) {
        if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
      } else if (diff < 0) {
        return false;  // empty
      } else {
        pos = head_.load(std::memory_order_relaxed);
      }
    }
    out = std::move(cell->value);
    cell->value = T();
    cell->seq.store(2 * turn + 2, std::memory_order_release);
    return true;
  }

 private:
  struct Cell {
    std::atomic<size_t> seq{0};
    T value{};
  };

  const size_t capacity_;
  std::unique_ptr<Cell[]> cells_;
  alignas(64) std::atomic<size_t> tail_{0};
  alignas(64) std::atomic<size_t> head_{0};
};

}  // namespace framework::lib::bytepool::internal

namespace framework::lib::bytepool {

template <class T>
using BoundedQueue = internal::BoundedQueue<T>;

}  // namespace framework::lib::bytepool
