/*
 * Exercises the task executor and the cron scheduler with real threads and real time, checking
 * when bodies start, overlap, stop and report failures. A typical test schedules lambdas that
 * count runs in atomics, polls with WaitFor, then receives on the Shutdown reply. That receive
 * matters because the lambdas capture the test's locals by reference, so the bodies must have
 * ended before those locals go away. Tests that inspect the log install a capturing sink first and
 * put the console sink back at the end. The running cron tasks fire once a second, so their tests
 * wait in seconds.
 */
#include "framework/core/task/cronsched/executor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/task/cronsched/scheduler.h"
#include "framework/core/util/testing/log_capture.h"
#include "framework/core/util/testing/wait_for.h"

namespace lang = framework::core::lang;
namespace cronsched = framework::core::task::cronsched;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

using framework::core::util::testing::LogCapture;
using framework::core::util::testing::WaitFor;

// Counts runs and the most that were under way at once.
struct RunTracker {
  // active rises and falls around the body, while runs goes up only after it, so runs >= 3 means
  // three bodies have ended, not merely begun.
  std::atomic<int> runs{0}, active{0}, max_active{0};
  std::mutex mu;
  // Guarded by mu. A span is appended when its run finishes, so the order is that of the ends, not
  // of the starts.
  std::vector<std::pair<Clock::time_point, Clock::time_point>> spans;

