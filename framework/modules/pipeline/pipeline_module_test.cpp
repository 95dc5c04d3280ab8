/*
 * Exercises the pipeline module with real task threads, an in-memory lock store and a fake clock.
 * A test processor records when it runs, so the tests can count runs and measure the gaps between
 * them. The fixture replaces the global configuration, the store and the clock before it sets up a
 * module, then stops the module before it puts things back. As loops run on other threads, tests
 * poll for a state with WaitUntil or WaitStopped before they check results. The cases cover
 * singleton locks, retry delays, reloads, panics, start and stop, processor checks and route
 * tables.
 */
#include "framework/modules/pipeline/pipeline_module.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "framework/core/api/registration.h"
#include "framework/core/config/system_config.h"
#include "framework/core/global/global.h"
#include "framework/core/kv/kv.h"
#include "framework/core/lang/clock.h"
#include "framework/core/locker/locker.h"
#include "framework/core/locker/memory_store_test_support.h"
#include "framework/core/pipeline/context.h"
#include "framework/core/pipeline/dag.h"
#include "framework/modules/pipeline/echo.h"
#include "framework/core/pipeline/processor.h"
#include "framework/core/task/task.h"
#include "framework/core/util/testing/log_capture.h"

namespace framework::modules::pipeline {
namespace {

namespace config = framework::core::config;
namespace global = framework::core::global;
namespace kv = framework::core::kv;
namespace locker = framework::core::locker;
using namespace std::chrono_literals;

// What the processor "module_test_run" does: counts, keeps the clock's time
// of each run and calls the hook.
std::mutex runsMu;
// Both this list and the hook are shared between the test and task threads, so they are accessed
// under runsMu.
std::vector<lang::Time> runTimes;
std::function<void()> runHook;

size_t Runs() {
  std::lock_guard lock(runsMu);
  return runTimes.size();
}

class CountingRun final : public core_pipeline::Processor {
 public:
  std::string Name() const override { return "module_test_run"; }
  lang::error Process(core_pipeline::Context*) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(runsMu);
      runTimes.push_back(lang::Now());
      // Copied under the lock and called outside it, because a hook may block for long and Runs
      // needs the same mutex.
      hook = runHook;
    }
    if (hook) hook();
    return nullptr;
  }
};

void SetNode(const std::string& id) {
  // Changes a copy and installs it, so the configuration saved in previous_ keeps its values for
  // TearDown.
  auto cfg = std::make_shared<config::SystemConfig>(*global::Env()->GetSystemConfig());
  cfg->NodeConfig.ID = id;
  cfg->Configs.PanicOnConfigError = false;
  global::Env()->SetSystemConfig(cfg);
}

