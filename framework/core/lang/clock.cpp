#include "framework/core/lang/clock.h"

#include <time.h>

#include <chrono>
#include <thread>

#include "framework/core/lang/panic.h"

namespace framework::core::lang {

namespace {

class SystemClock final : public Clock {
 public:
  Time Now() override { return std::chrono::system_clock::now(); }
  void Sleep(Duration d) override { std::this_thread::sleep_for(d.ToChrono()); }
};

SystemClock& TheSystemClock() {
  static auto* clock = new SystemClock;  // never destroyed: threads may sleep at exit
  return *clock;
}

std::atomic<Clock*> gInstalled{nullptr};

Time FromNanos(int64_t ns) { return Time(std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(ns))); }

int64_t ToNanos(Time t) { return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(); }

}  // namespace

Clock& GetClock() {
  Clock* c = gInstalled.load(std::memory_order_acquire);
  return c != nullptr ? *c : TheSystemClock();
}

Time Now() {
  if (Clock* c = gInstalled.load(std::memory_order_acquire)) return c->Now();
  return std::chrono::system_clock::now();
}

Time CoarseNow() {
  if (Clock* c = gInstalled.load(std::memory_order_acquire)) return c->Now();
  timespec ts{};
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return FromNanos(static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec);
}

void Sleep(Duration d) { GetClock().Sleep(d); }

void SetClockForTest(Clock* clock) { gInstalled.store(clock, std::memory_order_release); }

FakeClock::FakeClock(Time start) : ns_(ToNanos(start)) {
  Clock* none = nullptr;
  if (!gInstalled.compare_exchange_strong(none, this)) throw Panic("BUG: a clock is already installed");
}

FakeClock::~FakeClock() {
  Clock* self = this;
  gInstalled.compare_exchange_strong(self, nullptr);
}

Time FakeClock::Now() { return FromNanos(ns_.load(std::memory_order_relaxed)); }

void FakeClock::Set(Time t) { ns_.store(ToNanos(t), std::memory_order_relaxed); }

void FakeClock::Advance(Duration d) { ns_.fetch_add(d.Nanoseconds(), std::memory_order_relaxed); }

}  // namespace framework::core::lang
