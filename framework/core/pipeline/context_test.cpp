/*
 * Checks the pipeline context from its state changes and the events they write to cancellation,
 * pausing and use by many threads. A fixture installs a test store and a fake queue, so a context
 * with logging enabled saves its state events where the tests can pop them and parse them back
 * from JSON. The stores and queues are registered globally, so the fixture resets them before and
 * after each test. Most tests drive a context from AcquireContext, which starts as FINISHED with
 * no steps, and compare state, step count and events. The last one mixes the operations across
 * threads and is meant for a race detector.
 */
#include "framework/core/pipeline/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "framework/core/event/save.h"
#include "framework/core/kv/kv.h"
#include "framework/core/lang/json.h"
#include "framework/core/locker/memory_store_test_support.h"
#include "framework/core/queue/backend.h"
#include "framework/core/queue/fake_backend_test_support.h"
#include "framework/core/queue/queue_config.h"

namespace framework::core::pipeline {
namespace {

namespace event = framework::core::event;
namespace kv = framework::core::kv;
namespace locker = framework::core::locker;
namespace queue = framework::core::queue;

class ContextTest : public ::testing::Test {
 protected:
  ContextTest() : queue_(std::make_shared<queue::testing::FakeBackend>("events")) {
    // Each reset comes before its registration, otherwise it would drop the fake just installed.
    // It also clears anything an earlier test in the process left registered.
    kv::internal::ResetForTest();
    kv::Register("memory", std::make_shared<locker::testing::MemoryStore>());
    queue::internal::ResetBackendsForTest();
    queue::internal::ResetConfigsForTest();
    queue::RegisterDefaultHandler(queue_);
    event::internal::ResetMetaForTest();
  }
  ~ContextTest() override {
    // Resets the global registries again, so that later tests do not find this fixture's fakes.
    event::internal::ResetMetaForTest();
    queue::internal::ResetBackendsForTest();
    queue::internal::ResetConfigsForTest();
    kv::internal::ResetForTest();
  }

  static PipelineConfigV2 Logged() {
    PipelineConfigV2 cfg;
    cfg.Name = "ingest";
    cfg.Logging.Enabled = true;
    return cfg;
  }
  // Every state event pushed so far, in order.
  const std::vector<std::string>& Pushed() {
    for (const std::string& id : queue_->GetQueues()) {
      // Popping removes a message from the fake queue, so each one is kept in pushed_ and repeated
      // calls still return the full list. The zero wait makes an empty queue report TimedOut at
      // once, which ends the loop.
      for (auto m = queue_->Pop(id, lang::Duration()); !m.TimedOut; m = queue_->Pop(id, lang::Duration())) {
        pushed_.push_back(m.Data);
      }
    }
    return pushed_;
  }
  // The "pipeline.logging" member of every pushed event, in order.
  std::vector<lang::Value> Logs() {
    std::vector<lang::Value> out;
    for (const auto& text : Pushed()) {
      auto v = lang::json::Parse(text);
      EXPECT_TRUE(v.has_value()) << text;
      out.push_back(*v->Find("payload")->Find("pipeline")->Find("logging"));
    }
    return out;
  }
  std::vector<std::string> Statuses() {
    std::vector<std::string> out;
    for (const auto& log : Logs()) out.push_back(log.Find("status")->AsString());
    return out;
  }