  void Run(milliseconds body) {
    const auto start = Clock::now();
    // The pre-increment yields the new count: two overlapping bodies get 1 and 2, never the same
    // number.
    const int now = ++active;
    int seen = max_active.load();
    // Raises the maximum without a lock. A failed exchange reloads seen: with now 2 and seen 1, if
    // another thread stores 3 first, seen becomes 3 and the loop ends without lowering the
    // maximum.
    while (now > seen && !max_active.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(body);
    --active;
    ++runs;
    std::lock_guard lock(mu);
    // The end is read while the run is still under way, so a fixed delay counted from the end of
    // the run can only make the measured gap longer.
    spans.emplace_back(start, Clock::now());
  }
};

// A fixed-rate run that hangs (a stuck remote call) must not take a new
// thread every period: the runs due meanwhile are skipped with a warning and
// the next one follows once it ends.
TEST(ExecutorTest, AFixedRateRunThatHangsHoldsOneThread) {
  auto logs = LogCapture::Install();
  // Declared before exec because the runner holds a plain pointer to the pool, which must outlive
  // it. The 60 s idle timeout is longer than the test, so idle workers are not retired before the
  // sampling can count them.
  lang::WorkerPool pool({.MaxThreads = 0, .IdleTimeout = lang::Duration::Seconds(60)});
  auto exec = cronsched::NewSimpleTaskExecutor(std::make_shared<cronsched::SimpleTaskRunner>(&pool));
  RunTracker tracker;
  std::atomic<int> calls{0};
  // The first call hangs for 2000 ms and later ones return at once. At a 100 ms period about 20
  // runs fall due during the hang.
  auto entry = exec->ScheduleAtFixedRate(
      [&](const lang::Context&) { tracker.Run(++calls == 1 ? milliseconds(2000) : milliseconds(0)); },
      lang::Duration(0), lang::Duration::Milliseconds(100));
  ASSERT_TRUE(entry.has_value()) << entry.error().Error();
  size_t most_threads = 0;
  const auto hung_until = Clock::now() + milliseconds(2000);
  // Samples the thread count about every 20 ms throughout the hang, since a look at the end alone
  // could miss a peak.
  while (Clock::now() < hung_until) {
    most_threads = std::max(most_threads, pool.Threads());
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_TRUE(WaitFor([&] { return tracker.runs.load() >= 3; })) << "runs go on once the hung one ends";
  (*entry)->Cancel();
  // The executor is drained before the pool stops, so no run is handed to a pool that has already
  // shut down.
  exec->Shutdown()->Receive();
  pool.Shutdown();
  EXPECT_EQ(most_threads, 1u);
  EXPECT_EQ(tracker.max_active.load(), 1);
  std::lock_guard lock(tracker.mu);
  // Pairs sort by start time first, which lets the loop below compare each run with the one that
  // started just before it.
  std::sort(tracker.spans.begin(), tracker.spans.end());
  for (size_t i = 1; i < tracker.spans.size(); ++i) {
    EXPECT_GE(tracker.spans[i].first, tracker.spans[i - 1].second) << "run " << i << " began before the one before ended";
  }
  EXPECT_TRUE(logs->HasPrefix(lang::log::Level::Warn, "skipped a run of scheduled task "));
  lang::log::SetSink(lang::log::ConsoleSink());
}

TEST(ExecutorTest, FixedDelayNeverOverlapsAndWaitsTheDelay) {
  auto exec = cronsched::NewDefaultTaskExecutor();
  RunTracker tracker;
  // The 120 ms body outlasts the 50 ms delay, so a delay wrongly counted from the start of a run
  // would show up as an overlap. Counted from the end, starts are at least 170 ms apart.
  auto entry = exec->ScheduleWithFixedDelay([&](const lang::Context&) { tracker.Run(milliseconds(120)); },
                                            lang::Duration(0), lang::Duration::Milliseconds(50));
  ASSERT_TRUE(entry.has_value());
  ASSERT_TRUE(WaitFor([&] { return tracker.runs.load() >= 4; }));
  (*entry)->Cancel();
  exec->Shutdown()->Receive();
  EXPECT_EQ(tracker.max_active.load(), 1);
  std::lock_guard lock(tracker.mu);
  for (size_t i = 1; i < tracker.spans.size(); ++i) {
    // No sort is needed here: when runs never overlap, the order in which they finish is also the
    // order in which they start.
    EXPECT_GE(tracker.spans[i].first - tracker.spans[i - 1].second, milliseconds(50)) << "run " << i;
  }
}

TEST(ExecutorTest, ShutdownReturnsOnlyAfterRunningBodiesEnd) {
  auto exec = cronsched::NewDefaultTaskExecutor();
  // Makes sure Shutdown is called with the body already under way; without it the shutdown could
  // come before the run has started and the test would prove nothing.
  std::latch started(1);
  std::atomic<bool> ended{false};
  ASSERT_TRUE(exec->Schedule(
                      [&](const lang::Context&) {
                        started.count_down();
                        std::this_thread::sleep_for(milliseconds(300));
                        // Set as the last step, after the sleep, so a reply that arrives before
                        // the body is through would find it still false.
                        ended = true;
                      },
                      lang::Duration(0))
                  .has_value());
  started.wait();
  cronsched::ShutdownReply reply = exec->Shutdown();
  // Receive blocks until the reply comes; value_or(false) turns a reply without a value into a
  // failure.
  ASSERT_TRUE(reply->Receive().value_or(false));
  EXPECT_TRUE(ended.load());
}

// A period of zero or less makes a periodic schedule run once, after which the entry reports
// itself cancelled without a call to Cancel. A negative initial delay counts as due at once.
TEST(ExecutorTest, SingleRuns) {
  struct Row {
    const char* name;
    lang::Duration initial, period;
    bool fixed_rate;
  };
  const Row rows[] = {
      {"fixed rate, period 0", lang::Duration(0), lang::Duration(0), true},
      {"fixed delay, period 0", lang::Duration(0), lang::Duration(0), false},
      {"negative delay and period", lang::Duration::Seconds(-5), lang::Duration::Seconds(-1), true},
  };
  for (const Row& row : rows) {
    auto exec = cronsched::NewDefaultTaskExecutor();
    std::atomic<int> runs{0};
    auto fn = [&](const lang::Context&) { ++runs; };
    auto entry = row.fixed_rate ? exec->ScheduleAtFixedRate(fn, row.initial, row.period)
                                : exec->ScheduleWithFixedDelay(fn, row.initial, row.period);
    ASSERT_TRUE(entry.has_value()) << row.name;
    ASSERT_TRUE(WaitFor([&] { return runs.load() == 1; })) << row.name;
    ASSERT_TRUE(WaitFor([&] { return (*entry)->IsCancelled(); })) << row.name;
    // Leaves time for an unwanted second run to show up; the wait above ends as soon as the count
    // reaches 1 and could not see it.
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(runs.load(), 1) << row.name;
    exec->Shutdown()->Receive();
  }
}

// The body takes 150 ms and the second run would be due at 400 ms. Sleeping 600 ms after Cancel
// passes both points, so first_done shows that the run was left to finish and runs == 1 that no
// other followed.
TEST(ExecutorTest, CancelStopsFurtherRunsButNotTheOneUnderWay) {
  auto exec = cronsched::NewDefaultTaskExecutor();
  std::atomic<int> runs{0};
  std::atomic<bool> first_done{false};
  std::latch started(1);
  auto entry = exec->ScheduleAtFixedRate(
      [&](const lang::Context&) {
        if (++runs == 1) {
          started.count_down();
          std::this_thread::sleep_for(milliseconds(150));
          first_done = true;
        }
      },
      lang::Duration(0), lang::Duration::Milliseconds(400));
  ASSERT_TRUE(entry.has_value());
  started.wait();
  (*entry)->Cancel();
  // The entry counts as cancelled at once, while its first body is still asleep.
  EXPECT_TRUE((*entry)->IsCancelled());
  std::this_thread::sleep_for(milliseconds(600));
  EXPECT_TRUE(first_done.load());
  EXPECT_EQ(runs.load(), 1);
  exec->Shutdown()->Receive();
}

TEST(ExecutorTest, EntriesDueTogetherAllRun) {
  auto exec = cronsched::NewDefaultTaskExecutor();
  std::atomic<int> runs{0};
  for (int i = 0; i < 5; ++i) {
    // The calls follow each other closely, so the five due times nearly coincide. Handling one
    // entry must not lose or hold up the others.
    ASSERT_TRUE(exec->Schedule([&](const lang::Context&) { ++runs; }, lang::Duration::Milliseconds(50)).has_value());
  }
  EXPECT_TRUE(WaitFor([&] { return runs.load() == 5; }));
  exec->Shutdown()->Receive();
}

TEST(ExecutorTest, LaterEntryDueEarlierRunsFirst) {
  auto exec = cronsched::NewDefaultTaskExecutor();
  std::mutex mu;
  std::vector<int> order;
  auto record = [&](int n) {
    // n is copied because record's parameter is gone by the time the task runs; mu and order are
    // the test's own locals and outlive it.
    return [&, n](const lang::Context&) {
      std::lock_guard lock(mu);
      order.push_back(n);
    };
  };
  // The entry due at 300 ms goes in first, so the executor is already waiting for it when the 50
  // ms entry arrives and must cut that wait short.
  ASSERT_TRUE(exec->Schedule(record(2), lang::Duration::Milliseconds(300)).has_value());
  ASSERT_TRUE(exec->Schedule(record(1), lang::Duration::Milliseconds(50)).has_value());
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return order.size() == 2;
  }));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  exec->Shutdown()->Receive();
}

