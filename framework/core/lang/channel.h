// File: channel.h
// Go's channel: a closeable bounded queue. Capacity 0 is a hand-off (Send
// waits until a receiver takes the item). Send fails once the channel is
// closed; Receive drains what is queued, then fails. All operations are
// thread-safe.
//
//   lang::Channel<int> ch(10);
//   ch.Send(1);
//   if (auto v = ch.Receive()) use(*v);       // nullopt: closed and drained
//   ch.Close();
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "framework/core/lang/duration.h"

namespace framework::core::lang {

enum class RecvStatus { kOk, kTimeout, kClosed };

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks while full; false when the channel is (or becomes) closed.
  bool Send(T item) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return closed_ || queue_.size() < Room(); });
    if (closed_) return false;
    queue_.push_back(std::move(item));
    const uint64_t my_ticket = ++sent_;
    not_empty_.notify_one();
    if (capacity_ == 0) {
      // Hand-off: wait until a receiver has taken this item (or close).
      taken_cv_.wait(lock, [&] { return closed_ || taken_ >= my_ticket; });
      if (taken_ < my_ticket) {
        // Closed before anyone took it: withdraw it.
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
          (void)it;
        }
        return false;
      }
    }
    return true;
  }
  // Never blocks; false when full or closed. A hand-off channel accepts only
  // while a receiver is waiting.
  bool TrySend(T item) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (capacity_ == 0 ? waiting_receivers_ <= queue_.size() : queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(item));
    ++sent_;
    not_empty_.notify_one();
    return true;
  }
  // Blocks until an item arrives; nullopt once closed and drained.
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    ++waiting_receivers_;
    not_full_.notify_one();
    not_empty_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    --waiting_receivers_;
    return TakeLocked();
  }
  // Waits at most `d`.
  RecvStatus ReceiveFor(Duration d, T& out) {
    std::unique_lock lock(mu_);
    ++waiting_receivers_;
    not_full_.notify_one();
    bool ready = not_empty_.wait_for(lock, d.ToChrono(), [&] { return closed_ || !queue_.empty(); });
    --waiting_receivers_;
    if (!ready) return RecvStatus::kTimeout;
    auto item = TakeLocked();
    if (!item) return RecvStatus::kClosed;
    out = std::move(*item);
    return RecvStatus::kOk;
  }
  // Never blocks.
  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    return TakeLocked();
  }
  // Idempotent; wakes every waiter.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
    taken_cv_.notify_all();
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  size_t Room() const { return capacity_ == 0 ? waiting_receivers_ : capacity_; }
  std::optional<T> TakeLocked() {
    if (queue_.empty()) return std::nullopt;
    T item = std::move(queue_.front());
    queue_.pop_front();
    ++taken_;
    taken_cv_.notify_all();
    not_full_.notify_one();
    return item;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_, not_full_, taken_cv_;
  std::deque<T> queue_;
  size_t waiting_receivers_ = 0;
  uint64_t sent_ = 0, taken_ = 0;
  bool closed_ = false;
};

}  // namespace framework::core::lang