  std::shared_ptr<queue::testing::FakeBackend> queue_;
  std::vector<std::string> pushed_;
};

TEST_F(ContextTest, FreshContextIsFinished) {
  auto ctx = AcquireContext(PipelineConfigV2{});
  EXPECT_EQ(ctx->GetRunningState(), "FINISHED");
  EXPECT_FALSE(ctx->ShouldContinue());
  EXPECT_FALSE(ctx->IsFailed());
  // FINISHED without an end time marks a context that has not run: AcquireContext sets the state
  // directly, and only Finished or Failed records an end.
  EXPECT_FALSE(ctx->GetEndTime().has_value());
  EXPECT_TRUE(ctx->GetStartTime().has_value());
  EXPECT_FALSE(ctx->ID().empty());
  EXPECT_NE(ctx->ID(), AcquireContext(PipelineConfigV2{})->ID());
  EXPECT_EQ(ctx->Steps(), 0);

  Context direct;
  EXPECT_EQ(direct.GetRunningState(), "");
  // The empty state differs from FINISHED, so a directly built context may run a chain without
  // calling Started first.
  EXPECT_TRUE(direct.ShouldContinue());
  EXPECT_FALSE(IsEnded(direct.GetRunningState()));
}

// Each row starts from a state, applies one operation and expects the state
// after it, whether a step was counted and an event written.
TEST_F(ContextTest, StateTable) {
  using Op = void (*)(Context&);
  struct Row {
    const char* name;
    Op setup;  // brings a fresh (FINISHED) context to the starting state
    Op op;
    std::string want;
    // Covers the step and the event together, because ChangeStateLocked produces both or neither
    // when logging is enabled.
    bool changed;
  };
  // The lambdas capture nothing, which is what lets them convert to the plain function pointer
  // type Op.
  Op none = [](Context&) {};
  Op started = [](Context& c) { c.Started(); };
  Op starting = [](Context& c) { c.Starting(); };
  Op stopped = [](Context& c) { c.Stopped(); };
  Op failed = [](Context& c) { c.Failed(lang::NewError("x")); };
  Op stopping = [](Context& c) { c.Stopping(); };
  Op finished = [](Context& c) { c.Finished(); };
  const Row rows[] = {
      {"starting from finished", none, starting, "STARTING", true},
      {"started from finished", none, started, "STARTED", true},
      {"started twice", started, started, "STARTED", false},
      {"stopping from started", started, stopping, "STOPPING", true},
      {"stopping from starting", starting, stopping, "STOPPING", true},
      {"stopping from finished", none, stopping, "FINISHED", false},
      {"stopping from failed", failed, stopping, "FAILED", false},
      {"stopping from stopped", stopped, stopping, "STOPPED", false},
      {"stopped from started", started, stopped, "STOPPED", true},
      {"finished from started", started, finished, "FINISHED", true},
      {"finished when finished", none, finished, "FINISHED", false},
      {"failed from started", started, failed, "FAILED", true},
      {"failed twice", failed, failed, "FAILED", false},
  };
  for (const Row& row : rows) {
    // Drops the events of the previous row, so the counts below belong to this row's context.
    pushed_.clear();
    auto ctx = AcquireContext(Logged());
    row.setup(*ctx);
    int64_t steps = ctx->Steps();
    // Drains the setup's events before the operation runs. For "stopping from started" the setup
    // leaves 1 step and 1 event, and the operation must bring both to 2; for "failed twice" both
    // must stay at 1.
    size_t events = Pushed().size();
    row.op(*ctx);
    EXPECT_EQ(ctx->GetRunningState(), row.want) << row.name;
    EXPECT_EQ(ctx->Steps(), steps + (row.changed ? 1 : 0)) << row.name;
    EXPECT_EQ(Pushed().size(), events + (row.changed ? 1 : 0)) << row.name;
    // Rows such as "stopping from finished" push no event at all, and back() on an empty list
    // would be undefined.
    if (row.changed) {
      EXPECT_EQ(Statuses().back(), row.want) << row.name;
    }
  }
}

TEST_F(ContextTest, EndTimesAndExitError) {
  auto ctx = AcquireContext(PipelineConfigV2{});
  ctx->Started();
  EXPECT_FALSE(ctx->GetEndTime().has_value());
  ctx->Failed(lang::NewError("broken"));
  ASSERT_TRUE(ctx->GetEndTime().has_value());
  EXPECT_EQ(ctx->ExitError().Error(), "broken");
  EXPECT_TRUE(ctx->IsFailed());
  EXPECT_TRUE(ctx->ShouldContinue());  // failing does not stop a running chain
  // Clears the end time and the exit error but not the state, so a driver that reuses the context
  // has to call Started itself.
  ctx->ResetContext();
  EXPECT_FALSE(ctx->GetEndTime().has_value());
  EXPECT_EQ(ctx->ExitError(), nullptr);
  EXPECT_EQ(ctx->GetRunningState(), "FAILED");  // the state stays
}

TEST_F(ContextTest, ReleasedContextIgnoresStateChanges) {
  auto ctx = AcquireContext(Logged());
  ctx->Started();
  ReleaseContext(ctx.get());
  // The second call shows that releasing twice is harmless.
  ReleaseContext(ctx.get());
  ctx->Stopped();
  ctx->Finished();
  ctx->Failed(lang::NewError("late"));
  EXPECT_EQ(ctx->GetRunningState(), "STARTED");
  // The one step and the one event come from Started, before the release.
  EXPECT_EQ(ctx->Steps(), 1);
  EXPECT_EQ(Pushed().size(), 1u);
  // Shows that Failed returns before it stores its error, and the next check that neither Finished
  // nor Failed set an end time.
  EXPECT_EQ(ctx->ExitError(), nullptr);
  EXPECT_FALSE(ctx->GetEndTime().has_value());
  // Flags and getters still work.
  EXPECT_TRUE(ctx->IsReleased());
  ctx->Exit();
  EXPECT_TRUE(ctx->IsExit());
  ctx->SetLoopReleased();
  EXPECT_TRUE(ctx->IsLoopReleased());
}

TEST_F(ContextTest, NoEventsWithoutLogging) {
  auto ctx = AcquireContext(PipelineConfigV2{});
  ctx->Started();
  ctx->Finished();
  // Steps are counted whether or not logging is enabled; only the event depends on it.
  EXPECT_EQ(ctx->Steps(), 2);
  EXPECT_TRUE(Pushed().empty());
}

TEST_F(ContextTest, StateEventContent) {
  PipelineConfigV2 cfg = Logged();
  // The task_id label clashes on purpose with the one the event sets from the pipeline name, to
  // show that the configured label wins.
  cfg.Labels = {{"team", lang::Value("search")}, {"task_id", lang::Value("override")}};
  cfg.Processors = {lang::Map{{"http", lang::Value(lang::Map{{"password", lang::Value("hunter2")}})}}};
  auto ctx = AcquireContext(cfg);
  ctx->Started();
  ctx->Set("docs", lang::Value(3));
  ctx->RecordError(lang::NewError("doc 7 refused"));
  ctx->Finished();
  // Only Started and Finished push events; setting a parameter or recording an error does not.
  ASSERT_EQ(Pushed().size(), 2u);

  auto last = lang::json::Parse(Pushed().back());
  ASSERT_TRUE(last.has_value());
  const lang::Value& meta = *last->Find("metadata");
  EXPECT_EQ(meta.Find("category")->AsString(), "pipeline");
  EXPECT_EQ(meta.Find("name")->AsString(), "logging");
  EXPECT_EQ(meta.Find("datatype")->AsString(), "event");
  const lang::Value& labels = *meta.Find("labels");
  EXPECT_EQ(labels.Find("task_id")->AsString(), "override");
  EXPECT_EQ(labels.Find("context_id")->AsString(), ctx->ID());
  EXPECT_EQ(labels.Find("team")->AsString(), "search");

  // The events were already popped above, but Pushed keeps them, so both are parsed again here in
  // the order of the state changes.
  std::vector<lang::Value> logs = Logs();
  EXPECT_EQ(logs[0].Find("steps")->AsFloat(), 1);
  EXPECT_EQ(logs[0].Find("result"), nullptr);  // STARTED is not an end
  const lang::Value& log = logs[1];
  EXPECT_EQ(log.Find("steps")->AsFloat(), 2);
  EXPECT_EQ(log.Find("status")->AsString(), "FINISHED");
  EXPECT_EQ(log.Find("context")->Find("docs")->AsFloat(), 3);
  // Only recorded errors: still a success, with the error text.
  EXPECT_TRUE(log.Find("result")->Find("success")->AsBool());
  EXPECT_EQ(log.Find("result")->Find("error")->AsString(), "exit: <nil>, process: [doc 7 refused]");
  const std::string& config = log.Find("config")->AsString();
  // Finding the name proves that the definition was really written. Without this check an empty
  // config, which is what a failed encoding gives, would also pass the password check below.
  EXPECT_NE(config.find("\"name\":\"ingest\""), std::string::npos) << config;
  EXPECT_EQ(config.find("hunter2"), std::string::npos) << config;
}

TEST_F(ContextTest, FailedEventResult) {
  auto ctx = AcquireContext(Logged());
  ctx->Started();
  ctx->Failed(lang::NewError("boom"));
  std::vector<lang::Value> logs = Logs();
  const lang::Value& result = *logs.back().Find("result");
  EXPECT_FALSE(result.Find("success")->AsBool());
  // No error was recorded, so the process part is an empty list, while the error given to Failed
  // fills the exit part and makes success false.
  EXPECT_EQ(result.Find("error")->AsString(), "exit: boom, process: []");
}

TEST_F(ContextTest, FailingEventKeepsTheStateChange) {
  // Set before the context exists, so the events of both state changes below meet the failing
  // push.
  queue_->fail_push = true;
  auto ctx = AcquireContext(Logged());
  ctx->Started();
  EXPECT_EQ(ctx->GetRunningState(), "STARTED");
  // The step is counted before the event is saved, so the failed push does not take it back.
  EXPECT_EQ(ctx->Steps(), 1);
  ctx->Stopped();  // the lock was given back
  EXPECT_EQ(ctx->GetRunningState(), "STOPPED");
}

TEST_F(ContextTest, CancelAndReset) {
  auto ctx = AcquireContext(PipelineConfigV2{});
  ctx->Set("a", lang::Value(1));
  ctx->RecordError(lang::NewError("e"));
  ctx->AddFlowProcess("step");
  ctx->AddFlowProcess("");
  EXPECT_EQ(ctx->GetFlowProcess(), std::vector<std::string>{"step"});
  EXPECT_TRUE(ctx->HasError());
  EXPECT_FALSE(ctx->IsCanceled());
  // A copy taken before the cancellation must see it too, since a step holds such a copy while
  // CancelTask is called from another thread.
  lang::Context before = ctx->CancelContext();
  ctx->CancelTask();
  EXPECT_TRUE(ctx->IsCanceled());
  EXPECT_TRUE(before.Done());
  EXPECT_EQ(ctx->Err(), lang::Canceled());

  ctx->ResetContext();
  EXPECT_FALSE(ctx->IsCanceled());
  EXPECT_FALSE(ctx->HasError());
  EXPECT_TRUE(ctx->GetFlowProcess().empty());
  // The parameters are replaced along with the errors and the flow log, so "a" from before the
  // reset is gone.
  EXPECT_FALSE(ctx->Has("a"));
}

TEST_F(ContextTest, PauseBlocksUntilResume) {
  auto ctx = AcquireContext(PipelineConfigV2{});
  ctx->Resume();  // not paused: nothing
  EXPECT_FALSE(ctx->IsPause());
  std::atomic<bool> woke{false};
  std::jthread paused([&] {
    ctx->Pause();
    woke = true;
  });
  while (!ctx->IsPause()) std::this_thread::yield();
  // Once IsPause is true the other thread is already waiting, because Pause sets the flag and
  // gives up the lock only inside the wait. This second call therefore takes the early return, and
  // the Resume below cannot come too soon.
  ctx->Pause();  // already paused: returns at once
  EXPECT_FALSE(woke);
  ctx->Started();  // the state lock is free while paused
  ctx->Resume();
  // Resume only makes the thread runnable, so the test joins it before reading `woke`.
  paused.join();
  EXPECT_TRUE(woke);
  EXPECT_FALSE(ctx->IsPause());
}

TEST_F(ContextTest, ExitAndRestart) {
  auto ctx = AcquireContext(PipelineConfigV2{});
  EXPECT_FALSE(ctx->IsExit());
  ctx->Exit();
  EXPECT_TRUE(ctx->IsExit());
  ctx->Restart();
  EXPECT_FALSE(ctx->IsExit());
}

// Run under ThreadSanitizer: every operation that drivers, handlers and DAG
// threads call on one shared context at once.
TEST_F(ContextTest, ConcurrentUseIsRaceFree) {
  // Logging is enabled so that state changes also build and save events, which reads the
  // parameters and errors while other threads change them.
  auto ctx = AcquireContext(Logged());
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::atomic<bool> stop{false};
  // Frees workers blocked in Pause. Without it a worker reaching that case could wait forever, and
  // the joins below would not return.
  std::jthread resumer([&] {
    while (!stop) {
      ctx->Resume();
      std::this_thread::yield();
    }
  });
  {
    // The inner block joins the workers at its end, before `stop` is set; stopping the resumer
    // earlier could strand a paused worker.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kRounds; ++i) {
          // Adding the thread number shifts the sequence, so in the same round the eight threads
          // take eight different cases: in round 0 thread 0 calls Started while thread 5 calls
          // Pause. Over 200 rounds each thread goes through every case 25 times.
          switch ((t + i) % 8) {
            case 0: ctx->Started(); break;
            case 1: ctx->RecordError(lang::NewError("e")); break;
            case 2: ctx->AddFlowProcess("p"); break;
            case 3: ctx->ResetContext(); break;
            case 4: ctx->CancelTask(); break;
            case 5: ctx->Pause(); break;
            case 6: ctx->Failed(lang::NewError("f")); break;
            default:
              (void)ctx->GetFlowProcess();
              (void)ctx->Errors();
              (void)ctx->IsCanceled();
              (void)ctx->GetEndTime();
              ctx->Stopping();
          }
        }
      });
    }
  }
  stop = true;
  ctx->Resume();
  // The final state depends on the interleaving, so only progress is checked. The context starts
  // as FINISHED and no worker sets that state, so the first Started or Failed to get the lock must
  // count a step.
  EXPECT_GT(ctx->Steps(), 0);
}

}  // namespace
}  // namespace framework::core::pipeline