TEST(ExecutorTest, Errors) {
  auto exec = cronsched::NewDefaultTaskExecutor();
  // A null task comes back as an error in the result, not as a panic, and leaves the executor
  // usable.
  auto nil = exec->Schedule(nullptr, lang::Duration(0));
  ASSERT_FALSE(nil.has_value());
  EXPECT_EQ(nil.error().Error(), "task cannot be nil");

  exec->Shutdown()->Receive();
  EXPECT_TRUE(exec->IsShutdown());
  const std::string shut = "no new task won't be accepted because executor is already shut down";
  auto fn = [](const lang::Context&) {};
  struct Row {
    const char* name;
    lang::Result<std::shared_ptr<cronsched::ScheduledTask>> got;
  };
  // The calls run while the array is built, after the shutdown above, so all three ways of
  // scheduling meet a closed executor.
  Row rows[] = {
      {"Schedule", exec->Schedule(fn, lang::Duration(0))},
      {"ScheduleAtFixedRate", exec->ScheduleAtFixedRate(fn, lang::Duration(0), lang::Duration::Seconds(1))},
      {"ScheduleWithFixedDelay", exec->ScheduleWithFixedDelay(fn, lang::Duration(0), lang::Duration::Seconds(1))},
  };
  for (const Row& row : rows) {
    ASSERT_FALSE(row.got.has_value()) << row.name;
    EXPECT_EQ(row.got.error().Error(), shut) << row.name;
  }
  // Unlike scheduling, which returns an error, a second Shutdown throws a lang::Panic.
  try {
    exec->Shutdown();
    FAIL() << "second Shutdown did not abort";
  } catch (const lang::Panic& p) {
    EXPECT_EQ(p.Text(), "executor is already shut down");
  }
}

