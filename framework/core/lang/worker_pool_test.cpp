/*
 * Checks the pool's promises from outside, through Submit, Stop, Shutdown and the Threads and Idle
 * counts. A Gate holds work on its thread until the test opens it, so a thread is busy for exactly
 * as long as a test needs. Counts that change on other threads are polled with WaitFor; a latch or
 * an atomic orders plain variables written inside work before the test reads them. The later tests
 * race submitters against ageing and Stop, and one runs in a child process because it lowers the
 * limit on address space.
 */
#include "framework/core/lang/worker_pool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <latch>
#include <thread>
#include <vector>

#include "framework/core/util/testing/wait_for.h"

namespace framework::core::lang {
namespace {

using namespace std::chrono_literals;

using core::util::testing::WaitFor;

// Work that blocks until the gate opens.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // Raised before the wait, so entered == n tells a test that n pieces of work are on their
  // threads and held there.
  std::atomic<int> entered{0};

  // The returned work keeps a pointer to this gate and to `done`, so both must outlive it. `done`
  // is raised only after the gate has opened, which lets a test tell finished work from work that
  // merely began.
  WorkerPool::Work Blocker(std::atomic<int>* done = nullptr) {
    return [this, done] {
      ++entered;
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return open; });
      if (done != nullptr) ++*done;
    };
  }
  // The gate stays open: work that arrives later finds `open` true and passes straight through, so
  // a test that must block again needs a second Gate.
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(WorkerPool, BoundedPoolRefusesWhileBusyThenReusesTheIdleThread) {
  WorkerPool pool({.MaxThreads = 1});
  Gate gate;
  std::thread::id first, second;
  std::latch ran(1);
  ASSERT_EQ(pool.Submit([&] {
    first = std::this_thread::get_id();
    gate.Blocker()();
  }),
            nullptr);
  ASSERT_TRUE(WaitFor([&] { return gate.entered == 1; }));
  EXPECT_EQ(pool.Submit([] {}), ErrWorkerPoolBusy()) << "the only thread is busy";
  gate.Open();
  // Opening the gate does not make the thread idle at once. With MaxThreads 1, a submission before
  // the thread is back among the idle ones would be refused as busy.
  ASSERT_TRUE(WaitFor([&] { return pool.Idle() == 1; }));
  ASSERT_EQ(pool.Submit([&] {
    second = std::this_thread::get_id();
    ran.count_down();
  }),
            nullptr);
  // The latch also orders the worker's write of `second` before the read below, as the variable
  // itself is not atomic.
  ran.wait();
  EXPECT_EQ(first, second) << "the idle thread took the next work";
  EXPECT_EQ(pool.Threads(), 1u);
  pool.Shutdown();
  EXPECT_EQ(pool.Threads(), 0u);
}

TEST(WorkerPool, UnboundedPoolNeverMakesWorkWait) {
  WorkerPool pool;
  Gate gate;
  constexpr int kJobs = 8;
  for (int i = 0; i < kJobs; ++i) ASSERT_EQ(pool.Submit(gate.Blocker()), nullptr);
  // No job can finish before the gate opens, so eight entered jobs prove eight threads running
  // side by side.
  ASSERT_TRUE(WaitFor([&] { return gate.entered == kJobs; })) << "every job runs at once";
  EXPECT_EQ(pool.Threads(), size_t(kJobs));
  gate.Open();
  pool.Shutdown();
  EXPECT_EQ(pool.Threads(), 0u);
}

TEST(WorkerPool, LastIdleThreadTakesTheWork) {
  // Two idle threads: the one that became idle last is chosen, so the one
  // idle longest is left to age out.
  WorkerPool pool;
  Gate first, second;
  std::thread::id firstThread, secondThread, got;
  ASSERT_EQ(pool.Submit([&] {
    firstThread = std::this_thread::get_id();
    first.Blocker()();
  }),
            nullptr);
  ASSERT_EQ(pool.Submit([&] {
    secondThread = std::this_thread::get_id();
    second.Blocker()();
  }),
            nullptr);
  // The first work is held at its gate, so the second cannot reuse its thread. Each thread id is
  // stored before `entered` is raised, so both are readable from here on.
  ASSERT_TRUE(WaitFor([&] { return first.entered == 1 && second.entered == 1; }));
  // The gates open one at a time, with a wait on the idle count between them; that fixes the order
  // in which the two threads become idle and makes secondThread the latest.
  first.Open();
  ASSERT_TRUE(WaitFor([&] { return pool.Idle() == 1; }));
  second.Open();
  ASSERT_TRUE(WaitFor([&] { return pool.Idle() == 2; }));
  std::latch ran(1);
  ASSERT_EQ(pool.Submit([&] {
    got = std::this_thread::get_id();
    ran.count_down();
  }),
            nullptr);
  ran.wait();
  EXPECT_NE(firstThread, secondThread);
  EXPECT_EQ(got, secondThread);
}

