/*
 * Checks the registry, the run-state test, job scheduling, the loop's exit and the timeout
 * wrapper. The scheduling tests call internal::RunBackgroundPass directly under a fake clock, so
 * an hour of schedule passes without sleeping, while the loop test runs the real loop on a second
 * thread. Tests that set an environment reset it at the end, because the slot is shared by the
 * whole process.
 */
#include "framework/core/global/global.h"

#include <gtest/gtest.h>

#include <thread>

#include "framework/core/env/env.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/panic.h"

namespace framework::core::global {
namespace {

TEST(GlobalTest, Registry) {
  EXPECT_TRUE(Lookup("absent").IsNull());
  try {
    MustLookup("absent");
    FAIL();
  } catch (const lang::Panic& p) {
    EXPECT_EQ(p.Text(), "invalid key: absent");
  }
  Register("k", lang::Value(std::string("one")));
  Register("k", lang::Value(std::string("two")));
  EXPECT_EQ(MustLookupString("k"), "two");
  Register("empty", lang::Value(std::string()));
  EXPECT_THROW(MustLookupString("empty"), lang::Panic);
}

TEST(GlobalTest, ShuttingDownFollowsRunState) {
  env::EnvPtr e = env::EmptyEnv();
  RegisterEnv(e);
  EXPECT_FALSE(ShuttingDown());
  e->UpdateState(1);
  EXPECT_TRUE(ShuttingDown());
  e->UpdateState(2);
  EXPECT_TRUE(ShuttingDown());
  internal::ResetEnvForTest();
}

// Due times follow the process clock: the first run once the initial delay
// (by default the interval) has passed since the start, the next one an
// interval after the previous run ended.
TEST(GlobalTest, BackgroundJobIsDueByTheProcessClock) {
  RegisterEnv(env::EmptyEnv());
  lang::FakeClock clock(env::GetStartTime());
  int runs = 0;
  // Each run takes 5 s on the clock.
  RegisterBackgroundCallback({.Tag = "t",
                              .Func =
                                  [&] {
                                    runs++;
                                    // Moving the clock inside the job makes the start and end of a
                                    // run differ, which shows from which of them the interval
                                    // counts.
                                    clock.Advance(lang::Duration::Seconds(5));
                                  },
                              .Interval = lang::Duration::Seconds(30),
                              .InitialDelay = {}});
  // In seconds since the start: 29 skips, 30 runs and ends at 35, 35 and 60 skip, 65 runs and ends
  // at 70, and 3670 runs once although many intervals have gone by.
  struct Pass {
    const char* name;
    int64_t advance;  // seconds, before the pass
    int wantRuns;
  } passes[] = {
      {"inside the default initial delay", 29, 0},
      {"initial delay over", 1, 1},
      {"right after the run", 0, 1},
      {"an interval after the run started", 25, 1},
      {"an interval after the run ended", 5, 2},
      {"a pass much later runs once", 3600, 3},
  };
  for (const Pass& p : passes) {
    clock.Advance(lang::Duration::Seconds(p.advance));
    internal::RunBackgroundPass(lang::Now());
    EXPECT_EQ(runs, p.wantRuns) << p.name;
  }

  int other = 0;
  // The clock stands at 3675 s, the end of the last run. Replacing the job zeroes lastRunning, so
  // the 1 s delay from process start applies and is long over; with the old state kept, the pass
  // would skip it.
  RegisterBackgroundCallback({.Tag = "t", .Func = [&] { other++; }, .Interval = lang::Duration::Seconds(30),
                              .InitialDelay = lang::Duration::Seconds(1)});
  internal::RunBackgroundPass(lang::Now());
  EXPECT_EQ(other, 1) << "replaced job starts fresh";
  EXPECT_EQ(runs, 3);
  internal::ResetEnvForTest();
}

TEST(GlobalTest, FaultInJobIsLoggedAndLoopGoesOn) {
  RegisterEnv(env::EmptyEnv());
  lang::FakeClock clock(env::GetStartTime());
  int runs = 0;
  RegisterBackgroundCallback({.Tag = "faulty", .Func = [&] {
                                runs++;
                                throw lang::Panic("boom");
                              },
                              .Interval = lang::Duration::Seconds(1),
                              .InitialDelay = {}});
  for (int i = 0; i < 2; i++) {
    // The passes fall at 5 s and 10 s, both due. The second run shows that the panic neither left
    // the pass nor removed the job.
    clock.Advance(lang::Duration::Seconds(5));
    internal::RunBackgroundPass(lang::Now());
  }
  EXPECT_EQ(runs, 2);
  internal::ResetEnvForTest();
}

TEST(GlobalTest, LoopEndsOnShutdown) {
  env::EnvPtr e = env::EmptyEnv();
  RegisterEnv(e);
  std::thread loop(RunBackgroundCallbacks);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The state must change before the wake-up: the loop's wait reads it again when notified and
  // would otherwise go back to sleep.
  e->UpdateState(1);
  internal::WakeBackgroundLoop();
  loop.join();  // returns well before the 10 s sleep
  internal::ResetEnvForTest();
}

TEST(GlobalTest, FuncWithTimeoutSkipsWhenContextDone) {
  auto [ctx, cancel] = lang::WithCancel(lang::Background());
  cancel();
  bool ran = false;
  EXPECT_TRUE(FuncWithTimeout(ctx, [&] { ran = true; }));
  EXPECT_FALSE(ran);
  EXPECT_FALSE(FuncWithTimeout(lang::Background(), [&] { ran = true; }));
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace framework::core::global
