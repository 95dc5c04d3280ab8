/*
 * Checks stackless functions from the caller's side: where the work runs, how callers share
 * workers, what a full queue answers, how exceptions travel, and how workers stop and restart. The
 * full-queue test sets explicit limits, while the others use the limits derived from the processor
 * count. The running-worker count covers the whole process, so workers left by earlier tests are
 * included until StopWorkers.
 */
#include "framework/lib/briskhttp/stackless/func.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "framework/core/lang/panic.h"

namespace framework::lib::briskhttp::stackless {
namespace {

TEST(StacklessFunc, NullFunctionPanics) {
  try {
    NewFunc(nullptr);
    FAIL() << "no panic";
  } catch (const lang::Panic& p) {
    EXPECT_EQ(p.Text(), "BUG: f cannot be nil");
  }
}

TEST(StacklessFunc, RunsOnAWorkerWhileTheCallerWaits) {
  Func f = NewFunc([](void* ctx) {
    auto* v = static_cast<std::pair<int, std::thread::id>*>(ctx);
    v->first *= 2;
    v->second = std::this_thread::get_id();
  });
  // The worker writes to this stack object without a lock, which works because f returns only
  // after the worker has finished: 21 becomes 42.
  std::pair<int, std::thread::id> v{21, {}};
  ASSERT_TRUE(f(&v));
  EXPECT_EQ(v.first, 42);
  EXPECT_NE(v.second, std::this_thread::get_id());
}

TEST(StacklessFunc, ManyCallersShareTheWorkers) {
  std::atomic<int> sum{0};
  Func f = NewFunc([&](void* ctx) { sum += *static_cast<int*>(ctx); });
  std::vector<std::jthread> callers;
  // Each caller waits for its own unit, so at most 8 units are queued at once, far below the 2048
  // places per processor, and no call is refused.
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&] {
      for (int i = 1; i <= 500; ++i) {
        int v = i;
        ASSERT_TRUE(f(&v));
      }
    });
  }
  // Destroying the jthreads joins them, so the sum is final: 8 times 125250, or 1002000.
  callers.clear();
  EXPECT_EQ(sum.load(), 8 * 500 * 501 / 2);
}

TEST(StacklessFunc, FullQueueAnswersFalseAtOnce) {
  std::latch started(1);
  std::latch release(1);
  // One worker and one queue place.
  Func f = internal::NewFuncWithLimits(
      [&](void* ctx) {
        // Only the first call passes a non-null argument and blocks; the null calls finish at once
        // when they get a worker.
        if (ctx != nullptr) {
          started.count_down();
          release.wait();
        }
      },
      1, 1);
  int block = 1;
  std::jthread busy([&] { EXPECT_TRUE(f(&block)); });  // occupies the worker
  // Once the worker has taken the first unit, its queue place is free again, so the next call
  // fills the queue and the third finds it full.
  started.wait();
  std::jthread queued([&] { EXPECT_TRUE(f(nullptr)); });  // takes the queue place
  // Generous time for the second unit to reach the queue; the probe runs on
  // its own thread so that a slow start cannot block this one.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::atomic<int> probe{-1};
  std::jthread prober([&] { probe = f(nullptr) ? 1 : 0; });
  // Waits for at least about three seconds before giving up on the probe.
  for (int i = 0; i < 3000 && probe.load() < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(probe.load(), 0) << "a full queue answers false at once";
  // Has to run before the threads go out of scope, since their destructors join; the check above
  // is an EXPECT so that a failure still gets here.
  release.count_down();
}

TEST(StacklessFunc, PanicOnTheWorkerReachesTheCaller) {
  Func f = NewFunc([](void*) { throw lang::Panic("worker failed"); });
  try {
    f(nullptr);
    FAIL() << "no panic";
  } catch (const lang::Panic& p) {
    EXPECT_EQ(p.Text(), "worker failed");
  }
  // The worker survives.
  EXPECT_THROW(f(nullptr), lang::Panic);
}

TEST(StacklessFunc, StopWorkersJoinsAndLaterCallsStartThemAgain) {
  std::atomic<int> runs{0};
  Func f = NewFunc([&](void*) { ++runs; });
  ASSERT_TRUE(f(nullptr));
  // A worker counts itself before it takes any unit, so after a finished call the count is above
  // zero.
  EXPECT_GT(internal::RunningWorkersForTest(), 0u);
  StopWorkers();
  EXPECT_EQ(internal::RunningWorkersForTest(), 0u);
  StopWorkers();  // idempotent
  // Stopping took the pool away, so this call creates a new one.
  ASSERT_TRUE(f(nullptr));
  EXPECT_EQ(runs.load(), 2);
}

TEST(StacklessFunc, ProcessorCount) { EXPECT_GE(ProcessorCount(), 1u); }

}  // namespace
}  // namespace framework::lib::briskhttp::stackless