// Waits (generously) until `done` holds.
bool WaitUntil(const std::function<bool()>& done) {
  // Uses the real steady clock, as the fake one may stand still or jump while a test waits.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Members that replace global state keep the earlier value here, so each test leaves the process
// as it found it.
class PipeModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::once_flag once;
    // Processor plugins are registered for the whole process, so this must not be repeated for
    // each test.
    std::call_once(once, [] {
      core_pipeline::RegisterProcessorPlugin(
          "module_test_run",
          [](const config::Config&) -> lang::Result<core_pipeline::ProcessorPtr> { return std::make_shared<CountingRun>(); });
    });
    // Saved before SetNode installs its changed copy.
    previous_ = global::Env()->GetSystemConfig();
    previousFile_ = global::Env()->GetConfigFile();
    SetNode("node-a");
    // A fixed start makes the run times and lock ages depend only on how far the clock is moved.
    clock_.emplace(lang::Time(std::chrono::seconds(1700000000)));
    kv::internal::ResetForTest();
    // A new store for each test keeps locks left by one test from affecting the next.
    store_ = std::make_shared<locker::testing::MemoryStore>();
    kv::Register("memory", store_);
    {
      std::lock_guard lock(runsMu);
      runTimes.clear();
      runHook = nullptr;
    }
    module_ = std::make_shared<PipeModule>();
    module_->Setup();
  }
  void TearDown() override {
    // Stops the loops first, so that none is running when the hook, configuration and store are
    // taken away. After a test that called Stop itself this returns at once.
    module_->Stop();
    {
      std::lock_guard lock(runsMu);
      runHook = nullptr;
    }
    global::Env()->SetSystemConfig(previous_);
    global::Env()->SetConfigFile(previousFile_);
    kv::internal::ResetForTest();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // A minimal definition that starts by itself, runs the counting processor once and then pauses.
  static PipelineConfigV2 Definition(const std::string& id) {
    PipelineConfigV2 cfg;
    cfg.ID = id;
    cfg.Name = id;
    cfg.AutoStart = true;
    cfg.Processors.push_back(lang::Map{{"module_test_run", lang::Value(lang::Map{})}});
    return cfg;
  }

  // Waits until the task of `id` has a context and is paused in STOPPED.
  bool WaitStopped(const std::string& id) {
    // The context may not exist at first, since the task registers it from its own thread. STOPPED
    // alone is not enough: the loop sets it just before it pauses, and startTask starts only a
    // paused task.
    return WaitUntil([&] {
      auto ctx = module_->contextOf(id);
      return ctx && ctx->IsPause() && ctx->GetRunningState() == core_pipeline::STOPPED;
    });
  }

  // Writes the main configuration file the module reads its definitions from.
  void WriteConfig(const std::string& yaml) {
    // The first call makes a directory named after the process and the test, so parallel test
    // processes stay apart; later calls overwrite the same file.
    if (dir_.empty()) {
      dir_ = std::filesystem::temp_directory_path() /
             ("pipe_module_test_" + std::to_string(::getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
      std::filesystem::create_directories(dir_);
      global::Env()->SetConfigFile((dir_ / "ruvo.yml").string());
    }
    std::ofstream((dir_ / "ruvo.yml").string()) << yaml;
  }

  lang::Time LockTime(const std::string& id) {
    auto info = locker::GetAllocateInfo(kSingletonBucket, id);
    // Without a lock entry this is a default time, which reads as very old in the age checks.
    return info && info->info ? info->info->Timestamp : lang::Time();
  }
  std::string LockHolder(const std::string& id) {
    auto info = locker::GetAllocateInfo(kSingletonBucket, id);
    return info && info->info ? info->info->ClientID : std::string();
  }

  std::shared_ptr<config::SystemConfig> previous_;
  std::string previousFile_;
  std::optional<lang::FakeClock> clock_;
  std::shared_ptr<locker::testing::MemoryStore> store_;
  std::shared_ptr<PipeModule> module_;
  std::filesystem::path dir_;
};

TEST_F(PipeModuleTest, SingletonHeldElsewhereFinishesWithoutRunningUntilTheLockExpires) {
  PipelineConfigV2 cfg = Definition("single");
  cfg.Singleton = true;
  cfg.MaxRunningInMs = 10000;
  // Another node takes the lock first; the module under test is node-a.
  ASSERT_TRUE(*locker::Hold(kSingletonBucket, "single", "node-b", lang::Duration::Milliseconds(10000), true));

  auto log = framework::core::util::testing::LogCapture::Install();
  // The message looked for is logged at debug level, so the level has to be lowered before the
  // task starts.
  lang::log::SetLevel(lang::log::Level::Debug);
  ASSERT_EQ(module_->createPipelineTask(false, cfg), nullptr);
  // The refused run counts as finished and, without KeepRunning, the task pauses. Zero runs and an
  // unchanged holder then show that the chain was not entered.
  ASSERT_TRUE(WaitStopped("single"));
  EXPECT_EQ(Runs(), 0u);
  EXPECT_EQ(LockHolder("single"), "node-b");
  EXPECT_TRUE(log->HasPrefix(lang::log::Level::Debug, "pipeline [single] is already running somewhere"));
  lang::log::SetLevel(lang::log::Level::Info);

  // Expired: taken over.
  clock_->Advance(lang::Duration::Milliseconds(10001));
  // The clock has moved 10001 ms against a hold of 10000 ms, so the lock has just lapsed and this
  // start can take it.
  ASSERT_TRUE(module_->startTask("single"));
  ASSERT_TRUE(WaitUntil([] { return Runs() == 1; }));
  EXPECT_EQ(LockHolder("single"), "node-a");
}

// Checks that a run lasting several hold times keeps the lock through renewal, and that renewal
// ends with the run.
TEST_F(PipeModuleTest, LongSingletonRunKeepsItsLock) {
  constexpr int64_t kHoldMs = 60000;  // the lock keeps whole seconds
  PipelineConfigV2 cfg = Definition("long");
  cfg.Singleton = true;
  cfg.MaxRunningInMs = kHoldMs;
  std::vector<std::string> seen;
  {
    std::lock_guard lock(runsMu);
    runHook = [&] {
      // Three hold times in steps of a sixth; after each, the renewal has
      // caught up with the clock.
      for (int step = 0; step < 18; ++step) {
        // Each step is 60000 / 6 = 10000 ms, so 18 steps make 180000 ms, three full hold times
        // inside one run.
        clock_->Advance(lang::Duration::Milliseconds(kHoldMs / 6));
        // Waits for the lock's age to fall below a third of the hold, 20000 ms, which needs a
        // renewal since the clock moves 10000 ms per step. If none comes, the wait gives up and
        // the entry recorded below can show the lock as stale.
        WaitUntil([&] { return lang::Now() - LockTime("long") < std::chrono::milliseconds(kHoldMs / 3); });
        const bool fresh = lang::Now() - LockTime("long") < std::chrono::milliseconds(kHoldMs);
        seen.push_back(LockHolder("long") + (fresh ? "" : " (stale)"));
      }
    };
  }
  ASSERT_EQ(module_->createPipelineTask(false, cfg), nullptr);
  ASSERT_TRUE(WaitStopped("long"));
  // The vector is filled on the task thread, so it is read only after the run has ended and the
  // task is paused.
  ASSERT_EQ(seen.size(), 18u);
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], "node-a") << "step " << i;
  // After the run nothing renews it: it lapses one hold time later.
  clock_->Advance(lang::Duration::Milliseconds(kHoldMs * 2));
  // A real pause that gives a leftover renewal the chance to run; the age must still be at least
  // 60000 ms after the clock jumped by 120000 ms.
  std::this_thread::sleep_for(250ms);
  EXPECT_GE(lang::Now() - LockTime("long"), std::chrono::milliseconds(kHoldMs));
}

