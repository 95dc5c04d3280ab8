#include "framework/core/lang/clock.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "framework/core/lang/panic.h"
#include "framework/core/lang/real_clocks.h"

namespace framework::core::lang {

namespace {

class SystemClock final : public Clock {
 public:
  Time Now() override { return WallNow(); }
  void Sleep(Duration d) override { std::this_thread::sleep_for(d.ToChrono()); }
};

SystemClock& TheSystemClock() {
  static auto* clock = new SystemClock;  // never destroyed: threads may sleep at exit
  return *clock;
}

Time FromNanos(int64_t ns) { return Time(std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(ns))); }

int64_t ToNanos(Time t) { return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(); }

// The time of the FakeClock in force, kept here rather than in the
// FakeClock, and the clock that reads it: never destroyed.
std::atomic<int64_t> gFakeNanos{0};

class FakeTime final : public Clock {
 public:
  Time Now() override { return FromNanos(gFakeNanos.load(std::memory_order_relaxed)); }
  void Sleep(Duration d) override { gFakeNanos.fetch_add(d.Nanoseconds(), std::memory_order_relaxed); }
};

FakeTime& TheFakeTime() {
  static auto* clock = new FakeTime;
  return *clock;
}

std::atomic<Clock*> gInstalled{nullptr};

}  // namespace

Clock& GetClock() {
  Clock* c = gInstalled.load(std::memory_order_acquire);
  return c != nullptr ? *c : TheSystemClock();
}

Time Now() {
  if (Clock* c = gInstalled.load(std::memory_order_acquire)) return c->Now();
  return WallNow();
}

Time WallNow() { return std::chrono::system_clock::now(); }

std::chrono::steady_clock::time_point SteadyAt(Time t) {
  using Steady = std::chrono::steady_clock;
  const int64_t steady = std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch()).count();
  // Saturating: a time of day far off (year 1, year 9999) must not wrap
  // around into a moment on the wrong side of now.
  const Time now = Now();
  int64_t left = 0;
  if (__builtin_sub_overflow(ToNanos(t), ToNanos(now), &left)) left = t > now ? INT64_MAX : INT64_MIN;
  int64_t at = 0;
  if (__builtin_add_overflow(steady, left, &at)) at = left > 0 ? INT64_MAX : INT64_MIN;
  return Steady::time_point(std::chrono::duration_cast<Steady::duration>(std::chrono::nanoseconds(at)));
}

Time CoarseNow() {
  if (Clock* c = gInstalled.load(std::memory_order_acquire)) return c->Now();
  timespec ts{};
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return FromNanos(static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec);
}

void Sleep(Duration d) { GetClock().Sleep(d); }

void SetClockForTest(Clock* clock) { gInstalled.store(clock, std::memory_order_release); }

FakeClock::FakeClock(Time start) {
  Clock* none = nullptr;
  FakeTime& fake = TheFakeTime();
  // The time is set before the clock is in force, and only once the
  // installation succeeded, so a refused second clock leaves the first's.
  if (gInstalled.load(std::memory_order_acquire) != nullptr) throw Panic("BUG: a clock is already installed");
  gFakeNanos.store(ToNanos(start), std::memory_order_relaxed);
  if (!gInstalled.compare_exchange_strong(none, &fake)) throw Panic("BUG: a clock is already installed");
}

FakeClock::~FakeClock() {
  Clock* fake = &TheFakeTime();
  gInstalled.compare_exchange_strong(fake, nullptr);
}

Time FakeClock::Now() const { return FromNanos(gFakeNanos.load(std::memory_order_relaxed)); }

void FakeClock::Set(Time t) { gFakeNanos.store(ToNanos(t), std::memory_order_relaxed); }

void FakeClock::Advance(Duration d) { gFakeNanos.fetch_add(d.Nanoseconds(), std::memory_order_relaxed); }

}  // namespace framework::core::lang
