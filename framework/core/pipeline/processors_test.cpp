/*
 * Runs small chains of scripted processors and checks what the chain returns, what it leaves in
 * the context and which processors ran. A Step plays out the Act it was given, such as failing,
 * panicking or canceling, and counts its runs, while a Fixed condition steers the conditional
 * processors without evaluating anything. Most cases compare the context's flow log, which shows
 * the path taken through the chain and any branches in it. The chain shares its processors with
 * the test through pointers, so the counters can be read after the run.
 */
#include "framework/core/pipeline/processors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "framework/core/lang/panic.h"
#include "framework/core/pipeline/context.h"
#include "framework/core/pipeline/when.h"

namespace framework::core::pipeline {
namespace {

// What a test processor does when it runs.
enum class Act { kOk, kFail, kPanicError, kPanicText, kThrowStd, kThrowOther, kPanicValue, kCancel, kFinish };

// Implements Closer and Releaser as well as Processor, so one class serves the run, close and
// release tests. `closeErr` is the result of both Close and Release and is null unless a test sets
// it.
class Step final : public Processor, public Closer, public Releaser {
 public:
  Step(std::string name, Act act) : name_(std::move(name)), act_(act) {}
  std::string Name() const override { return name_; }
  lang::error Process(Context* ctx) override {
    ++runs;
    switch (act_) {
      case Act::kOk: return nullptr;
      case Act::kFail: return lang::NewError(name_ + " failed");
      case Act::kPanicError: throw lang::Panic(lang::NewError("bad state"));
      case Act::kPanicText: throw lang::Panic("boom");
      case Act::kThrowStd: throw std::runtime_error("out of range");
      // An int is neither a lang::Panic nor a std::exception, so only a catch-all handler can stop
      // it.
      case Act::kThrowOther: throw 42;
      case Act::kPanicValue: throw lang::Panic::WithValue(lang::Value(7));
      case Act::kCancel: ctx->CancelTask(); return nullptr;
      case Act::kFinish: ctx->Finished(); return nullptr;
    }
    return nullptr;
  }
  lang::error Close() override { return closeErr; }
  lang::error Release() override {
    // Counted before the error is returned, so a release that fails still shows up in `releases`.
    ++releases;
    return closeErr;
  }

  int runs = 0;
  int releases = 0;
  lang::error closeErr;

 private:
  std::string name_;
  Act act_;
};

// A condition with a fixed answer.
class Fixed final : public conditions::Condition {
 public:
  explicit Fixed(bool answer) : answer_(answer) {}
  bool Check(conditions::ValuesMap&) const override { return answer_; }
  std::string String() const override { return answer_ ? "always" : "never"; }

 private:
  bool answer_;
};

// Returns the concrete type, not ProcessorPtr, so a test can keep the pointer and read the
// counters or set `closeErr`.
std::shared_ptr<Step> S(std::string name, Act act = Act::kOk) { return std::make_shared<Step>(std::move(name), act); }

Processors Chain(std::vector<ProcessorPtr> ps) {
  Processors chain;
  chain.AddProcessors(ps);
  return chain;
}

// Started() is needed: on a context that was only acquired, a chain runs nothing and logs
// "skipped".
std::shared_ptr<Context> Running() {
  auto ctx = AcquireContext(PipelineConfigV2{});
  ctx->Started();
  return ctx;
}

using Flow = std::vector<std::string>;

// Each row builds one Step per entry of `acts`, named by its position. In the row where the second
// of three fails, p0 and p1 are both in the flow, because a failing processor is logged too, while
// p2 has neither a flow entry nor a run.
TEST(ProcessorsTest, RunRules) {
  struct Row {
    const char* name;
    std::vector<Act> acts;  // processors "p0", "p1", ...
    Flow flow;
    std::string error;      // returned error text
    // Indexed by processor position, so it needs one count for each entry of `acts`.
    std::vector<int> runs;
  };
  const Row rows[] = {
      {"all run", {Act::kOk, Act::kOk}, {"p0", "p1"}, "", {1, 1}},
      {"second of three fails", {Act::kOk, Act::kFail, Act::kOk}, {"p0", "p1"}, "p1 failed", {1, 1, 0}},
      {"cancel stops before the next", {Act::kCancel, Act::kOk}, {"p0", "canceled"}, "", {1, 0}},
      {"finished stops before the next", {Act::kFinish, Act::kOk}, {"p0", "skipped"}, "", {1, 0}},
  };
  for (const Row& row : rows) {
    std::vector<std::shared_ptr<Step>> steps;
    std::vector<ProcessorPtr> ps;
    for (size_t i = 0; i < row.acts.size(); ++i) {
      steps.push_back(S("p" + std::to_string(i), row.acts[i]));
      ps.push_back(steps.back());
    }
    auto ctx = Running();
    lang::error err = Chain(ps).Process(ctx.get());
    // A null error is turned into the empty text, which lets `error` stand for both outcomes.
    EXPECT_EQ(err ? err.Error() : "", row.error) << row.name;
    EXPECT_EQ(ctx->GetFlowProcess(), row.flow) << row.name;
    for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i]->runs, row.runs[i]) << row.name << " p" << i;
    EXPECT_FALSE(ctx->HasError()) << row.name;  // errors are returned, not recorded
    EXPECT_NE(ctx->GetRunningState(), "FAILED") << row.name;
  }
}

