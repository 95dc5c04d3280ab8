// File: channel.h
// Go's channel: a closeable bounded queue. All operations are thread-safe.
//
//   lang::Channel<int> ch(10);
//   ch.Send(1);
//   if (auto v = ch.Receive()) use(*v);       // nullopt: closed and drained
//   ch.Close();
//
// Capacity > 0: Send waits while `capacity` items are queued. Capacity 0 is a
// hand-off: Send returns only after a receiver has taken the item (true), or
// false when the channel is closed before any receiver took it (the item is
// then dropped). Send fails at once on a closed channel. Receivers drain what
// is queued, also after Close, then fail. Items a blocked Send still offers on
// a hand-off channel are not queued items: Close withdraws them.
//
// SendUntil is Send with a deadline and a stop token: a thread that must
// also answer other work offers an item and is woken by a stop request
// (the item then stays with it):
//
//   std::stop_source wake;                     // another thread: wake.request_stop()
//   if (ch.SendUntil(item, deadline, wake.get_token()) == lang::SendStatus::kOk) ...
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

#include "framework/core/lang/duration.h"

namespace framework::core::lang {

// kStopped: the stop token was requested before an item arrived.
enum class RecvStatus { kOk, kTimeout, kClosed, kStopped };
// kStopped: the stop token was requested before the item was taken.
enum class SendStatus { kOk, kTimeout, kClosed, kStopped };

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks while full (hand-off: until a receiver takes the item); false when
  // the channel is or becomes closed first.
  bool Send(T item) {
    std::unique_lock lock(mu_);
    if (capacity_ == 0) {
      if (closed_) return false;
      bool taken = false;
      queue_.push_back(Slot{std::move(item), &taken});
      not_empty_.notify_one();
      taken_cv_.wait(lock, [&] { return taken || closed_; });
      return taken;
    }
    not_full_.wait(lock, [&] { return closed_ || queue_.size() < capacity_; });
    if (closed_) return false;
    queue_.push_back(Slot{std::move(item), nullptr});
    not_empty_.notify_one();
    return true;
  }

  // Send that gives up at `deadline` (steady clock) or once `stop` is
  // requested. On kOk the item was moved out of `item` (queued, or taken by
  // a receiver on a hand-off channel). On kTimeout and kStopped `item` is
  // left as it was and nothing of it stays in the channel; on kClosed it may
  // have been dropped, as Send drops it.
  SendStatus SendUntil(T& item, std::chrono::steady_clock::time_point deadline, std::stop_token stop = {}) {
    // Wakes this sender when another thread requests a stop. Made before the
    // lock is taken: a stop already requested runs the callback at once.
    std::stop_callback wake(stop, [this] {
      std::lock_guard lock(mu_);
      not_full_.notify_all();
      taken_cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    if (closed_) return SendStatus::kClosed;
    if (capacity_ == 0) {
      bool taken = false;
      queue_.push_back(Slot{std::move(item), &taken});
      not_empty_.notify_one();
      taken_cv_.wait_until(lock, deadline, [&] { return taken || closed_ || stop.stop_requested(); });
      if (taken) return SendStatus::kOk;
      // Not taken: Close already withdrew the offer, or withdraw it here.
      auto it = std::find_if(queue_.begin(), queue_.end(), [&](const Slot& s) { return s.taken == &taken; });
      if (it != queue_.end()) {
        item = std::move(it->item);
        queue_.erase(it);
      }
      return closed_ ? SendStatus::kClosed : stop.stop_requested() ? SendStatus::kStopped : SendStatus::kTimeout;
    }
    const bool room = not_full_.wait_until(lock, deadline, [&] {
      return closed_ || stop.stop_requested() || queue_.size() < capacity_;
    });
    if (closed_) return SendStatus::kClosed;
    if (room && queue_.size() < capacity_) {
      queue_.push_back(Slot{std::move(item), nullptr});
      not_empty_.notify_one();
      return SendStatus::kOk;
    }
    return stop.stop_requested() ? SendStatus::kStopped : SendStatus::kTimeout;
  }
  SendStatus SendFor(T& item, Duration d, std::stop_token stop = {}) {
    return SendUntil(item, DeadlineAfter(d), std::move(stop));
  }

  // Never blocks; false when full or closed. A hand-off channel accepts only
  // while a receiver is waiting that no other item is already promised to.
  bool TrySend(T item) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (capacity_ == 0) {
      if (waiting_receivers_ <= queue_.size()) return false;
    } else if (queue_.size() >= capacity_) {
      return false;
    }
    // Promised to a waiting receiver: a queued item that Close does not withdraw.
    queue_.push_back(Slot{std::move(item), nullptr});
    not_empty_.notify_one();
    return true;
  }

  // Blocks until an item arrives; nullopt once closed and drained.
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    ++waiting_receivers_;
    not_empty_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    --waiting_receivers_;
    return TakeLocked();
  }

  // Waits at most `d` for an item.
  RecvStatus ReceiveFor(Duration d, T& out, std::stop_token stop = {}) {
    return ReceiveUntil(DeadlineAfter(d), out, std::move(stop));
  }
  // Also gives up, with kStopped, once `stop` is requested.
  RecvStatus ReceiveUntil(std::chrono::steady_clock::time_point deadline, T& out, std::stop_token stop = {}) {
    std::stop_callback wake(stop, [this] {
      std::lock_guard lock(mu_);
      not_empty_.notify_all();
    });
    std::unique_lock lock(mu_);
    ++waiting_receivers_;
    const bool ready = not_empty_.wait_until(
        lock, deadline, [&] { return closed_ || !queue_.empty() || stop.stop_requested(); });
    --waiting_receivers_;
    if (!ready) return RecvStatus::kTimeout;
    if (queue_.empty() && !closed_) return RecvStatus::kStopped;
    std::optional<T> item = TakeLocked();
    if (!item) return RecvStatus::kClosed;
    out = std::move(*item);
    return RecvStatus::kOk;
  }

  // Never blocks: an item when one is queued (or a sender is offering one).
  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    return TakeLocked();
  }

  // Idempotent; wakes every waiter. Withdraws the items of blocked hand-off
  // senders, whose Send then returns false.
  void Close() {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    if (capacity_ == 0) {
      std::erase_if(queue_, [](const Slot& s) { return s.taken != nullptr; });
    }
    not_empty_.notify_all();
    not_full_.notify_all();
    taken_cv_.notify_all();
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // Items queued (for a hand-off channel: items offered and not yet taken).
  size_t Size() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  struct Slot {
    T item;
    bool* taken;  // the blocked hand-off sender's flag; null otherwise
  };

  // Now + d on the steady clock, saturated instead of overflowing for very
  // long waits.
  static std::chrono::steady_clock::time_point DeadlineAfter(Duration d) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point now = Clock::now();
    return d.ToChrono() > Clock::time_point::max() - now ? Clock::time_point::max() : now + d.ToChrono();
  }

  std::optional<T> TakeLocked() {
    if (queue_.empty()) return std::nullopt;
    Slot slot = std::move(queue_.front());
    queue_.pop_front();
    if (slot.taken) {
      *slot.taken = true;
      taken_cv_.notify_all();
    } else if (capacity_ > 0) {
      not_full_.notify_one();
    }
    return std::optional<T>(std::move(slot.item));
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_, not_full_, taken_cv_;
  std::deque<Slot> queue_;
  size_t waiting_receivers_ = 0;
  bool closed_ = false;
};

}  // namespace framework::core::lang