TEST_F(PipeModuleTest, RetryDelayDefaultsToOneSecond) {
  struct Row {
    int retry;
    int64_t wantMs;
  } rows[] = {{0, 1000}, {-5, 1000}, {250, 250}};
  for (const Row& row : rows) {
    {
      std::lock_guard lock(runsMu);
      runTimes.clear();
    }
    // Each row needs its own id, such as "again0" or "again250", because an id already created is
    // skipped.
    PipelineConfigV2 cfg = Definition("again" + std::to_string(row.retry));
    cfg.KeepRunning = true;
    cfg.RetryDelayInMs = row.retry;
    ASSERT_EQ(module_->createPipelineTask(false, cfg), nullptr);
    // Three runs give the two gaps measured below.
    ASSERT_TRUE(WaitUntil([] { return Runs() >= 3; })) << row.retry;
    // Ends this row's loop, so it can't add times to the next row's list.
    module_->stopAndWaitForRelease({cfg.ID}, lang::Duration::Seconds(30));
    std::lock_guard lock(runsMu);
    // The gaps are exact because run times come from the fake clock and only the retry sleep lies
    // between two runs.
    EXPECT_EQ(runTimes[1] - runTimes[0], std::chrono::milliseconds(row.wantMs)) << row.retry;
    EXPECT_EQ(runTimes[2] - runTimes[1], std::chrono::milliseconds(row.wantMs)) << row.retry;
  }
}

// Rewrites the file step by step and calls the reload callback directly. A restart is recognised
// by a new context, since the context object stays the same as long as its loop is kept.
TEST_F(PipeModuleTest, ReloadRestartsOnlyWhatChanged) {
  const std::string base = R"(pipeline:
  - name: p
    auto_start: true
    singleton: %s
    labels: {team: %s}
    processor:
      - %s: {message: x}
)";
  // Fills the three slots of the template: the singleton flag, the team label and the processor
  // name.
  auto yaml = [&](const char* singleton, const char* team, const char* processor) {
    return lang::Sprintf(base, singleton, team, processor);
  };
  WriteConfig(yaml("false", "a", "module_test_run"));
  ASSERT_EQ(module_->Start(), nullptr);
  ASSERT_TRUE(WaitStopped("p"));
  auto first = module_->contextOf("p");

  struct Row {
    const char* name;
    std::string yaml;
    bool restarted;
  } rows[] = {
      {"nothing changed", yaml("false", "a", "module_test_run"), false},
      {"singleton only", yaml("true", "a", "module_test_run"), false},
      {"labels only", yaml("false", "b", "module_test_run"), false},
      {"processors", yaml("false", "b", "echo"), true},
  };
  for (const Row& row : rows) {
    // Holding the old context keeps its address from being reused, so a different pointer really
    // means a new context.
    auto before = module_->contextOf("p");
    WriteConfig(row.yaml);
    module_->onConfigChange(dir_ / "ruvo.yml", config::Write);
    if (row.restarted) {
      // The reload returns before the new task has registered its context, so the test has to wait
      // for it.
      ASSERT_TRUE(WaitUntil([&] {
        auto now = module_->contextOf("p");
        return now && now != before;
      })) << row.name;
      EXPECT_TRUE(before->IsLoopReleased()) << row.name;
    } else {
      EXPECT_EQ(module_->contextOf("p"), before) << row.name;
      // Also compares with the context from Start, which shows that no restart happened in any
      // earlier row.
      EXPECT_EQ(before, first) << row.name;
    }
  }
  // A definition removed from the files takes its pipeline away.
  WriteConfig("pipeline: []\n");
  module_->onConfigChange(dir_ / "ruvo.yml", config::Write);
  // No waiting is needed: the reload deletes the entries before it returns and creates nothing in
  // their place.
  EXPECT_EQ(module_->contextOf("p"), nullptr);
  EXPECT_TRUE(module_->configIDs().empty());
}

