/*
 * Exercises the pool through its public calls, with latches marking the points a job has reached
 * so that most checks need no fixed sleeps. The cases cover growth under blocked jobs, reuse of
 * waiting workers, the end of idle ones, and the drain and refusal at shutdown. Jobs capture
 * locals by reference, so each test waits for its jobs before those locals go.
 */
#include "framework/core/task/cronsched/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>

namespace lang = framework::core::lang;
namespace cronsched = framework::core::task::cronsched;

namespace {

TEST(WorkerPoolTest, GrowsSoBusyWorkNeverWaits) {
  cronsched::WorkerPool pool;
  constexpr int kJobs = 8;
  std::latch all_running(kJobs);
  std::latch release(1);
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      // The count reaches zero only if all eight jobs are inside at once; a pool that queued one
      // behind a blocked job would hang here.
      all_running.count_down();
      release.wait();
    }));
  }
  // Every job runs at once, each on its own worker.
  all_running.wait();
  EXPECT_EQ(pool.Threads(), size_t(kJobs));
  release.count_down();
  pool.Shutdown();
  EXPECT_EQ(pool.Threads(), 0u);
}

TEST(WorkerPoolTest, ReusesIdleWorkers) {
  cronsched::WorkerPool pool;
  for (int i = 0; i < 20; ++i) {
    std::latch done(1);
    ASSERT_TRUE(pool.Submit([&] { done.count_down(); }));
    done.wait();
    // Let the worker go back to waiting before the next job.
    for (int spin = 0; spin < 1000 && pool.Threads() > 1; ++spin) std::this_thread::yield();
  }
  // The latch fires inside the job, before its worker counts as idle, so an early Submit may start
  // a second worker.
  EXPECT_LE(pool.Threads(), 2u);
  pool.Shutdown();
}

TEST(WorkerPoolTest, IdleWorkersEnd) {
  cronsched::WorkerPool pool(lang::Duration::Milliseconds(20));
  std::latch done(1);
  ASSERT_TRUE(pool.Submit([&] { done.count_down(); }));
  done.wait();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls with a generous deadline, since the 20 ms timeout is only a lower bound on when the
  // worker goes.
  while (pool.Threads() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(pool.Threads(), 0u);
  // A later job still runs.
  std::latch again(1);
  ASSERT_TRUE(pool.Submit([&] { again.count_down(); }));
  again.wait();
  pool.Shutdown();
}

TEST(WorkerPoolTest, ShutdownRunsWhatWasSubmittedThenRefuses) {
  cronsched::WorkerPool pool;
  std::atomic<int> ran{0};
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      ++ran;
    }));
  }
  pool.Shutdown();
  EXPECT_EQ(ran.load(), 5);
  EXPECT_FALSE(pool.Submit([&] { ++ran; }));
  pool.Shutdown();  // idempotent
  EXPECT_EQ(ran.load(), 5);
}

}  // namespace
