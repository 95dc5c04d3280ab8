/*
 * Drives the task scheduler in real time: tests register interval, crontab or context-bound tasks,
 * let them run on other threads, and read the outcome from atomics, latches, task records and
 * captured log lines. Scheduler state is process-wide, so the TaskTest fixture resets it and swaps
 * the log sink around each test. Periodic tasks wait for RunTasks, while tasks given to the
 * RunWith functions start without it. Expected events are polled with WaitFor; that something does
 * not happen can only be shown by sleeping past the moment it would have come.
 */
#include "framework/core/task/task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/testing/log_capture.h"
#include "framework/core/util/testing/wait_for.h"

namespace lang = framework::core::lang;
namespace task = framework::core::task;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

using framework::core::util::testing::LogCapture;
using framework::core::util::testing::WaitFor;

// Reads the record afresh on each call, so it can be polled. A missing record becomes "(gone)",
// which equals none of the states compared with, so the expectation fails instead of dereferencing
// an empty result.
std::string StateOf(const std::string& id) {
  auto t = task::GetTask(id);
  return t ? t->State : "(gone)";
}

// Enter and Leave bracket a run: active counts the runs between them and max_active keeps the
// peak, so a peak of 1 proves that no two overlapped. Tests that don't care about overlap raise
// runs directly.
struct Counter {
  std::atomic<int> runs{0}, active{0}, max_active{0};
  void Enter() {
    const int now = ++active;
    int seen = max_active.load();
    // A failed exchange reloads seen, so the loop ends once now is stored or a higher peak is
    // found. With now 2 and seen 1, if another thread stores 3 first, seen becomes 3 and the peak
    // stays 3.
    while (now > seen && !max_active.compare_exchange_weak(seen, now)) {
    }
  }
  void Leave() {
    --active;
    ++runs;
  }
};

// Leaves ID, Type and Singleton alone: registration supplies an ID and the type "interval", and
// tests that need a fixed ID or a singleton set it on the result. The description turns up again
// in an expected log line.
task::ScheduleTask Interval(std::string interval, task::PeriodicFunc fn) {
  task::ScheduleTask t;
  t.Description = "test task";
  t.Interval = std::move(interval);
  t.Task = std::move(fn);
  return t;
}

class TaskTest : public testing::Test {
 protected:
  void SetUp() override {
    // Resetting before the new sink is installed keeps whatever the reset logs out of this test's
    // capture.
    task::internal::ResetForTesting();
    logs_ = std::make_shared<LogCapture>();
    lang::log::SetSink(logs_);
  }
  void TearDown() override {
    task::internal::ResetForTesting();
    lang::log::SetLevel(lang::log::Level::Info);
    lang::log::SetSink(lang::log::ConsoleSink());
  }
  // A new capture for each test, so HasPrefix looks only at lines logged since this SetUp.
  std::shared_ptr<LogCapture> logs_;
};

TEST_F(TaskTest, PeriodicTaskWaitsForRunTasks) {
  Counter before, after;
  const std::string early = task::RegisterScheduleTask(Interval("1h", [&](const lang::Context&) { ++before.runs; }));
  // An interval task runs at once when its entry starts, so 150 ms without a run shows that
  // registration alone did not start it, whatever the one-hour period.
  std::this_thread::sleep_for(milliseconds(150));
  EXPECT_EQ(before.runs.load(), 0);
  EXPECT_EQ(StateOf(early), "PENDING");

  task::RunTasks();
  EXPECT_TRUE(WaitFor([&] { return before.runs.load() == 1; }));  // first run at once
  // The counter rises inside the run but the state changes after it, so the state needs a poll of
  // its own.
  EXPECT_TRUE(WaitFor([&] { return StateOf(early) == "FINISHED"; }));

  // Registered with scheduling already on, this task starts without another RunTasks call.
  const std::string late = task::RegisterScheduleTask(Interval("1h", [&](const lang::Context&) { ++after.runs; }));
  EXPECT_TRUE(WaitFor([&] { return after.runs.load() == 1; }));
  EXPECT_NE(early, late);
  auto rec = task::GetTask(late);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->Type, "interval");
}