// The context is acquired but not started, so the chain stops before its first processor. That is
// no error: the result is null and "skipped" is the only trace.
TEST(ProcessorsTest, FinishedContextRunsNothing) {
  auto ctx = AcquireContext(PipelineConfigV2{});
  auto step = S("p");
  EXPECT_EQ(Chain({step, S("q")}).Process(ctx.get()), nullptr);
  EXPECT_EQ(step->runs, 0);
  EXPECT_EQ(ctx->GetFlowProcess(), Flow{"skipped"});
}

// The first part of the expected text is the chain's String(), which names all three processors,
// even "c", which is not reached. The second part is the panic's text, which is empty for the
// value 7 and the thrown 42, so those rows end in a comma and a space.
TEST(ProcessorsTest, PanicsFailTheContext) {
  struct Row {
    const char* name;
    Act act;
    std::string exit;
  };
  const Row rows[] = {
      {"error", Act::kPanicError, "internal error on pipeline:a, b, c, bad state"},
      {"text", Act::kPanicText, "internal error on pipeline:a, b, c, boom"},
      {"std::exception", Act::kThrowStd, "internal error on pipeline:a, b, c, out of range"},
      {"other value", Act::kPanicValue, "internal error on pipeline:a, b, c, "},
      {"not an exception", Act::kThrowOther, "internal error on pipeline:a, b, c, "},
  };
  for (const Row& row : rows) {
    auto ctx = Running();
    auto last = S("c");
    EXPECT_EQ(Chain({S("a"), S("b", row.act), last}).Process(ctx.get()), nullptr) << row.name;
    EXPECT_EQ(ctx->GetRunningState(), "FAILED") << row.name;
    // An ASSERT, because the next line calls Error() on this value.
    ASSERT_NE(ctx->ExitError(), nullptr) << row.name;
    EXPECT_EQ(ctx->ExitError().Error(), row.exit) << row.name;
    EXPECT_EQ(last->runs, 0) << row.name;
  }
}

// Covers the two ways to let a panic through, a flag on the chain and the debug mode of the
// process. In both the panic leaves Process before the context is failed, so the state stays
// STARTED.
TEST(ProcessorsTest, UncaughtPanics) {
  {
    auto ctx = Running();
    Processors chain = Chain({S("a", Act::kPanicText)});
    chain.SkipCatchError = true;
    EXPECT_THROW(chain.Process(ctx.get()), lang::Panic);
    EXPECT_EQ(ctx->GetRunningState(), "STARTED");
  }
  {
    // Debug mode holds for the whole process, so it is switched off again below before other tests
    // run. EXPECT_THROW does not leave the test when it fails, so that line is still reached.
    lang::SetDebugMode(true);
    auto ctx = Running();
    EXPECT_THROW(Chain({S("a", Act::kPanicText)}).Process(ctx.get()), lang::Panic);
    lang::SetDebugMode(false);
    EXPECT_EQ(ctx->GetRunningState(), "STARTED");
  }
}