// A pipeline created as transient does not appear in the files, yet a reload must not treat it as
// removed.
TEST_F(PipeModuleTest, ReloadLeavesApiPipelinesAlone) {
  WriteConfig("pipeline: []\n");
  ASSERT_EQ(module_->Start(), nullptr);
  ASSERT_EQ(module_->createPipelineTask(true, Definition("api")), nullptr);
  ASSERT_TRUE(WaitStopped("api"));
  auto ctx = module_->contextOf("api");
  module_->onConfigChange(dir_ / "ruvo.yml", config::Write);
  EXPECT_EQ(module_->contextOf("api"), ctx);
}

TEST_F(PipeModuleTest, LoopEndedByAPanicRefusesStartAndStop) {
  // A malformed lock entry makes taking the singleton lock panic outside
  // the chain, which ends the loop.
  ASSERT_EQ(store_->AddValue(locker::kLockerBucket, locker::GetKey(kSingletonBucket, "broken"), "not a lock"), nullptr);
  // Only a singleton takes the lock, so the flag is what leads the run to the malformed entry.
  PipelineConfigV2 cfg = Definition("broken");
  cfg.Singleton = true;
  ASSERT_EQ(module_->createPipelineTask(false, cfg), nullptr);
  ASSERT_TRUE(WaitUntil([&] {
    auto ctx = module_->contextOf("broken");
    return ctx && ctx->IsLoopReleased();
  }));
  // The lock is taken before the chain is entered, so the processor has not run.
  EXPECT_EQ(Runs(), 0u);
  // The context still exists, but its loop is marked as ended, so both calls must report false and
  // not promise a run that nothing would carry out.
  EXPECT_FALSE(module_->startTask("broken"));
  EXPECT_FALSE(module_->stopTask("broken"));
  // Still listed until a reload or delete removes it.
  EXPECT_TRUE(module_->taskStatus("broken", false, false).has_value());
  // Deleting works on an ended loop as well and removes its context, which is what the status
  // depends on.
  module_->deleteTask("broken");
  EXPECT_FALSE(module_->taskStatus("broken", false, false).has_value());
}

TEST_F(PipeModuleTest, StartStopAndClose) {
  PipelineConfigV2 cfg = Definition("manual");
  // The task still gets a context and a loop, but goes straight to STOPPED and waits there.
  cfg.AutoStart = false;
  ASSERT_EQ(module_->createPipelineTask(false, cfg), nullptr);
  ASSERT_TRUE(WaitStopped("manual"));
  EXPECT_EQ(Runs(), 0u);
  // Stopping a paused task changes nothing.
  EXPECT_TRUE(module_->stopTask("manual"));
  // The stop wakes nothing, or the loop settles again; either way it must end up paused with no
  // run counted.
  ASSERT_TRUE(WaitStopped("manual"));
  EXPECT_EQ(Runs(), 0u);
  // The earlier stop raised the exit flag, so this also checks that a start clears it.
  EXPECT_TRUE(module_->startTask("manual"));
  ASSERT_TRUE(WaitUntil([] { return Runs() == 1; }));
  ASSERT_TRUE(WaitStopped("manual"));
  EXPECT_EQ(Runs(), 1u);
  // An id already created is skipped; a disabled definition creates nothing.
  EXPECT_EQ(module_->createPipelineTask(false, cfg), nullptr);
  PipelineConfigV2 off = Definition("off");
  // An explicit false overrides the preference, which is true by default.
  off.Enabled = false;
  EXPECT_EQ(module_->createPipelineTask(false, off), nullptr);
  EXPECT_FALSE(module_->hasContext("off"));
  EXPECT_FALSE(module_->startTask("nope"));

  EXPECT_EQ(module_->Stop(), nullptr);
  // Stop ends the loops but keeps the contexts in the map, so the state can still be looked up and
  // a start is refused.
  EXPECT_TRUE(module_->contextOf("manual")->IsLoopReleased());
  EXPECT_FALSE(module_->startTask("manual"));
  // After Stop a creation reports an error, unlike the skipped and disabled cases above, which
  // count as success.
  lang::error err = module_->createPipelineTask(false, Definition("late"));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.Error(), "module closed");
}