TEST_F(TaskTest, StartTaskTwiceKeepsOneRunPerPeriod) {
  Counter c;
  const std::string id = task::RegisterScheduleTask(Interval("300ms", [&](const lang::Context&) { ++c.runs; }));
  task::RunTasks();
  ASSERT_TRUE(WaitFor([&] { return StateOf(id) == "FINISHED"; }));
  const auto first = Clock::now();
  task::StartTask(id);
  task::StartTask(id);
  // Takes off the time spent in the two StartTask calls, so the window ends about 1000 ms after
  // first.
  std::this_thread::sleep_for(milliseconds(1000) - (Clock::now() - first));
  // Runs due at 0, 300, 600 and 900 ms; a second entry would double them.
  EXPECT_GE(c.runs.load(), 3);
  // Four runs are expected, and one either way allows for timer jitter; a doubled entry would come
  // to about eight.
  EXPECT_LE(c.runs.load(), 5);
}

TEST_F(TaskTest, StoppedTaskStopsAndStartsAgain) {
  Counter c;
  const std::string id = task::RegisterScheduleTask(Interval("50ms", [&](const lang::Context&) { ++c.runs; }));
  task::RunTasks();
  ASSERT_TRUE(WaitFor([&] { return c.runs.load() >= 2; }));
  task::StopTask(id);
  EXPECT_EQ(StateOf(id), "CANCELED");
  std::this_thread::sleep_for(milliseconds(100));  // a run already due may still finish
  const int stopped_at = c.runs.load();
  // Covers about five periods of 50 ms, so an entry that was still live would move the counter.
  std::this_thread::sleep_for(milliseconds(250));
  EXPECT_EQ(c.runs.load(), stopped_at);

  task::StartTask(id);
  // The first run after a start comes at once; the second shows that the period is ticking again.
  EXPECT_TRUE(WaitFor([&] { return c.runs.load() >= stopped_at + 2; }));
  task::StartTask("no such id");  // ignored
  task::StopTask("no such id");
}

TEST_F(TaskTest, IntervalTexts) {
  struct Row {
    const char* name;
    const char* interval;
  };
  // "0s" and negative periods run once; unreadable texts give 10 s, so one
  // run at once and no second within the wait.
  const Row rows[] = {{"zero", "0s"}, {"negative", "-1s"}, {"no unit", "10"}, {"not a duration", "abc"}};
  task::RunTasks();
  for (const Row& row : rows) {
    std::atomic<int> runs{0};
    const std::string id = task::RegisterScheduleTask(Interval(row.interval, [&](const lang::Context&) { ++runs; }));
    ASSERT_TRUE(WaitFor([&] { return runs.load() == 1; })) << row.name;
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(runs.load(), 1) << row.name;
    // The task function refers to this row's runs, so the entry has to go before the iteration
    // ends.
    task::DeleteTask(id);
    EXPECT_FALSE(task::GetTask(id).has_value()) << row.name;
    std::this_thread::sleep_for(milliseconds(20));
  }
}

TEST_F(TaskTest, SingleRunTaskCanBeStartedAgain) {
  std::atomic<int> runs{0};
  const std::string id = task::RegisterScheduleTask(Interval("0s", [&](const lang::Context&) { ++runs; }));
  task::RunTasks();
  // The counter alone would be seen while the run is still going; the state tells that it has
  // ended.
  ASSERT_TRUE(WaitFor([&] { return runs.load() == 1 && StateOf(id) == "FINISHED"; }));
  std::this_thread::sleep_for(milliseconds(50));  // the entry ends after the run
  task::StartTask(id);
  EXPECT_TRUE(WaitFor([&] { return runs.load() == 2; }));
}

