/*
 * Checks the order in which a graph runs its processors, how it treats failing branches, and which
 * definitions its constructor refuses. Most graphs are built from YAML out of a configurable step
 * that sleeps, may fail or panic, and writes its key to one log shared by the whole process. The
 * tests compare that log with the expected order, so the fixture empties it before each of them.
 * Where parallel branches must finish in a known order, the gap between their sleep times provides
 * it.
 */
#include "framework/core/pipeline/dag.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "framework/core/lang/panic.h"
#include "framework/core/pipeline/context.h"
#include "framework/core/pipeline/processors.h"

namespace pipeline = framework::core::pipeline;
namespace lang = framework::core::lang;
namespace config = framework::core::config;
using namespace std::chrono_literals;

namespace dag_test {
struct DagStepConfig {
  // Serves both as the name set on the context and as the entry written to the log.
  std::string Key;
  int64_t Ms = 0;
  std::string Fault;  // "", "fail" or "panic"
};
DESCRIBE_RECORD(DagStepConfig, NO_BASES, (Key, R"(config:"key")"), (Ms, R"(config:"ms")"),
                (Fault, R"(config:"fault")"));
}  // namespace dag_test
using dag_test::DagStepConfig;

namespace {

// What the test processors did, in order.
struct DagLog {
  // Needed because parallel branches add their steps from different threads.
  std::mutex mu;
  std::vector<std::string> steps;
  void Add(const std::string& s) {
    std::lock_guard lock(mu);
    steps.push_back(s);
  }
  // Returns a copy, so a test can examine it while a slow branch is still adding to the log.
  std::vector<std::string> Steps() {
    std::lock_guard lock(mu);
    return steps;
  }
  void Clear() {
    std::lock_guard lock(mu);
    steps.clear();
  }
};
// Steps are created by the plugin constructor from settings alone, so they reach the log through
// this function instead of being handed one.
DagLog& TheDagLog() {
  static DagLog log;
  return log;
}


class DagStep final : public pipeline::Processor {
 public:
  explicit DagStep(DagStepConfig c) : c_(std::move(c)) {}
  std::string Name() const override { return "dag_test_step"; }
  // The sleep comes first, so log order is finishing order. A panicking step logs its key with "!"
  // and leaves the context untouched, while a failing one sets its key and logs normally before
  // returning the error.
  lang::error Process(pipeline::Context* ctx) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(c_.Ms));
    if (c_.Fault == "panic") {
      TheDagLog().Add(c_.Key + "!");
      throw lang::Panic("step panicked");
    }
    ctx->Set(c_.Key, lang::Value(true));
    TheDagLog().Add(c_.Key);
    if (c_.Fault == "fail") return lang::NewError("step failed");
    return nullptr;
  }

 private:
  DagStepConfig c_;
};


void RegisterDagTestProcessors() {
  static std::once_flag once;
  std::call_once(once, [] {
    pipeline::RegisterDAGProcessor();
    pipeline::RegisterProcessorPlugin("dag_test_step", [](const config::Config& cfg) -> lang::Result<pipeline::ProcessorPtr> {
      DagStepConfig c;
      if (lang::error err = cfg.Unpack(&c)) return lang::Fail(err);
      return std::make_shared<DagStep>(std::move(c));
    });
  });
}

// Calls the constructor directly on the root of the tree, so the top-level YAML keys are the
// settings of the dag itself.
lang::Result<pipeline::ProcessorPtr> BuildDag(const std::string& yaml) {
  RegisterDagTestProcessors();
  auto tree = config::NewConfigWithYAML(yaml, "dag.yml");
  if (!tree) return lang::Fail(tree.error());
  return pipeline::NewDAGProcessor(*tree);
}

// The context is owned by a shared pointer, without which a first_win job would wait for all its
// branches.
std::shared_ptr<pipeline::Context> NewRunContext() {
  auto ctx = pipeline::AcquireContext(pipeline::PipelineConfigV2{});
  ctx->Started();
  return ctx;
}

class DagTest : public ::testing::Test {
 protected:
  void SetUp() override { TheDagLog().Clear(); }
};

}  // namespace

TEST_F(DagTest, ParallelThenJoinThenEnd) {
  auto dag = BuildDag(R"(
parallel:
  - dag_test_step: {key: slow, ms: 150}
  - dag_test_step: {key: fast, ms: 10}
join:
  - dag_test_step: {key: j1}
  - dag_test_step: {key: j2}
end:
  - dag_test_step: {key: e1}
first: [{dag_test_step: {key: never}}]
enabled: true
)");
  ASSERT_TRUE(dag) << dag.error().Error();
  auto ctx = NewRunContext();
  EXPECT_EQ((*dag)->Process(ctx.get()), nullptr);
  // The sleeps of 10 and 150 ms put fast before slow although slow is listed first, and j1 waits
  // for both. The entry under first must not show up.
  EXPECT_EQ(TheDagLog().Steps(), (std::vector<std::string>{"fast", "slow", "j1", "j2", "e1"}));
  EXPECT_EQ(ctx->GetRunningState(), "STARTED");
}

