#include "framework/core/elastic/clock.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace framework::core::elastic {
namespace {

class SystemClock final : public Clock {
 public:
  lang::Time Now() override { return std::chrono::system_clock::now(); }
  void Sleep(lang::Duration d) override { std::this_thread::sleep_for(d.ToChrono()); }
};

SystemClock& TheSystemClock() {
  static SystemClock* clock = new SystemClock;  // never destroyed: threads may sleep at exit
  return *clock;
}

std::atomic<Clock*>& Current() {
  static std::atomic<Clock*> current{nullptr};
  return current;
}

}  // namespace

Clock& GetClock() {
  Clock* c = Current().load(std::memory_order_acquire);
  return c != nullptr ? *c : TheSystemClock();
}

void SetClockForTest(Clock* clock) { Current().store(clock, std::memory_order_release); }

rate::Limiter::Clock::time_point LimiterMoment(lang::Time t) {
  return rate::Limiter::Clock::time_point(
      std::chrono::duration_cast<rate::Limiter::Clock::duration>(t.time_since_epoch()));
}

int64_t ToNanos(lang::Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

lang::Time FromNanos(int64_t ns) {
  return lang::Time(std::chrono::duration_cast<lang::Time::duration>(std::chrono::nanoseconds(ns)));
}

}  // namespace framework::core::elastic
