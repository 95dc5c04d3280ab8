/*
 * Runs transient pipelines against an in-memory lock store and a fake clock, so hold times of a
 * minute pass without waiting. The definitions name one registered test processor, which counts
 * its runs and calls a hook that a test may set. Nodes are imitated by swapping the system
 * config's node ID between runs in the same process. Whether a run got the lock is read from its
 * error, the context's state and the run counter.
 */
#include "framework/core/pipeline/transient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "framework/core/config/system_config.h"
#include "framework/core/global/global.h"
#include "framework/core/kv/kv.h"
#include "framework/core/lang/clock.h"
#include "framework/core/locker/locker.h"
#include "framework/core/locker/memory_store_test_support.h"
#include "framework/core/pipeline/context.h"
#include "framework/core/task/task.h"

namespace pipeline = framework::core::pipeline;
namespace lang = framework::core::lang;
namespace config = framework::core::config;
namespace kv = framework::core::kv;
namespace locker = framework::core::locker;
namespace global = framework::core::global;
namespace task = framework::core::task;
using namespace std::chrono_literals;

namespace {

// What the processor "transient_test_run" does: counts and calls the hook.
std::atomic<int> transientRuns{0};
// Guards `transientHook`, which the test's thread sets and a task's thread may read.
std::mutex transientHookMu;
std::function<lang::error(pipeline::Context*)> transientHook;

class TransientRun final : public pipeline::Processor {
 public:
  std::string Name() const override { return "transient_test_run"; }
  lang::error Process(pipeline::Context* ctx) override {
    ++transientRuns;
    std::function<lang::error(pipeline::Context*)> hook;
    {
      std::lock_guard lock(transientHookMu);
      // Copied under the mutex and called outside it, so a hook may run long or set another hook
      // without blocking on the mutex.
      hook = transientHook;
    }
    return hook ? hook(ctx) : nullptr;
  }
};

void SetTransientHook(std::function<lang::error(pipeline::Context*)> hook) {
  std::lock_guard lock(transientHookMu);
  transientHook = std::move(hook);
}

// Acts on the whole process. A singleton run reads the ID once, when it asks for the lock, so a
// later change does not alter the holder of a run in progress.
void SetNode(const std::string& id) {
  auto cfg = std::make_shared<config::SystemConfig>();
  cfg->NodeConfig.ID = id;
  global::Env()->SetSystemConfig(cfg);
}

// The name "sync_job" is also the lock's name, which LockTime and the label checks rely on.
// MaxRunningInMs is not set here, so singleton runs use the default hold time.
pipeline::PipelineConfigV2 Definition(bool singleton, bool with_processor = true) {
  pipeline::PipelineConfigV2 cfg;
  cfg.Name = "sync_job";
  cfg.Singleton = singleton;
  if (with_processor) cfg.Processors.push_back(lang::Map{{"transient_test_run", lang::Value(lang::Map{})}});
  return cfg;
}

// Has to equal kDefaultMaxRunningInMs, because the tests step the clock by it.
constexpr auto kHold = lang::Duration::Milliseconds(60000);

class TransientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The plugin registry outlives a single test, so the processor is registered only for the
    // first one.
    static std::once_flag once;
    std::call_once(once, [] {
      pipeline::RegisterProcessorPlugin("transient_test_run", [](const config::Config&) -> lang::Result<pipeline::ProcessorPtr> {
        return std::make_shared<TransientRun>();
      });
    });
    // The environment is made before the test clock, so nothing it starts
    // runs on that clock.
    previous_ = global::Env()->GetSystemConfig();
    clock_.emplace(lang::Time(std::chrono::seconds(1700000000)));
    kv::internal::ResetForTest();
    // A fresh store for each test, so no lock from an earlier one can refuse a run.
    store_ = std::make_shared<locker::testing::MemoryStore>();
    kv::Register("memory", store_);
    SetNode("node-a");
    transientRuns = 0;
    SetTransientHook(nullptr);
    // The renewal thread polls in real time. At the step derived from a 60 s hold it would notice
    // an advanced fake clock only after up to a second.
    pipeline::internal::SetRenewalPollForTest(lang::Duration::Milliseconds(1));
  }
  void TearDown() override {
    // A hook may refer to locals of the test that has just ended.
    SetTransientHook(nullptr);
    pipeline::internal::SetRenewalPollForTest(lang::Duration());
    global::Env()->SetSystemConfig(previous_);
    kv::internal::ResetForTest();
  }


 public:
  // Runs the definition as `node` on a fresh context.
  struct Outcome {
    lang::error err;
    std::string state;
  };
  // Leaves the process set to `node`, so later calls act as that node until the next SetNode.
  Outcome RunAs(const std::string& node, const pipeline::PipelineConfigV2& cfg) {
    SetNode(node);
    auto ctx = pipeline::AcquireContext(cfg);
    lang::error err = pipeline::RunPipelineSync(ctx.get(), cfg);
    return {err, ctx->GetRunningState()};
  }

 protected:
  // The time of the last grant or renewal, or the zero time when no lock is found.
  lang::Time LockTime() {
    auto info = locker::GetAllocateInfo(pipeline::kTransientSingletonGroup, "sync_job");
    return info && info->info ? info->info->Timestamp : lang::Time();
  }

  std::shared_ptr<locker::testing::MemoryStore> store_;
  std::shared_ptr<config::SystemConfig> previous_;
  std::optional<lang::FakeClock> clock_;
};

