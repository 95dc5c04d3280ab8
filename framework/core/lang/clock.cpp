#include "framework/core/lang/clock.h"

#include <time.h>

#include <atomic>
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