// The outer chain holds only the wrapper and "next", so the entry between them comes from the
// wrapper: "p" when the condition holds, "p-skipped" when it does not. The inner processor's
// failure ends in the wrapper, which is why "next" still runs and Process returns null.
TEST(ProcessorsTest, WhenWrapper) {
  struct Row {
    const char* name;
    bool holds;
    Act act;
    bool finished;  // the context is FINISHED before the wrapper runs
    Flow flow;
    int runs;
  };
  const Row rows[] = {
      {"true runs", true, Act::kOk, false, {"when", "p", "next"}, 1},
      {"false skips", false, Act::kOk, false, {"when", "p-skipped", "next"}, 0},
      {"failure does not stop the chain", true, Act::kFail, false, {"when", "p", "next"}, 1},
  };
  for (const Row& row : rows) {
    auto inner = S("p", row.act);
    auto when = std::make_shared<WhenProcessor>(std::make_shared<Fixed>(row.holds), inner);
    auto ctx = Running();
    EXPECT_EQ(Chain({when, S("next")}).Process(ctx.get()), nullptr) << row.name;
    EXPECT_EQ(ctx->GetFlowProcess(), row.flow) << row.name;
    EXPECT_EQ(inner->runs, row.runs) << row.name;
  }
  auto inner = S("p");
  WhenProcessor when(std::make_shared<Fixed>(true), inner);
  auto finished = AcquireContext(PipelineConfigV2{});
  // Called directly, since a chain would stop at the unstarted context itself and never reach the
  // wrapper. The condition is true, so the context's state alone keeps "p" from running.
  EXPECT_EQ(when.Process(finished.get()), nullptr);
  EXPECT_EQ(finished->GetFlowProcess(), Flow{"when-skipped"});
  EXPECT_EQ(inner->runs, 0);
  EXPECT_EQ(when.String(), "p, condition=always");
}

// Both branches hold a failing Step, so every row that enters a branch also shows that the failure
// stays inside it.
TEST(ProcessorsTest, IfThenElse) {
  struct Row {
    const char* name;
    bool holds;
    bool withElse;
    Flow flow;
  };
  const Row rows[] = {
      {"then", true, true, {"if", "then", "t"}},
      {"else", false, true, {"if", "else", "e"}},
      {"false without else appends nothing", false, false, {"if", "after"}},
  };
  for (const Row& row : rows) {
    // Left without a value, it makes a processor with no else branch, and a false condition then
    // adds nothing to the flow after "if".
    std::optional<Processors> els;
    if (row.withElse) els = Chain({S("e", Act::kFail)});
    auto p = std::make_shared<IfThenElseProcessor>(std::make_shared<Fixed>(row.holds), Chain({S("t", Act::kFail)}),
                                                   els);
    auto ctx = Running();
    // The branch's error is not passed on.
    EXPECT_EQ(Chain({p, S("after")}).Process(ctx.get()), nullptr) << row.name;
    Flow want = row.flow;
    // The branch rows list only the part up to the branch, so {"if", "then", "t"} becomes {"if",
    // "then", "t", "after"}. The row without else already ends in "after" and is left alone.
    if (want.back() != "after") want.push_back("after");
    EXPECT_EQ(ctx->GetFlowProcess(), want) << row.name;
  }
  IfThenElseProcessor both(std::make_shared<Fixed>(true), Chain({S("t")}), Chain({S("e")}));
  // A branch is shown by the name of its chain, "filters", not by the processors in it.
  EXPECT_EQ(both.String(), "if always then filters else filters");
  IfThenElseProcessor thenOnly(std::make_shared<Fixed>(false), Chain({S("t")}), std::nullopt);
  EXPECT_EQ(thenOnly.String(), "if never then filters");
}

TEST(ProcessorsTest, CloseReleaseAndNames) {
  auto a = S("a");
  auto b = S("b");
  b->closeErr = lang::NewError("b stuck");
  Processors chain = Chain({a, b});
  EXPECT_EQ(chain.String(), "a, b");
  EXPECT_EQ(chain.Name(), "filters");
  lang::error err = chain.Close();
  ASSERT_NE(err, nullptr);
  // Looks for the part only, because the failures of several processors are combined into one
  // text.
  EXPECT_NE(err.Error().find("b stuck"), std::string::npos) << err.Error();
  chain.Release();
  EXPECT_EQ(a->releases, 1);
  EXPECT_EQ(b->releases, 1);
  // With the failure cleared the same chain closes without error, so an earlier failed Close
  // leaves nothing behind in it.
  b->closeErr = nullptr;
  EXPECT_EQ(chain.Close(), nullptr);
  EXPECT_TRUE(NewPipelineList().All().empty());
  EXPECT_THROW(chain.AddProcessor(nullptr), lang::Panic);
}

}  // namespace
}  // namespace framework::core::pipeline