TEST_F(TaskTest, UnknownTypesNeverRun) {
  std::atomic<int> runs{0};
  // With neither Interval nor Crontab set, registration has no schedule to derive a type from.
  // Naming the type "transient" does not help, as that kind is started by the RunWith functions
  // and not by registration.
  task::ScheduleTask none;
  none.Description = "typeless";
  none.Task = [&](const lang::Context&) { ++runs; };
  task::ScheduleTask transient = none;
  transient.Type = "transient";
  const std::string a = task::RegisterScheduleTask(none);
  const std::string b = task::RegisterScheduleTask(transient);
  task::RunTasks();
  std::this_thread::sleep_for(milliseconds(150));
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(StateOf(a), "PENDING");
  EXPECT_EQ(StateOf(b), "PENDING");
  EXPECT_TRUE(logs_->HasPrefix(lang::log::Level::Error, "unknown task type:{" + a));
}

TEST_F(TaskTest, SameIDReplacesTheFirstRecord) {
  std::atomic<int> first{0}, second{0};
  auto t1 = Interval("50ms", [&](const lang::Context&) { ++first; });
  t1.ID = "same";
  auto t2 = Interval("50ms", [&](const lang::Context&) { ++second; });
  t2.ID = "same";
  task::RunTasks();
  EXPECT_EQ(task::RegisterScheduleTask(t1), "same");
  ASSERT_TRUE(WaitFor([&] { return first.load() >= 1; }));
  // Registering a known ID must end the old entry as well as replace its record. The two functions
  // raise different counters, so a surviving first entry would show in first.
  EXPECT_EQ(task::RegisterScheduleTask(t2), "same");
  std::this_thread::sleep_for(milliseconds(100));
  const int first_after = first.load();
  // Three runs of the second task span at least two 50 ms periods, time enough for a leftover
  // first entry to run again.
  ASSERT_TRUE(WaitFor([&] { return second.load() >= 3; }));
  EXPECT_EQ(first.load(), first_after);
}

// Runs of one interval task never overlap, singleton or not: a run due
// while the one before it is still going is skipped with a warning.
TEST_F(TaskTest, RunsOfAnIntervalTaskNeverOverlap) {
  task::RunTasks();
  for (bool singleton : {true, false}) {
    Counter c;
    // A 350 ms run is still going when the runs due 100, 200 and 300 ms after its start come up,
    // so each pass of the loop provokes skips.
    auto t = Interval("100ms", [&](const lang::Context&) {
      c.Enter();
      std::this_thread::sleep_for(milliseconds(350));
      c.Leave();
    });
    t.Singleton = singleton;
    const std::string id = task::RegisterScheduleTask(t);
    ASSERT_TRUE(WaitFor([&] { return c.runs.load() >= 2; })) << singleton;
    task::DeleteTask(id);
    ASSERT_TRUE(WaitFor([&] { return c.active.load() == 0; })) << singleton;
    EXPECT_EQ(c.max_active.load(), 1) << singleton;
    EXPECT_TRUE(logs_->HasPrefix(lang::log::Level::Warn, "skipped a run of scheduled task ")) << singleton;
  }
}

TEST_F(TaskTest, RunTimesAreRecorded) {
  std::latch done(1);
  task::RunTasks();
  const std::string id = task::RegisterScheduleTask(Interval("1h", [&](const lang::Context&) {
    std::this_thread::sleep_for(milliseconds(120));
    done.count_down();
  }));
  done.wait();
  // The latch opens inside the run, before its end is recorded, so EndTime can be relied on only
  // after the state has changed.
  ASSERT_TRUE(WaitFor([&] { return StateOf(id) == "FINISHED"; }));
  auto rec = task::GetTask(id);
  ASSERT_TRUE(rec && rec->StartTime && rec->EndTime);
  // The sleep inside the run sets the lower bound; no upper bound is checked, since a loaded
  // machine may stretch it.
  EXPECT_GE(*rec->EndTime - *rec->StartTime, milliseconds(120));
  EXPECT_LE(rec->CreateTime, *rec->StartTime);
}