TEST_F(DagTest, FirstWinReturnsAfterTheFasterBranch) {
  auto dag = BuildDag(R"(
mode: first_win
parallel:
  - dag_test_step: {key: slow, ms: 400}
  - dag_test_step: {key: fast}
end:
  - dag_test_step: {key: after}
)");
  ASSERT_TRUE(dag) << dag.error().Error();
  std::weak_ptr<pipeline::Context> weak;
  {
    // Scoped so that the test's own reference ends while slow is still in its 400 ms sleep,
    // leaving the branch's thread to keep the context alive.
    auto ctx = NewRunContext();
    weak = ctx;
    EXPECT_EQ((*dag)->Process(ctx.get()), nullptr);
    auto steps = TheDagLog().Steps();
    EXPECT_EQ(steps, (std::vector<std::string>{"fast", "after"}));
  }
  // The slower branch still runs to its end on a context it keeps alive.
  EXPECT_FALSE(weak.expired());
  // Joins the slow branch's thread, so its log entry is present and its hold on the context is
  // gone in the checks below.
  EXPECT_EQ(dynamic_cast<pipeline::Releaser*>(dag->get())->Release(), nullptr);
  EXPECT_EQ(TheDagLog().Steps(), (std::vector<std::string>{"fast", "after", "slow"}));
  EXPECT_TRUE(weak.expired());
}

TEST_F(DagTest, FailingAndPanickingBranchesDoNotStopTheOthers) {
  auto dag = BuildDag(R"(
parallel:
  - dag_test_step: {key: a, fault: fail}
  - dag_test_step: {key: b, fault: panic}
  - dag_test_step: {key: c, ms: 20}
join:
  - dag_test_step: {key: j, fault: fail}
  - dag_test_step: {key: k}
)");
  ASSERT_TRUE(dag) << dag.error().Error();
  auto ctx = NewRunContext();
  EXPECT_EQ((*dag)->Process(ctx.get()), nullptr);
  auto steps = TheDagLog().Steps();
  // The five entries are a, b!, c, j and k. The first three come from parallel branches whose
  // order is not fixed, so only positions 3 and 4 are compared.
  ASSERT_EQ(steps.size(), 5u);
  EXPECT_EQ(steps[3], "j");
  EXPECT_EQ(steps[4], "k");
  EXPECT_EQ(ctx->GetValue("c").value_or(lang::Value()), lang::Value(true));
}

TEST_F(DagTest, ConstructionFailures) {
  auto empty = BuildDag("parallel: []\njoin: [{dag_test_step: {key: a}}]\n");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Error(), "parallel is not set");
  // A bad entry anywhere is the constructor's error, never a panic, so the
  // chain around it is refused and the process keeps running.
  struct Case {
    std::string yaml;
    std::string prefix;
  };
  const std::vector<Case> bad = {
      {"parallel: [{dag_test_step: {key: a}}]\njoin: [{nope: {}}]\n", "the processor nope does not exist. valid processors: "},
      {"parallel: [{dag_test_step: {key: a}}]\njoin: [{nope: {a: 1}}]\n", "the processor nope does not exist. valid processors: "},
      {"parallel: [{nope: {}}]\n", "the processor nope does not exist. valid processors: "},
      {"parallel: [{dag_test_step: {key: a}}]\nend: [{nope: {}}]\n", "the processor nope does not exist. valid processors: "},
      {"parallel: [{dag_test_step: {key: a}, dag: {}}]\n",
       "each processor must have exactly one action, but found 2 actions (dag,dag_test_step)"},
  };
  for (const Case& c : bad) {
    // Starts as a failure with another message, so if BuildDag threw, the prefix check below would
    // fail as well.
    lang::Result<pipeline::ProcessorPtr> dag = lang::Fail(lang::NewError("not built"));
    EXPECT_NO_THROW(dag = BuildDag(c.yaml)) << c.yaml;
    ASSERT_FALSE(dag) << c.yaml;
    // Searching backwards from position 0 can match only at the start, so the list of valid
    // processors after the prefix is not compared.
    EXPECT_EQ(dag.error().Error().rfind(c.prefix, 0), 0u) << c.yaml << dag.error().Error();
  }
  // An entry whose settings are empty still names its processor.
  auto emptySettings = BuildDag("parallel: [{dag_test_step: {key: a}}]\njoin: [{dag_test_step: {}}]\n");
  ASSERT_TRUE(emptySettings) << emptySettings.error().Error();
}

TEST_F(DagTest, BuilderOrdersJobsAndClosingSteps) {
  RegisterDagTestProcessors();
  auto step = [](std::string key) { return std::make_shared<DagStep>(DagStepConfig{std::move(key), 0, ""}); };
  pipeline::Dag dag("");
  dag.Pipeline({step("p1")})
      .Then()
      .Spawns({step("s1")})
      .Join()
      .Pipeline({step("p2")})
      .OnComplete({step("done")})
      .OnFailure(step("failure"));
  dag.Any({step("ignored")});
  // The three jobs are p1, s1 and p2; neither Any nor Parse adds one.
  ASSERT_EQ(dag.Parse("x").Jobs().size(), 3u);
  auto ctx = NewRunContext();
  dag.Run(ctx.get());
  EXPECT_EQ(TheDagLog().Steps(), (std::vector<std::string>{"p1", "s1", "p2", "done", "failure"}));

  TheDagLog().Clear();
  std::promise<void> called;
  dag.RunAsync(ctx.get(), [&] { called.set_value(); });
  // The callback runs after the last job, so the wait covers the whole run. A second run logs five
  // steps again because running does not use up the jobs.
  called.get_future().wait();
  dag.Join();
  EXPECT_EQ(TheDagLog().Steps().size(), 5u);
}
