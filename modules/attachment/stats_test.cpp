/*
 * Checks how status maps are merged and read, and how the wait backs off and ends. Each test
 * registers a fresh in-memory store. Most wait tests use a clock that moves only when waited on,
 * so exact waits can be compared without sleeping; its hook changes a status or cancels the
 * context in the middle of a wait. The last test runs on the real steady clock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "framework/core/kv/kv.h"
#include "framework/core/lang/panic.h"
#include "framework/core/locker/memory_store_test_support.h"
#include "framework/core/util/testing/panic_text.h"
#include "modules/attachment/stats.h"

namespace modules::attachment {
namespace {

namespace kv = framework::core::kv;
using framework::core::util::testing::PanicText;

class StatsTest : public ::testing::Test {
 protected:
  StatsTest() : store_(std::make_shared<framework::core::locker::testing::MemoryStore>()) {
    kv::internal::ResetForTest();
    kv::Register("memory", store_);
  }
  // Clears the global registration so that no later test finds this store.
  ~StatsTest() override { kv::internal::ResetForTest(); }

  static void SetStatus(const std::string& id, lang::Value status) {
    UpdateAttachmentStats(id, lang::Map{{std::string(kInitialParsing), std::move(status)}});
  }

  std::shared_ptr<framework::core::locker::testing::MemoryStore> store_;
};

// A clock that stands still until a wait moves it; it records every wait.
class SteppingClock final : public WaitClock {
 public:
  TimePoint Now() override { return now_; }
  bool WaitFor(const lang::Context& ctx, lang::Duration d) override {
    // Recorded before the hook runs, so the hook gets 1 for the first wait.
    waits.push_back(d.Milliseconds());
    if (onWait) onWait(waits.size());
    now_ += d.ToChrono();
    // Asked after the hook, so a cancel made there already ends this same wait.
    return ctx.Done();
  }
  std::vector<int64_t> waits;
  std::function<void(size_t)> onWait;

 private:
  TimePoint now_{};
};

TEST_F(StatsTest, UpdatesMergeIntoTheStoredMap) {
  auto none = GetAttachmentStats("a");
  // The outer check tells "nothing written" from a store error, which would give no map at all.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  UpdateAttachmentStats("a", lang::Map{{"initial_parsing", lang::Value("pending")}, {"x", lang::Value(1)}});
  UpdateAttachmentStats("a", lang::Map{{"initial_parsing", lang::Value("completed")}});
  auto stats = GetAttachmentStats("a");
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->at("initial_parsing").AsString(), "completed");
  // The second update did not name "x", so it must survive.
  EXPECT_TRUE(stats->contains("x"));

  // Written straight to the store, since UpdateAttachmentStats can only write objects.
  ASSERT_FALSE(kv::AddValue(kAttachmentStatsBucket, "bad", "[1,2]"));
  EXPECT_NE(PanicText([] { (void)GetAttachmentStats("bad"); }), "<no panic>");
  // A stored JSON null is accepted and reads as an empty map, unlike the list above.
  ASSERT_FALSE(kv::AddValue(kAttachmentStatsBucket, "null", "null"));
  auto nullMap = GetAttachmentStats("null");
  ASSERT_TRUE(nullMap);
  EXPECT_TRUE(nullMap->empty());

  // The panic has to come from the write: a store error while reading would only give an empty
  // starting map.
  store_->fail_writes = true;
  EXPECT_EQ(PanicText([] { UpdateAttachmentStats("a", lang::Map{{"y", lang::Value(2)}}); }), "write failed");
}

// Concurrent updates of one attachment each keep the key they set.
TEST_F(StatsTest, ConcurrentUpdatesLoseNoKey) {
  constexpr int kThreads = 8;
  constexpr int kKeysEach = 25;
  {
    // The inner block ends by joining the threads, so the map is read only after the last update.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([t] {
        for (int k = 0; k < kKeysEach; k++) {
          UpdateAttachmentStats("shared", lang::Map{{std::to_string(t) + "-" + std::to_string(k), lang::Value(k)}});
        }
      });
    }
  }
  auto stats = GetAttachmentStats("shared");
  ASSERT_TRUE(stats);
  // Keys run from "0-0" to "7-24", all distinct: 8 * 25 = 200. A lost update would leave fewer.
  EXPECT_EQ(stats->size(), size_t(kThreads * kKeysEach));
}

TEST_F(StatsTest, TerminalStates) {
  struct Case {
    const char* name;
    std::optional<lang::Value> status;
    bool finished;
    bool failed;
  } cases[] = {
      {"none", std::nullopt, false, false},
      {"pending", lang::Value("pending"), false, false},
      {"processing", lang::Value("processing"), false, false},
      {"completed", lang::Value("completed"), true, false},
      {"failed", lang::Value("failed"), true, true},
      {"canceled", lang::Value("canceled"), true, true},
      {"number", lang::Value(3), false, false},
      {"other text", lang::Value("done"), false, false},
  };
  for (const Case& c : cases) {
    // The case name doubles as the identifier, so cases do not share a map; "none" stays
    // unwritten.
    if (c.status) SetStatus(c.name, *c.status);
    const ParsingState got = IsAttachmentInitialParsingTerminal(c.name);
    EXPECT_EQ(got.finished, c.finished) << c.name;
    EXPECT_EQ(got.failed, c.failed) << c.name;
  }
}

TEST_F(StatsTest, WaitBacksOffUntilTheLimit) {
  SetStatus("slow", lang::Value("pending"));
  SteppingClock clock;
  std::vector<size_t> callbacks;  // how many waits had happened at each callback
  WaitResult got = WaitForAttachmentsCompletion(
      lang::Background(), {"slow"}, lang::Duration::Seconds(5),
      [&](const std::vector<std::string>& pending) {
        EXPECT_EQ(pending, std::vector<std::string>{"slow"});
        callbacks.push_back(clock.waits.size());
      },
      clock);
  // The waits add up to exactly 5000 ms. After 3000 ms the next step would be 3200, the cap makes
  // it 2000, and that is also all the time left.
  EXPECT_EQ(clock.waits, (std::vector<int64_t>{200, 400, 800, 1600, 2000}));
  // One callback before each wait and none after the last, because the limit is checked before
  // another pass starts.
  EXPECT_EQ(callbacks, (std::vector<size_t>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(got.Err == lang::DeadlineExceeded()) << (got.Err ? got.Err->Error() : "no error");
  EXPECT_TRUE(got.Failed.empty());
}

TEST_F(StatsTest, WaitEndsWhenEveryAttachmentFinished) {
  SetStatus("ok", lang::Value("pending"));
  SetStatus("bad", lang::Value("processing"));
  SteppingClock clock;
  // A status set during a wait is seen by the pass after it: "ok" leaves after the second wait,
  // "bad" after the third, and no fourth wait follows.
  clock.onWait = [](size_t n) {
    if (n == 2) SetStatus("ok", lang::Value("completed"));
    if (n == 3) SetStatus("bad", lang::Value("canceled"));
  };
  // The zero duration means no limit. The repeated "ok" and the empty identifier add nothing to
  // what is polled.
  WaitResult got = WaitForAttachmentsCompletion(lang::Background(), {"ok", "", "bad", "ok"}, lang::Duration(), nullptr,
                                                clock);
  EXPECT_FALSE(got.Err);
  EXPECT_EQ(got.Failed, std::vector<std::string>{"bad"});
  EXPECT_EQ(clock.waits, (std::vector<int64_t>{200, 400, 800}));

  SteppingClock idle;
  // With no identifiers the call returns before it touches the clock, even though a limit is
  // given.
  got = WaitForAttachmentsCompletion(lang::Background(), {}, lang::Duration::Seconds(1), nullptr, idle);
  EXPECT_FALSE(got.Err);
  EXPECT_TRUE(idle.waits.empty());
}

TEST_F(StatsTest, WaitEndsWithTheCallersContext) {
  SetStatus("stuck", lang::Value("pending"));
  // Already failed, so the first pass reports it and stops polling it; only "stuck" keeps the wait
  // going.
  SetStatus("lost", lang::Value("failed"));
  auto [ctx, cancel] = lang::WithCancel(lang::Background());
  SteppingClock clock;
  clock.onWait = [&cancel](size_t n) {
    if (n == 3) cancel();
  };
  WaitResult got = WaitForAttachmentsCompletion(ctx, {"stuck", "lost"}, lang::Duration(), nullptr, clock);
  EXPECT_TRUE(got.Err == lang::Canceled()) << (got.Err ? got.Err->Error() : "no error");
  // The failure found earlier is returned along with the context's error.
  EXPECT_EQ(got.Failed, std::vector<std::string>{"lost"});
  EXPECT_EQ(clock.waits.size(), 3u);
}

// The steady clock's wait returns as soon as the context ends.
TEST_F(StatsTest, SteadyWaitReturnsOnCancel) {
  SetStatus("stuck", lang::Value("pending"));
  auto [ctx, cancel] = lang::WithCancel(lang::Background());
  // Declared after `cancel`, which it holds by reference, so it is joined before `cancel` is
  // destroyed.
  std::jthread canceller([&cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  // Uses the default clock. If its waits ignored the context, the call would run to the ten-minute
  // limit and return DeadlineExceeded instead.
  WaitResult got = WaitForAttachmentsCompletion(ctx, {"stuck"}, lang::Duration::Minutes(10), nullptr);
  EXPECT_TRUE(got.Err == lang::Canceled()) << (got.Err ? got.Err->Error() : "no error");
}

}  // namespace
}  // namespace modules::attachment
