/*
 * Timers here run no thread: each is a deadline and an armed flag under one mutex, and firing is
 * just the clock passing the deadline, as seen by Fired or Wait. AcquireTimer re-arms an idle
 * timer from a shared pool or makes one; ReleaseTimer disarms it before handing it back.
 */
#include "framework/core/util/timer_pool.h"

#include "framework/core/util/object_pool.h"

namespace framework::core::util {
namespace {

ObjectPool<Timer>& ThePool() {
  static auto* pool = new ObjectPool<Timer>;  // never destroyed: timers may be released during exit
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
  // A timer that has fired is still armed but past its deadline, so Stop gives false for it.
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
    // Any wake-up leads back to both checks: Stop may have disarmed the timer, Reset may have
    // moved the deadline, or the wake-up was spurious.
    cv_.wait_until(lock, deadline_);
  }
}

std::unique_ptr<Timer> AcquireTimer(lang::Duration d) {
  std::unique_ptr<Timer> timer(ThePool().TryGet());
  if (!timer) return std::make_unique<Timer>(d);
  timer->Reset(d);
  return timer;
}

void ReleaseTimer(std::unique_ptr<Timer> timer) {
  if (!timer) return;
  timer->Stop();
  ThePool().Put(timer.release());
}

}  // namespace framework::core::util