TEST_F(TaskTest, CrontabTasks) {
  std::atomic<int> runs{0};
  task::ScheduleTask t;
  t.Description = "every second";
  // Six fields with seconds first, hence a run each second.
  t.Crontab = "* * * * * *";
  t.Task = [&](const lang::Context&) { ++runs; };
  task::ScheduleTask bad = t;
  bad.Description = "broken";
  // Only five fields: classic cron would accept this text, but here the seconds field is required
  // and scheduling fails.
  bad.Crontab = "0 0 9 * *";
  task::RunTasks();
  const std::string id = task::RegisterScheduleTask(t);
  const std::string bad_id = task::RegisterScheduleTask(bad);
  EXPECT_EQ(task::GetTask(id)->Type, "crontab");
  EXPECT_TRUE(WaitFor([&] { return runs.load() >= 1; }));
  // The state says STARTED although nothing was scheduled; the failure shows only in the log.
  EXPECT_EQ(StateOf(bad_id), "STARTED");
  EXPECT_TRUE(logs_->HasPrefix(lang::log::Level::Error, "failed to scheduled crontab task:crontab,,broken"));
}

TEST_F(TaskTest, CrontabTaskCanBeStartedAndStoppedDuringItsRun) {
  std::atomic<int> runs{0};
  std::latch started(1);
  std::string id;
  // The first run can begin before RegisterScheduleTask has returned the ID, and the task function
  // reads id on another thread, so both sides take this lock.
  std::mutex id_mu;
  task::ScheduleTask t;
  t.Crontab = "* * * * * *";
  t.Task = [&](const lang::Context&) {
    if (++runs == 1) {
      started.count_down();
      // Keeps the first run going long enough for the StartTask call below to arrive in the middle
      // of it.
      std::this_thread::sleep_for(milliseconds(300));
      return;
    }
    std::string self;
    {
      std::lock_guard lock(id_mu);
      self = id;
    }
    task::StopTask(self);  // from inside its own run
  };
  task::RunTasks();
  const std::string registered = task::RegisterScheduleTask(t);
  {
    std::lock_guard lock(id_mu);
    id = registered;
  }
  started.wait();
  task::StartTask(registered);  // the entry is live: nothing to do, and no hang
  // The second run stops its own task (its end then writes "FINISHED").
  ASSERT_TRUE(WaitFor([&] { return runs.load() == 2; }));
  // Longer than the one-second schedule, so a third run would show if stopping from inside had
  // failed.
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_EQ(runs.load(), 2);
  task::DeleteTask(registered);  // waits for a run still ending before the locals go
}

TEST_F(TaskTest, TransientTaskIsListedWhileRunningAndCancelledThroughItsContext) {
  std::latch started(1);
  std::atomic<bool> saw_cancel{false};
  const std::string id = task::RunWithContext(
      "waits",
      [&](const lang::Context& ctx) -> lang::error {
        started.count_down();
        // True when the context is cancelled during the wait, false when the ten seconds pass
        // first.
        saw_cancel = ctx.WaitFor(lang::Duration::Seconds(10));
        return nullptr;
      },
      lang::Background());
  started.wait();
  auto rec = task::GetTask(id);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->State, "STARTED");
  EXPECT_EQ(rec->Group, "default");
  EXPECT_EQ(rec->Type, "transient");
  EXPECT_TRUE(rec->StartTime.has_value());

  task::StopTask(id);
  // The record goes away when the function has ended, so saw_cancel has its final value by then.
  ASSERT_TRUE(WaitFor([&] { return !task::GetTask(id).has_value(); }));
  EXPECT_TRUE(saw_cancel.load());
}

TEST_F(TaskTest, TransientTaskFollowsItsParentContext) {
  auto [parent, cancel] = lang::WithCancel(lang::Background());
  std::atomic<bool> saw_cancel{false};
  std::latch started(1);
  const std::string id = task::RunWithinGroupWithContext("jobs", parent, [&](const lang::Context& ctx) -> lang::error {
    started.count_down();
    saw_cancel = ctx.WaitFor(lang::Duration::Seconds(10));
    return nullptr;
  });
  started.wait();
  EXPECT_EQ(task::GetTask(id)->Group, "jobs");
  // StopTask is not involved: the task's context derives from parent, so cancelling parent reaches
  // the wait inside the function.
  cancel();
  ASSERT_TRUE(WaitFor([&] { return !task::GetTask(id).has_value(); }));
  EXPECT_TRUE(saw_cancel.load());
}