void ExpectRefused(const TransientTest::Outcome& o, const std::string& where) {
  ASSERT_NE(o.err, nullptr) << where;
  // rfind from position 0 matches only at the start. The context's ID follows and differs from run
  // to run, so the rest of the text is looked for separately.
  EXPECT_EQ(o.err.Error().rfind("pipeline [sync_job][", 0), 0u) << where << ": " << o.err.Error();
  EXPECT_NE(o.err.Error().find("] is already running somewhere, "), std::string::npos) << where;
  EXPECT_EQ(o.state, "FINISHED") << where;
}

}  // namespace

TEST_F(TransientTest, PlainRunConsultsNoLock) {
  auto cfg = Definition(false);
  auto o = RunAs("node-a", cfg);
  EXPECT_EQ(o.err, nullptr);
  // The chain ran to its end, yet nothing marks the context finished, so it keeps the state set
  // before processing.
  EXPECT_EQ(o.state, "STARTED");
  EXPECT_EQ(transientRuns.load(), 1);
  // The zero time shows that the run left no lock behind.
  EXPECT_EQ(LockTime(), lang::Time());
  // Another node runs it too.
  EXPECT_EQ(RunAs("node-b", cfg).err, nullptr);
  EXPECT_EQ(transientRuns.load(), 2);
}

// Counted from the first run: A is granted the lock at 0 s, B is refused at 59 s, and A runs again
// at 59 s, which moves the end of the hold to 119 s. B is refused at 118 s and granted at 120 s.
TEST_F(TransientTest, SingletonHeldPerNodeForTheHoldTime) {
  auto cfg = Definition(true);
  EXPECT_EQ(RunAs("node-a", cfg).err, nullptr);
  EXPECT_EQ(transientRuns.load(), 1);

  clock_->Advance(lang::Duration::Seconds(59));
  ExpectRefused(RunAs("node-b", cfg), "b within the hold time");
  EXPECT_EQ(transientRuns.load(), 1);

  // The holder is granted it again at once, which renews its time.
  EXPECT_EQ(RunAs("node-a", cfg).err, nullptr);
  EXPECT_EQ(transientRuns.load(), 2);
  clock_->Advance(lang::Duration::Seconds(59));
  ExpectRefused(RunAs("node-b", cfg), "b after the renewal");

  clock_->Advance(lang::Duration::Seconds(2));
  EXPECT_EQ(RunAs("node-b", cfg).err, nullptr);
  EXPECT_EQ(transientRuns.load(), 3);
}