TEST(WorkerPool, IdleThreadsAgeOutAndTheirPoolGoesOn) {
  struct {
    const char* name;
    Duration idle;
    bool ends;
  } rows[] = {
      {"idle past its time", Duration::Milliseconds(20), true},
      {"young", Duration::Seconds(60), false},
  };
  for (const auto& row : rows) {
    WorkerPool pool({.IdleTimeout = row.idle});
    std::latch done(2);
    ASSERT_EQ(pool.Submit([&] { done.count_down(); }), nullptr) << row.name;
    // This may reuse the first thread if it is already idle, so one or two threads exist
    // afterwards; that is why the young row asks only for at least one.
    ASSERT_EQ(pool.Submit([&] { done.count_down(); }), nullptr) << row.name;
    done.wait();
    if (row.ends) {
      EXPECT_TRUE(WaitFor([&] { return pool.Threads() == 0; })) << row.name;
    } else {
      // 50 ms is far short of the 60 s idle time, so a thread that ended here would have ended too
      // early.
      std::this_thread::sleep_for(50ms);
      EXPECT_GE(pool.Threads(), 1u) << row.name;
    }
    // In the first row no thread is left by now, so this work needs a new one; in the second an
    // idle thread can take it.
    std::latch again(1);
    ASSERT_EQ(pool.Submit([&] { again.count_down(); }), nullptr) << row.name;
    again.wait();
    pool.Shutdown();
    EXPECT_EQ(pool.Threads(), 0u) << row.name;
  }
}

TEST(WorkerPool, StopEndsIdleThreadsAtOnceAndBusyOnesAfterTheirWork) {
  WorkerPool pool;
  Gate gate;
  std::atomic<int> finished{0};
  std::latch quick(1);
  ASSERT_EQ(pool.Submit(gate.Blocker(&finished)), nullptr);
  ASSERT_EQ(pool.Submit([&] { quick.count_down(); }), nullptr);
  quick.wait();
  // Without this wait Stop could find the quick thread still finishing its work, and the test
  // would not cover a thread that is already idle.
  ASSERT_TRUE(WaitFor([&] { return pool.Idle() == 1; }));
  pool.Stop();
  EXPECT_TRUE(pool.StopToken().stop_requested());
  // Stop does not wait, so the count is polled as it falls from 2 to 1; the thread left is the one
  // held at the gate.
  EXPECT_TRUE(WaitFor([&] { return pool.Threads() == 1; })) << "the idle thread ended";
  EXPECT_EQ(pool.Submit([] {}), ErrWorkerPoolStopped());
  gate.Open();
  pool.Shutdown();
  EXPECT_EQ(finished.load(), 1) << "the busy work ran to its end";
  EXPECT_EQ(pool.Threads(), 0u);
  pool.Shutdown();  // idempotent
}

TEST(WorkerPool, LongRunningWorkEndsOnTheStopToken) {
  WorkerPool pool;
  std::atomic<int> loops{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(pool.Submit([&, st = pool.StopToken()] {
      ++loops;
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      // The predicate is never true, so only a stop request ends this wait. The token is captured
      // by value and registers the wake-up with the condition variable.
      cv.wait(lock, st, [] { return false; });
      --loops;
    }),
              nullptr);
  }
  ASSERT_TRUE(WaitFor([&] { return loops == 3; }));
  pool.Shutdown();
  // Zero shows that Shutdown waited for all three to leave their wait, not just that it asked them
  // to.
  EXPECT_EQ(loops.load(), 0);
}

TEST(WorkerPool, HandOffAndManySubmitters) {
  for (bool handOff : {false, true}) {
    WorkerPool pool({.MaxThreads = 4, .HandOff = handOff});
    std::atomic<int> ran{0};
    std::vector<std::jthread> submitters;
    for (int t = 0; t < 4; ++t) {
      submitters.emplace_back([&] {
        // Four submitters with 200 jobs each give the 800 runs expected below. A busy refusal
        // drops the work unrun, so it is submitted again until a thread takes it.
        for (int i = 0; i < 200; ++i) {
          while (pool.Submit([&] { ++ran; }) == ErrWorkerPoolBusy()) std::this_thread::yield();
        }
      });
    }
    // Clearing the vector joins the submitters. Shutdown must come after that, or late submissions
    // would be refused as stopped and the count would fall short.
    submitters.clear();
    pool.Shutdown();
    EXPECT_EQ(ran.load(), 800) << "hand-off " << handOff;
  }
}