TEST_F(TaskTest, TransientErrorsAndAbortsAreLogged) {
  struct Row {
    const char* name;
    task::TransientFunc fn;
    // Start of the expected error line. For the two aborts the text stands twice in a row, so
    // "boom" is looked for as "boomboom".
    const char* want;
  };
  const Row rows[] = {
      {"returned error", [](const lang::Context&) { return lang::NewError("sync failed"); }, "sync failed"},
      {"text abort", [](const lang::Context&) -> lang::error { throw lang::Panic("boom"); }, "boomboom"},
      {"error abort",
       [](const lang::Context&) -> lang::error { throw lang::Panic(lang::NewError("broken")); }, "brokenbroken"},
  };
  for (const Row& row : rows) {
    const std::string id = task::RunWithinGroup("g", row.fn);
    ASSERT_TRUE(WaitFor([&] { return !task::GetTask(id).has_value(); })) << row.name;
    // Checked without polling, which relies on the error being logged before the record is
    // removed.
    EXPECT_TRUE(logs_->HasPrefix(lang::log::Level::Error, row.want)) << row.name;
  }
}

TEST_F(TaskTest, PeriodicAbortsAreLoggedAndRunsGoOn) {
  for (bool singleton : {false, true}) {
    std::atomic<int> runs{0};
    auto t = Interval("50ms", [&](const lang::Context&) {
      ++runs;
      throw lang::Panic(singleton ? "singleton abort" : "plain abort");
    });
    t.Singleton = singleton;
    // Called in both passes, so the second call meets a scheduler that is already running.
    task::RunTasks();
    const std::string id = task::RegisterScheduleTask(t);
    // The counter rises before the throw, so three runs mean that at least two followed an abort.
    EXPECT_TRUE(WaitFor([&] { return runs.load() >= 3; })) << singleton;
    task::DeleteTask(id);
    EXPECT_TRUE(logs_->HasPrefix(lang::log::Level::Error, singleton ? "singleton abort" : "plain abort")) << singleton;
    std::this_thread::sleep_for(milliseconds(60));
  }
}

TEST_F(TaskTest, StopTasksShutsSchedulingDown) {
  std::latch started(1);
  std::atomic<bool> ended{false};
  const std::string id = task::RegisterScheduleTask(Interval("1h", [&](const lang::Context&) {
    started.count_down();
    std::this_thread::sleep_for(milliseconds(200));
    ended = true;
  }));
  task::RunTasks();
  // StopTasks must find the run under way, or there would be nothing for it to wait for.
  started.wait();
  task::StopTasks();  // waits for the run under way
  EXPECT_TRUE(ended.load());
  EXPECT_EQ(StateOf(id), "FINISHED");  // the run's end came after the stop

  std::atomic<int> runs{0};
  // After the stop, registration still hands out an ID and keeps a record, but the task stays
  // PENDING as it would before RunTasks. StartTask then marks it STARTED, and only the log tells
  // that scheduling failed.
  const std::string later = task::RegisterScheduleTask(Interval("100ms", [&](const lang::Context&) { ++runs; }));
  EXPECT_FALSE(later.empty());
  EXPECT_EQ(StateOf(later), "PENDING");
  task::StartTask(later);
  EXPECT_EQ(StateOf(later), "STARTED");
  EXPECT_TRUE(logs_->HasPrefix(lang::log::Level::Error, "failed to scheduled interval task:interval,100ms,test task"));
  std::this_thread::sleep_for(milliseconds(150));
  EXPECT_EQ(runs.load(), 0);
}