// Uses no fixture and no module, so it registers the processors it needs when they are missing.
TEST(PipelineProcessorsCheck, AChainThatCannotBeBuiltIsRefusedWithItsError) {
  // The module registers both when a test started it already.
  if (core_pipeline::GlobalNamespace().FindProcessor("dag") == nullptr) core_pipeline::RegisterDAGProcessor();
  if (core_pipeline::GlobalNamespace().FindProcessor("echo") == nullptr) {
    core_pipeline::RegisterProcessorPlugin("echo", NewEchoProcessor);
  }
  // Builds a "dag" whose parallel part is valid, so the error must come from the join entry passed
  // in.
  auto dag = [](lang::Value join) {
    PipelineConfigV2 cfg;
    cfg.Name = "p";
    lang::Map settings{{"parallel", lang::Value(lang::List{lang::Value(lang::Map{{"echo", lang::Value(lang::Map{})}})})},
                       {"join", lang::Value(lang::List{std::move(join)})}};
    cfg.Processors.push_back(lang::Map{{"dag", lang::Value(std::move(settings))}});
    return cfg;
  };
  struct Case {
    const char* name;
    lang::Value join;
  } cases[] = {
      {"no settings", lang::Value(lang::Map{{"nosuch", lang::Value(lang::Map{})}})},
      {"some settings", lang::Value(lang::Map{{"nosuch", lang::Value(lang::Map{{"a", lang::Value(1)}})}})},
  };
  for (Case& c : cases) {
    lang::error err;
    EXPECT_NO_THROW(err = CheckPipelineProcessors(dag(c.join))) << c.name;
    ASSERT_NE(err, nullptr) << c.name;
    // A match at position 0 means the text begins with this prefix. The list of valid names after
    // it is left unchecked, since it depends on what the process has registered.
    EXPECT_EQ(err.Error().rfind("the processor nosuch does not exist. valid processors: ", 0), 0u)
        << c.name << ": " << err.Error();
  }
  EXPECT_EQ(CheckPipelineProcessors(PipelineConfigV2{}), nullptr) << "nothing to build";
}

// The fixture's Setup registers the routes, so no task or server is needed to look them up.
TEST_F(PipeModuleTest, RoutesAndTheirPermissionKeys) {
  namespace api_internal = framework::core::api::internal;
  struct Row {
    const char* method;
    const char* path;
  } apiRows[] = {
      {"GET", "/pipeline/tasks/"},           {"POST", "/pipeline/tasks/_search"},    {"POST", "/pipeline/tasks/"},
      {"GET", "/pipeline/task/:id"},         {"DELETE", "/pipeline/task/:id"},      {"POST", "/pipeline/task/:id/_start"},
      {"POST", "/pipeline/task/:id/_stop"},
  };
  // For this table only the presence of each method and path is checked.
  api_internal::WithAPITables([&](api_internal::APITables& t) {
    for (const Row& row : apiRows) {
      EXPECT_TRUE(t.routes[row.method].contains(row.path)) << row.method << " " << row.path;
    }
  });
  struct WebRow {
    const char* method;
    const char* path;
    const char* key;
  } webRows[] = {
      {"POST", "/pipelines/_search", "generic#pipeline/search"},
      {"POST", "/pipelines/", "generic#pipeline/create"},
      {"GET", "/pipelines/:id", "generic#pipeline/read"},
      {"PUT", "/pipelines/:id", "generic#pipeline/update"},
      {"DELETE", "/pipelines/:id", "generic#pipeline/delete"},
      {"GET", "/pipelines/_running", "generic#pipeline/admin"},
      {"POST", "/pipelines/:id/_start", "generic#pipeline/admin"},
      {"POST", "/pipelines/:id/_stop", "generic#pipeline/admin"},
  };
  api_internal::WithWebTables([&](api_internal::WebTables& t) {
    // Here the permission list must hold exactly the one key given, so an extra or missing key
    // fails as well.
    for (const WebRow& row : webRows) {
      auto& byPath = t.routes[api::Method(row.method)];
      auto it = byPath.find(row.path);
      ASSERT_NE(it, byPath.end()) << row.method << " " << row.path;
      EXPECT_EQ(it->second.Options->RequirePermission, std::vector<std::string>{row.key}) << row.path;
    }
  });
}

}  // namespace
}  // namespace framework::modules::pipeline
