/*
 * Checks single timers and the pool they come from: firing, reuse after release, stopping under a
 * waiter, and use from many threads. The pool is shared by the whole process, so a test may be
 * handed a timer that an earlier one released.
 */
#include "framework/core/util/timer_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace framework::core::util {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

TEST(TimerTest, FiresAfterItsDuration) {
  auto timer = AcquireTimer(lang::Duration::Milliseconds(50));
  const auto start = Clock::now();
  EXPECT_FALSE(timer->Fired());
  EXPECT_TRUE(timer->Wait());
  EXPECT_GE(Clock::now() - start, milliseconds(50));
  EXPECT_TRUE(timer->Fired());
  EXPECT_FALSE(timer->Stop()) << "a fired timer was not pending";
  ReleaseTimer(std::move(timer));
}

TEST(TimerTest, ReleasedFiredTimerIsReusedWithTheNewDuration) {
  auto timer = AcquireTimer(lang::Duration::Milliseconds(1));
  ASSERT_TRUE(timer->Wait());
  // Kept for the comparison of addresses alone; the pool owns the timer after the release.
  const Timer* raw = timer.get();
  ReleaseTimer(std::move(timer));

  auto again = AcquireTimer(lang::Duration::Milliseconds(300));
  EXPECT_EQ(again.get(), raw) << "taken from the pool";
  EXPECT_FALSE(again->Fired()) << "the old expiry is forgotten";
  const auto start = Clock::now();
  EXPECT_TRUE(again->Wait());
  // The timer was armed shortly before start was read, so the measured wait may fall a little
  // short of 300 ms.
  EXPECT_GE(Clock::now() - start, milliseconds(250));
  ReleaseTimer(std::move(again));
}

TEST(TimerTest, StopBeforeFiringWakesAWaiter) {
  auto timer = AcquireTimer(lang::Duration::Seconds(30));
  bool fired = true;
  std::jthread waiter([&] { fired = timer->Wait(); });
  // Gives the waiter time to block. Should it come late, Wait still returns false, as the timer is
  // disarmed by then.
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_TRUE(timer->Stop());
  // The join orders the waiter's write to fired before the read below.
  waiter.join();
  EXPECT_FALSE(fired);
  EXPECT_FALSE(timer->Fired());
  EXPECT_FALSE(timer->Wait()) << "a stopped timer does not block";
  timer->Reset(lang::Duration::Milliseconds(5));
  EXPECT_TRUE(timer->Wait());
  ReleaseTimer(std::move(timer));
}

TEST(TimerTest, ConcurrentAcquireAndRelease) {
  // 8 threads make 200 rounds each, 1600 in all, and wait on every 20th timer. Destroying the
  // vector joins the threads.
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) {
        auto timer = AcquireTimer(lang::Duration::Microseconds(50));
        if (i % 20 == 0) timer->Wait();
        ReleaseTimer(std::move(timer));
      }
    });
  }
}

}  // namespace
}  // namespace framework::core::util