TEST_F(TaskTest, StopAllTasksCancelsEveryTask) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(task::RegisterScheduleTask(Interval("1h", [](const lang::Context&) {})));
  task::RunTasks();
  // A run's own end writes "FINISHED", so let the first runs end first.
  for (const std::string& id : ids) ASSERT_TRUE(WaitFor([&] { return StateOf(id) == "FINISHED"; })) << id;
  task::StopAllTasks();
  for (const std::string& id : ids) {
    EXPECT_TRUE(WaitFor([&] { return StateOf(id) == "CANCELED"; })) << id;
  }
  int listed = 0;
  // Cancelled tasks keep their records, unlike deleted ones, so the walk still finds three.
  // Returning true asks for the next record.
  task::RangeTasks([&](const std::string& id, const task::ScheduleTask& t) {
    EXPECT_EQ(id, t.ID);
    ++listed;
    return true;
  });
  EXPECT_EQ(listed, 3);
}

TEST_F(TaskTest, JSONLeavesEmptyKeysOut) {
  task::ScheduleTask t = Interval("5m", [](const lang::Context&) {});
  t.ID = "job-1";
  // RunTasks is not called, so the state stays PENDING and there are no start or end times. Those
  // keys, like the unset group and crontab, must be missing from the JSON.
  task::RegisterScheduleTask(t);
  auto rec = task::GetTask("job-1");
  ASSERT_TRUE(rec.has_value());
  auto text = lang::json::Encode(*rec);
  ASSERT_TRUE(text.has_value());
  auto parsed = lang::json::Parse(*text);
  ASSERT_TRUE(parsed.has_value()) << *text;
  std::vector<std::string> keys;
  for (const auto& [k, v] : parsed->AsMap()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"create_time", "description", "id", "interval", "state", "type"}))
      << *text;
  EXPECT_NE(text->find(R"("state":"PENDING")"), std::string::npos) << *text;
}

TEST(MustGetStringTest, Values) {
  static const lang::ContextKey<lang::Value> kUser{"user"};
  static const lang::ContextKey<lang::Value> kOther{"other"};
  struct Row {
    const char* name;
    lang::Context ctx;
    const lang::ContextKey<lang::Value>* key;
    // One field serves both outcomes because the returned value and the abort text land in the
    // same variable. A value of the wrong type aborts with the same wording as a missing one.
    std::string want;  // the value, or the abort text
  };
  const Row rows[] = {
      {"string", lang::WithValue(lang::Background(), kUser, lang::Value("alice")), &kUser, "alice"},
      {"missing", lang::WithValue(lang::Background(), kUser, lang::Value("alice")), &kOther, "invalid key: other"},
      {"not a string", lang::WithValue(lang::Background(), kUser, lang::Value(5)), &kUser, "invalid key: user"},
  };
  for (const Row& row : rows) {
    std::string got;
    try {
      got = task::MustGetString(row.ctx, *row.key);
    } catch (const lang::Panic& p) {
      got = p.Text();
    }
    EXPECT_EQ(got, row.want) << row.name;
  }
}

// Shutdown ends the process-wide pool, so it runs in a fresh process.
TEST(TaskShutdownDeathTest, ShutdownStopsEverythingAndJoins) {
  // The threadsafe style runs the test binary anew for the child, so it does not inherit a forked
  // copy of a process whose other threads are gone.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child's exit code carries the verdict: 0 only if the transient function had finished by
  // the time Shutdown returned.
  EXPECT_EXIT(
      {
        std::atomic<bool> transient_ended{false};
        std::latch started(1);
        task::RunWithinGroup("g", [&](const lang::Context& ctx) -> lang::error {
          started.count_down();
          ctx.WaitFor(lang::Duration::Seconds(30));
          // Delays the end after the cancellation, so a Shutdown that cancelled without joining
          // would find transient_ended still false and exit with 1.
          std::this_thread::sleep_for(milliseconds(100));
          transient_ended = true;
          return nullptr;
        });
        task::RegisterScheduleTask(Interval("20ms", [](const lang::Context&) {}));
        task::RunTasks();
        started.wait();
        task::Shutdown();
        task::Shutdown();  // idempotent
        std::exit(transient_ended.load() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