TEST(ExecutorTest, AbortInATaskIsLoggedAndTheEntryGoesOn) {
  auto logs = LogCapture::Install();
  auto exec = cronsched::NewDefaultTaskExecutor();
  std::atomic<int> runs{0};
  auto entry = exec->ScheduleAtFixedRate(
      [&](const lang::Context&) {
        // The count goes up before the throw, so failed runs count too. Run 1 panics with text and
        // run 2 with an error value, which covers both forms in the log; reaching run 3 shows that
        // the entry survived them.
        if (++runs == 1) throw lang::Panic("boom");
        if (runs == 2) throw lang::Panic(lang::NewError("bad state"));
      },
      lang::Duration(0), lang::Duration::Milliseconds(30));
  ASSERT_TRUE(entry.has_value());
  EXPECT_TRUE(WaitFor([&] { return runs.load() >= 3; }));
  (*entry)->Cancel();
  exec->Shutdown()->Receive();
  EXPECT_TRUE(logs->Contains(lang::log::Level::Error, "boom"));
  EXPECT_TRUE(logs->Contains(lang::log::Level::Error, "bad state"));
  lang::log::SetSink(lang::log::ConsoleSink());
}

// A runner that cannot start the first `failures` runs, as when the system
// refuses threads, and runs the others on the default runner.
class FailingRunner final : public cronsched::TaskRunner {
 public:
  explicit FailingRunner(int failures) : failures_(failures) {}
  lang::error Run(std::function<void(const lang::Context&)> fn) override {
    // fetch_sub returns the value before the subtraction: starting from 2, the calls see 2, 1, 0,
    // -1, so the first two fail and the rest pass. Being atomic, it refuses the exact number even
    // when calls come from several threads.
    if (failures_.fetch_sub(1) > 0) return lang::NewError("cannot start a thread: Resource temporarily unavailable");
    return inner_.Run(std::move(fn));
  }

 private:
  std::atomic<int> failures_;
  cronsched::SimpleTaskRunner inner_;
};

TEST(ExecutorTest, RunsThatCannotStartAreLoggedAndPeriodicEntriesStayScheduled) {
  struct {
    const char* name;
    bool fixedRate;
  } rows[] = {{"fixed rate", true}, {"fixed delay", false}};
  for (const auto& row : rows) {
    auto logs = LogCapture::Install();
    // A new runner for each row starts the refusals over at 2. Seeing two runs therefore takes at
    // least four attempts to start one.
    auto exec = cronsched::NewSimpleTaskExecutor(std::make_shared<FailingRunner>(2));
    std::atomic<int> runs{0};
    auto work = [&](const lang::Context&) { ++runs; };
    const auto period = lang::Duration::Milliseconds(20);
    auto entry = row.fixedRate ? exec->ScheduleAtFixedRate(work, lang::Duration(0), period)
                               : exec->ScheduleWithFixedDelay(work, lang::Duration(0), period);
    ASSERT_TRUE(entry.has_value()) << row.name;
    EXPECT_TRUE(WaitFor([&] { return runs.load() >= 2; })) << row.name << ": the entry runs once threads start again";
    (*entry)->Cancel();
    exec->Shutdown()->Receive();
    EXPECT_TRUE(logs->Contains(lang::log::Level::Error,
                               "failed to run task: cannot start a thread: Resource temporarily unavailable"))
        << row.name;
  }
  // A single run that cannot start is logged and dropped.
  auto logs = LogCapture::Install();
  // The one refusal is spent on the only attempt of a one-shot entry, so its body must never run.
  auto exec = cronsched::NewSimpleTaskExecutor(std::make_shared<FailingRunner>(1));
  std::atomic<int> runs{0};
  ASSERT_TRUE(exec->Schedule([&](const lang::Context&) { ++runs; }, lang::Duration(0)).has_value());
  // Waits on the log rather than on runs, because the failed start leaves no other trace to poll
  // for.
  EXPECT_TRUE(WaitFor([&] {
    return logs->Contains(lang::log::Level::Error,
                          "failed to run task: cannot start a thread: Resource temporarily unavailable");
  }));
  exec->Shutdown()->Receive();
  EXPECT_EQ(runs.load(), 0);
  lang::log::SetSink(lang::log::ConsoleSink());
}

