#include "framework/core/util/timer_pool.h"

#include <vector>

namespace framework::core::util {
namespace {

struct TimerPool {
  std::mutex mu;
  std::vector<std::unique_ptr<Timer>> idle;
};

TimerPool& ThePool() {
  static TimerPool* pool = new TimerPool;  // never destroyed: timers may be released during exit
  return *pool;
}

}  // namespace

void Timer::Reset(lang::Duration d) {
  std::lock_guard lock(mu_);
  deadline_ = Clock::now() + d.ToChrono();
  armed_ = true;
  cv_.notify_all();
}

bool Timer::Stop() {
  std::lock_guard lock(mu_);
  const bool pending = armed_ && Clock::now() < deadline_;
  armed_ = false;
  cv_.notify_all();
  return pending;
}

bool Timer::Fired() const {
  std::lock_guard lock(mu_);
  return armed_ && Clock::now() >= deadline_;
}

Timer::Clock::time_point Timer::Deadline() const {
  std::lock_guard lock(mu_);
  return deadline_;
}

bool Timer::Wait() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!armed_) return false;
    if (Clock::now() >= deadline_) return true;
    cv_.wait_until(lock, deadline_);
  }
}

std::unique_ptr<Timer> AcquireTimer(lang::Duration d) {
  TimerPool& pool = ThePool();
  std::unique_ptr<Timer> timer;
  {
    std::lock_guard lock(pool.mu);
    if (!pool.idle.empty()) {
      timer = std::move(pool.idle.back());
      pool.idle.pop_back();
    }
  }
  if (!timer) return std::make_unique<Timer>(d);
  timer->Reset(d);
  return timer;
}

void ReleaseTimer(std::unique_ptr<Timer> timer) {
  if (!timer) return;
  timer->Stop();
  TimerPool& pool = ThePool();
  std::lock_guard lock(pool.mu);
  pool.idle.push_back(std::move(timer));
}

}  // namespace framework::core::util