// Node B tries from inside A's processor, so A's run and its renewal thread are alive at every
// attempt. The 18 steps of 10 s add up to 180 s, three times the hold, which A can keep only by
// renewing.
TEST_F(TransientTest, LongSingletonRunKeepsOtherNodesOut) {
  auto cfg = Definition(true);
  std::vector<std::string> refusals;
  SetTransientHook([&](pipeline::Context*) -> lang::error {
    // Three hold times in steps of a sixth; after each, the renewal has
    // caught up with the clock before node B tries.
    for (int step = 0; step < 18; ++step) {
      clock_->Advance(kHold.ToChrono() / 6);
      auto deadline = std::chrono::steady_clock::now() + 30s;
      // After a step to a lock age of 10 s this passes at once; at 20 s a renewal is due, and the
      // loop waits until the lock's time has moved. The deadline is in steady time, so a missing
      // renewal fails the test rather than hanging it.
      while (lang::Now() - LockTime() >= kHold.ToChrono() / 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
      pipeline::PipelineConfigV2 other = cfg;
      // It also keeps a wrongly granted B from entering this hook again: its run would end with
      // "invalid processor config", which the check on the refusals below does not accept.
      other.Processors.clear();  // B never gets to build a chain
      SetNode("node-b");
      auto ctx = pipeline::AcquireContext(other);
      lang::error err = pipeline::RunPipelineSync(ctx.get(), other);
      // Only new lock requests are affected by the swap; A's renewal keeps the holder name it was
      // made with.
      SetNode("node-a");
      refusals.push_back(err ? err.Error() : "granted");
    }
    return nullptr;
  });
  EXPECT_EQ(RunAs("node-a", cfg).err, nullptr);
  // Without this B's run below would go through all the steps again.
  SetTransientHook(nullptr);
  ASSERT_EQ(refusals.size(), 18u);
  for (size_t i = 0; i < refusals.size(); ++i) {
    EXPECT_NE(refusals[i].find("is already running somewhere"), std::string::npos) << i << ": " << refusals[i];
  }
  // The renewal stopped when A's run returned, so more than one hold time without it lets the lock
  // lapse.
  clock_->Advance(kHold + lang::Duration::Seconds(1));
  EXPECT_EQ(RunAs("node-b", cfg).err, nullptr);
}

// The ID inside the expected label is taken from the context, as each context has its own. The
// first failure comes from building the chain, the second from running it.
TEST_F(TransientTest, FailuresCarryTheLabel) {
  auto empty = Definition(false, false);
  auto ctx = pipeline::AcquireContext(empty);
  lang::error err = pipeline::RunPipelineSync(ctx.get(), empty);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.Error(), "pipeline [sync_job][" + ctx->ID() + "] failed to create processor: invalid processor config");

  SetTransientHook([](pipeline::Context*) { return lang::NewError("refused"); });
  auto cfg = Definition(false);
  ctx = pipeline::AcquireContext(cfg);
  err = pipeline::RunPipelineSync(ctx.get(), cfg);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.Error(), "pipeline [sync_job][" + ctx->ID() + "] processor failed: refused");
  // A processor's error is only returned; the context is not marked FAILED for it.
  EXPECT_EQ(ctx->GetRunningState(), "STARTED");
}

// The context's ID, handed over through the promise, shows that the task ran on the very context
// given to RunPipelineAsync.
TEST_F(TransientTest, AsyncRunsOnATaskAndReadsItsValues) {
  std::promise<std::string> ran;
  SetTransientHook([&](pipeline::Context* ctx) -> lang::error {
    ran.set_value(ctx->ID());
    return nullptr;
  });
  auto cfg = Definition(false);
  auto ctx = pipeline::AcquireContext(cfg);
  EXPECT_EQ(pipeline::RunPipelineAsync(ctx, cfg), nullptr);
  // May be taken after the hook has set the value, since the promise keeps it.
  auto got = ran.get_future();
  ASSERT_EQ(got.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(got.get(), ctx->ID());

  // Called without a task to reach the checks on missing values: an empty context fails on the
  // config, which is looked up first, and one that holds only the config fails on the pipeline
  // context.
  lang::error err = pipeline::RunTransientTask(lang::Background(), "[x][y]");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.Error(), "pipeline [x][y] failed to get valid pipeline config from task context");
  err = pipeline::RunTransientTask(lang::WithValue(lang::Background(), pipeline::kTransientConfigKey, cfg), "[x][y]");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.Error(), "pipeline [x][y] failed to get valid pipeline context from task context");
}