TEST(ExecutorTest, ConcurrentSchedulingAndShutdownNeverHang) {
  for (int round = 0; round < 20; ++round) {
    auto exec = cronsched::NewDefaultTaskExecutor();
    std::atomic<bool> stop{false};
    // Declared after exec and stop, so it is destroyed first: the jthreads join while both are
    // still alive.
    std::vector<std::jthread> callers;
    for (int i = 0; i < 4; ++i) {
      callers.emplace_back([&] {
        while (!stop.load()) {
          (void)exec->ScheduleAtFixedRate([](const lang::Context&) {}, lang::Duration(0),
                                          lang::Duration::Milliseconds(1));
          (void)exec->ScheduleWithFixedDelay([](const lang::Context&) {}, lang::Duration(0),
                                             lang::Duration::Milliseconds(1));
        }
      });
    }
    std::this_thread::sleep_for(milliseconds(10));
    // stop is set only after the reply, so the four callers keep scheduling right through the
    // shutdown, which is the race under test.
    exec->Shutdown()->Receive();
    stop = true;
  }
}

// ---- scheduler and cron-driven tasks -------------------------------------------

TEST(SchedulerTest, CronErrors) {
  auto sched = cronsched::NewDefaultTaskScheduler();
  auto fn = [](const lang::Context&) {};
  // February 31 is well formed but never comes, so the error arises when the first run is looked
  // up, not while the expression is parsed.
  auto never = sched->ScheduleWithCron(fn, "0 0 0 31 2 *");
  ASSERT_FALSE(never.has_value());
  EXPECT_EQ(never.error().Error(), "could not schedule task because of the fact that schedule time is zero");
  // This one already fails while the trigger is created, as ? is not accepted for the day of the
  // month.
  auto bad = sched->ScheduleWithCron(fn, "0 0 9 ? * MON");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Error(), "the value in field DAY_OF_MONTH must be number : ?");

  auto trigger = cronsched::CreateCronTrigger("* * * * * *", std::nullopt);
  ASSERT_TRUE(trigger.has_value());
  auto exec = cronsched::NewDefaultTaskExecutor();
  struct Row {
    const char* name;
    lang::Result<std::shared_ptr<cronsched::TriggerTask>> got;
    const char* want;
  };
  // Each row leaves out one argument and keeps the other two valid, so the message must come from
  // the check for that argument.
  Row rows[] = {
      {"no task", cronsched::CreateTriggerTask(nullptr, exec, *trigger), "task cannot be nil"},
      {"no executor", cronsched::CreateTriggerTask(fn, nullptr, *trigger), "executor cannot be nil"},
      {"no trigger", cronsched::CreateTriggerTask(fn, exec, nullptr), "trigger cannot be nil"},
  };
  for (const Row& row : rows) {
    ASSERT_FALSE(row.got.has_value()) << row.name;
    EXPECT_EQ(row.got.error().Error(), row.want) << row.name;
  }
  exec->Shutdown()->Receive();
  sched->Shutdown()->Receive();
}

