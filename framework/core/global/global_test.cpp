#include "framework/core/global/global.h"

#include <gtest/gtest.h>

#include <thread>

#include "framework/core/env/env.h"
#include "framework/core/lang/panic.h"

namespace framework::core::global {
namespace {

using std::chrono::seconds;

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

TEST(GlobalTest, BackgroundJobIntervalAndReplacement) {
  RegisterEnv(env::EmptyEnv());
  int runs = 0;
  RegisterBackgroundCallback(
      {.Tag = "t", .Func = [&] { runs++; }, .Interval = lang::Duration::Seconds(30), .InitialDelay = {}});
  const lang::Time start = env::GetStartTime();
  internal::RunBackgroundPass(start + seconds(10));
  EXPECT_EQ(runs, 0) << "initial delay defaults to the interval";
  internal::RunBackgroundPass(start + seconds(31));
  EXPECT_EQ(runs, 1);
  // lastRunning is the real clock's now; a pass right after does not rerun.
  internal::RunBackgroundPass(std::chrono::system_clock::now());
  EXPECT_EQ(runs, 1);
  internal::RunBackgroundPass(std::chrono::system_clock::now() + seconds(31));
  EXPECT_EQ(runs, 2);

  int other = 0;
  RegisterBackgroundCallback({.Tag = "t", .Func = [&] { other++; }, .Interval = lang::Duration::Seconds(30),
                              .InitialDelay = lang::Duration::Seconds(1)});
  internal::RunBackgroundPass(std::chrono::system_clock::now() + seconds(2));
  EXPECT_EQ(other, 1) << "replaced job starts fresh";
  EXPECT_EQ(runs, 2);
  internal::ResetEnvForTest();
}

TEST(GlobalTest, FaultInJobIsLoggedAndLoopGoesOn) {
  RegisterEnv(env::EmptyEnv());
  int runs = 0;
  RegisterBackgroundCallback({.Tag = "faulty", .Func = [&] {
                                runs++;
                                throw lang::Panic("boom");
                              },
                              .Interval = lang::Duration::Seconds(1),
                              .InitialDelay = {}});
  internal::RunBackgroundPass(std::chrono::system_clock::now() + seconds(5));
  internal::RunBackgroundPass(std::chrono::system_clock::now() + seconds(10));
  EXPECT_EQ(runs, 2);
  internal::ResetEnvForTest();
}

TEST(GlobalTest, LoopEndsOnShutdown) {
  env::EnvPtr e = env::EmptyEnv();
  RegisterEnv(e);
  std::thread loop(RunBackgroundCallbacks);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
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
