#include "framework/core/lang/clock.h"

#include <time.h>

#include <chrono>

#include "framework/core/lang/panic.h"

namespace framework::core::lang {

namespace {

// The fake time, in nanoseconds since the epoch, while a FakeClock lives
// (gFake); gOwned is taken first, so a second FakeClock fails before it
// touches the time of the first.
std::atomic<bool> gOwned{false};
std::atomic<bool> gFake{false};
std::atomic<int64_t> gFakeNanos{0};

Time FromNanos(int64_t ns) { return Time(std::chrono::duration_cast<Time::duration>(std::chrono::nanoseconds(ns))); }

int64_t ToNanos(Time t) { return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(); }

}  // namespace

Time Now() {
  if (gFake.load(std::memory_order_relaxed)) return FromNanos(gFakeNanos.load(std::memory_order_relaxed));
  return std::chrono::system_clock::now();
}

Time CoarseNow() {
  if (gFake.load(std::memory_order_relaxed)) return FromNanos(gFakeNanos.load(std::memory_order_relaxed));
  timespec ts{};
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return FromNanos(static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec);
}

FakeClock::FakeClock(Time start) {
  if (gOwned.exchange(true)) throw Panic("BUG: a fake clock is already installed");
  gFakeNanos.store(ToNanos(start), std::memory_order_relaxed);
  gFake.store(true);
}

FakeClock::~FakeClock() {
  gFake.store(false);
  gOwned.store(false);
}

Time FakeClock::Now() const { return FromNanos(gFakeNanos.load(std::memory_order_relaxed)); }

void FakeClock::Set(Time t) { gFakeNanos.store(ToNanos(t), std::memory_order_relaxed); }

void FakeClock::Advance(Duration d) { gFakeNanos.fetch_add(d.Nanoseconds(), std::memory_order_relaxed); }

}  // namespace framework::core::lang