TEST(SchedulerTest, FixedRateAndDelayThroughTheFacade) {
  auto sched = cronsched::NewDefaultTaskScheduler();
  std::atomic<int> rate{0}, delay{0}, once{0};
  // No start time is given, so the initial delay is zero and the first run is due immediately.
  auto a = sched->ScheduleAtFixedRate([&](const lang::Context&) { ++rate; }, lang::Duration::Milliseconds(20));
  auto b = sched->ScheduleWithFixedDelay([&](const lang::Context&) { ++delay; }, lang::Duration::Milliseconds(20));
  auto c = sched->Schedule([&](const lang::Context&) { ++once; });
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE(WaitFor([&] { return rate.load() >= 3 && delay.load() >= 3 && once.load() == 1; }));
  sched->Shutdown()->Receive();
  EXPECT_TRUE(sched->IsShutdown());
  EXPECT_EQ(once.load(), 1);
}

TEST(SchedulerTest, CancellingACronTaskDuringARunWaitsAndEndsTheChain) {
  auto sched = cronsched::NewDefaultTaskScheduler();
  std::atomic<int> runs{0};
  std::atomic<bool> body_done{false};
  std::latch started(1);
  auto handle = sched->ScheduleWithCron(
      [&](const lang::Context&) {
        if (++runs == 1) {
          started.count_down();
          std::this_thread::sleep_for(milliseconds(300));
          body_done = true;
        }
      },
      "* * * * * *");
  ASSERT_TRUE(handle.has_value()) << handle.error().Error();
  started.wait();
  (*handle)->Cancel();
  EXPECT_TRUE(body_done.load());  // Cancel waited for the run
  EXPECT_TRUE((*handle)->IsCancelled());
  // Longer than the one-second cron step, so at least one more due time passes; a chain that was
  // still alive would run again.
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_EQ(runs.load(), 1);
  sched->Shutdown()->Receive();
}

TEST(SchedulerTest, CronChainGoesOnAfterAnAbort) {
  auto logs = LogCapture::Install();
  auto sched = cronsched::NewDefaultTaskScheduler();
  std::atomic<int> runs{0};
  auto handle = sched->ScheduleWithCron(
      [&](const lang::Context&) {
        // Counted before the throw, so a second run shows that the chain was rescheduled although
        // the first one panicked.
        ++runs;
        throw lang::Panic("cron boom");
      },
      "* * * * * *");
  ASSERT_TRUE(handle.has_value());
  // Two runs a second apart can take about two seconds, hence the explicit 5000 ms limit.
  EXPECT_TRUE(WaitFor([&] { return runs.load() >= 2; }, milliseconds(5000)));
  (*handle)->Cancel();
  sched->Shutdown()->Receive();
  EXPECT_TRUE(logs->Contains(lang::log::Level::Error, "cron boom"));
  lang::log::SetSink(lang::log::ConsoleSink());
}

TEST(SchedulerTest, CancelFromInsideTheCronTaskEndsTheChain) {
  auto sched = cronsched::NewDefaultTaskScheduler();
  std::atomic<int> runs{0};
  // Set only once ScheduleWithCron has returned, while the task may already be running on another
  // thread; mu guards the handover.
  std::shared_ptr<cronsched::ScheduledTask> self;
  std::mutex mu;
  auto handle = sched->ScheduleWithCron(
      [&](const lang::Context&) {
        ++runs;
        std::lock_guard lock(mu);
        // TriggerTask::Run holds its own lock during the body, so this Cancel takes that lock
        // again on the same thread. It marks the running entry cancelled, and Run then queues no
        // successor.
        if (self) self->Cancel();
      },
      "* * * * * *");
  ASSERT_TRUE(handle.has_value());
  {
    std::lock_guard lock(mu);
    self = *handle;
  }
  ASSERT_TRUE(WaitFor([&] { return runs.load() >= 1; }));
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_EQ(runs.load(), 1);
  sched->Shutdown()->Receive();
}

}  // namespace