// Work handed to a thread just as it ages out, and a Stop while work is
// being handed over: each thread's slot must outlive the wake-up it gets
// (the sanitizer runs see any use after it was freed).
TEST(WorkerPool, HandOversRacingAgeingAndStop) {
  for (int round = 0; round < 20; ++round) {
    WorkerPool pool({.IdleTimeout = Duration::Microseconds(200)});
    std::atomic<int> ran{0};
    std::atomic<int> given{0};
    std::vector<std::jthread> submitters;
    for (int t = 0; t < 3; ++t) {
      submitters.emplace_back([&, t] {
        for (int i = 0; i < 100; ++i) {
          // Only accepted work is counted, since a refusal after Stop is a proper answer in the
          // odd rounds; `ran` must then match `given` exactly.
          if (pool.Submit([&] { ++ran; }) == nullptr) ++given;
          // Now and then long enough for the idle time to pass.
          if ((i + t) % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(150 + 20 * t));
        }
      });
    }
    // In odd rounds Stop lands while the submitters are still running; even rounds leave the
    // ageing of threads as the only race.
    if (round % 2 == 1) pool.Stop();
    submitters.clear();
    pool.Shutdown();
    EXPECT_EQ(ran.load(), given.load()) << "round " << round;
    EXPECT_EQ(pool.Threads(), 0u) << "round " << round;
  }
}

// The pages of address space the process holds now.
rlim_t AddressSpaceInUse() {
  std::ifstream statm("/proc/self/statm");
  rlim_t pages = 0;
  statm >> pages;
  // The first field of statm is the total program size in pages; the product is in bytes, the unit
  // in which RLIMIT_AS is set.
  return pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
}

// Run in a child process: lowers the address-space limit until threads
// cannot start, and checks that the pool reports it and recovers.
[[maybe_unused]] int ThreadLimitChild() {  // unused under ThreadSanitizer
  // The returned 1 becomes the exit code of the child, and the text on stderr names the check that
  // failed.
  auto fail = [](const char* what) {
    std::fprintf(stderr, "%s\n", what);
    return 1;
  };
  WorkerPool pool;
  Gate gate;
  rlimit old{};
  getrlimit(RLIMIT_AS, &old);
  // Room for a few thread stacks (8 MiB each by default) and no more.
  rlimit low = old;
  // 64 MiB leaves address space for fewer than a thousand stacks of 8 MiB: at most 64 / 8 = 8.
  // Only the soft limit changes, so the process may raise it again afterwards.
  low.rlim_cur = AddressSpaceInUse() + 64 * 1024 * 1024;
  if (setrlimit(RLIMIT_AS, &low) != 0) return fail("setrlimit failed");
  size_t started = 0;
  error refused;
  // The cap ends the loop even when the limit never takes effect; `refused` is then still empty
  // and is reported below.
  for (int i = 0; i < 1000 && !refused; ++i) {
    if (error err = pool.Submit(gate.Blocker())) {
      refused = err;
    } else {
      ++started;
    }
  }
  if (!refused) return fail("the limit was never reached");
  if (refused == ErrWorkerPoolBusy() || refused == ErrWorkerPoolStopped()) return fail("wrong refusal");
  // rfind with position 0 tests for a prefix only, as the rest of the text is the system's own.
  if (refused.Error().rfind("cannot start a thread: ", 0) != 0) return fail("unexpected refusal text");
  if (pool.Threads() != started) return fail("a failed start stayed counted");
  // Past the limit, every further submission fails too and counts nothing.
  if (!pool.Submit(gate.Blocker())) return fail("a second submission past the limit started");
  if (pool.Threads() != started) return fail("a failed start stayed counted");
  gate.Open();
  // Every accepted submission must have run, so the refused ones neither took a thread nor
  // disturbed the work already handed over.
  if (!WaitFor([&] { return gate.entered == static_cast<int>(started); })) return fail("work did not run");
  setrlimit(RLIMIT_AS, &old);
  // With the limit lifted the same pool runs work again, on new threads too.
  Gate more;
  for (int i = 0; i < 4; ++i) {
    if (pool.Submit(more.Blocker())) return fail("no thread after the limit was lifted");
  }
  if (!WaitFor([&] { return more.entered == 4; })) return fail("work did not run after the limit");
  more.Open();
  pool.Shutdown();
  if (pool.Threads() != 0) return fail("Shutdown left threads");
  return 0;
}

TEST(WorkerPool, FailedThreadStartsAreReportedAndThePoolRecovers) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer reserves more address space than the limit allows";
#else
  // This style runs the test binary afresh for the child instead of going on in a fork of a
  // process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // _Exit hands the result over as the exit code without running static destructors or atexit
  // handlers in the child.
  EXPECT_EXIT(std::_Exit(ThreadLimitChild()), ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
}  // namespace framework::core::lang
