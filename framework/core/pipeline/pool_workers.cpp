/*
 * Keeps idle workers in either a growing stack or a ring of fixed slots, both ordered by idle
 * time. insert appends at the young end, retrieveExpiry cuts a run off the old end, and detach
 * takes from the young end of the stack or the old end of the ring. The bisection relies on
 * callers inserting workers with recycleTime already set and not earlier than that of the worker
 * before.
 */
#include "framework/core/pipeline/pool_workers.h"

#include <thread>

namespace framework::core::pipeline::internal {

namespace {
// Decided once: with a single processor a buffered slot would let the
// submitter run on before the worker gets the processor.
size_t SlotCapacity() {
  static const size_t capacity = std::thread::hardware_concurrency() > 1 ? 1 : 0;
  return capacity;
}
}  // namespace

PoolWorker::PoolWorker() : task(SlotCapacity()) {}

lang::error WorkerStack::insert(WorkerPtr w) {
  items_.push_back(std::move(w));
  return nullptr;
}

WorkerPtr WorkerStack::detach() {
  if (items_.empty()) return nullptr;
  WorkerPtr w = std::move(items_.back());
  items_.pop_back();
  return w;
}

std::vector<WorkerPtr> WorkerStack::retrieveExpiry(lang::Duration expiry, SteadyTime now) {
  std::vector<WorkerPtr> expired;
  if (items_.empty()) return expired;
  SteadyTime limit = now - expiry.ToChrono();
  // The last worker whose idle time began at or before the limit.
  ptrdiff_t lo = 0, hi = static_cast<ptrdiff_t>(items_.size()) - 1;
  while (lo <= hi) {
    ptrdiff_t mid = (lo + hi) / 2;
    // With idle times 1, 3, 5 and a limit of 3, mid 1 is not above the limit, so lo becomes 2; mid
    // 2 is, so hi becomes 1 and two workers expire.
    if (limit < items_[mid].get()->recycleTime) {
      hi = mid - 1;
    } else {
      lo = mid + 1;
    }
  }
  if (hi < 0) return expired;
  auto end = items_.begin() + hi + 1;
  expired.assign(std::make_move_iterator(items_.begin()), std::make_move_iterator(end));
  items_.erase(items_.begin(), end);
  return expired;
}

std::vector<WorkerPtr> WorkerStack::reset() {
  std::vector<WorkerPtr> all = std::move(items_);
  items_.clear();
  return all;
}

size_t LoopQueue::len() const {
  size_t size = items_.size();
  if (size == 0) return 0;
  // Equal indexes mean either empty or full, which isFull_ tells apart.
  if (head_ == tail_) return isFull_ ? size : 0;
  if (tail_ > head_) return tail_ - head_;
  // The used slots wrap: with 4 slots, head_ 3 and tail_ 1 this gives 2, for slots 3 and 0.
  return size - head_ + tail_;
}

lang::error LoopQueue::insert(WorkerPtr w) {
  size_t size = items_.size();
  if (size == 0) return lang::NewError("the queue length is zero");
  if (isFull_) return lang::NewError("the queue is full");
  items_[tail_] = std::move(w);
  tail_ = (tail_ + 1) % size;
  if (tail_ == head_) isFull_ = true;
  return nullptr;
}

WorkerPtr LoopQueue::detach() {
  if (len() == 0) return nullptr;
  WorkerPtr w = std::move(items_[head_]);
  items_[head_] = nullptr;
  head_ = (head_ + 1) % items_.size();
  isFull_ = false;
  return w;
}

std::vector<WorkerPtr> LoopQueue::retrieveExpiry(lang::Duration expiry, SteadyTime now) {
  std::vector<WorkerPtr> expired;
  size_t n = len();
  SteadyTime limit = now - expiry.ToChrono();
  // The count is tested first because an empty ring has a null worker, or no slot, at head_.
  if (n == 0 || limit < items_[head_]->recycleTime) return expired;
  size_t size = items_.size();
  // Positions counted from the head; the head itself has expired.
  ptrdiff_t lo = 0, hi = static_cast<ptrdiff_t>(n) - 1;
  while (lo <= hi) {
    ptrdiff_t mid = (lo + hi) / 2;
    if (limit < items_[(head_ + mid) % size]->recycleTime) {
      hi = mid - 1;
    } else {
      lo = mid + 1;
    }
  }
  for (ptrdiff_t i = 0; i <= hi; ++i) {
    size_t at = (head_ + i) % size;
    expired.push_back(std::move(items_[at]));
    items_[at] = nullptr;
  }
  // hi is at least 0 here. If a full ring expires whole, head_ comes back to tail_, and clearing
  // isFull_ makes that read as empty.
  head_ = (head_ + hi + 1) % size;
  isFull_ = false;
  return expired;
}

std::vector<WorkerPtr> LoopQueue::reset() {
  std::vector<WorkerPtr> all;
  while (WorkerPtr w = detach()) all.push_back(std::move(w));
  items_.clear();
  head_ = tail_ = 0;
  isFull_ = false;
  return all;
}

}  // namespace framework::core::pipeline::internal
