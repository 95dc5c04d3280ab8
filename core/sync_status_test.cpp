/*
 * Checks the outcome rule by itself, then whole runs against a store held in memory. The fixture
 * tests drive the public functions in the order a sync would and read the result back through
 * SyncStatusOf. They cover late failures, the limits on kept runs and errors, and a store that
 * refuses writes.
 */
#include "core/sync_status.h"

#include <gtest/gtest.h>

#include "framework/core/errors/errors.h"
#include "framework/core/kv/kv.h"
#include "framework/core/locker/memory_store_test_support.h"

namespace core {
namespace {

namespace kv = framework::core::kv;
namespace errors = framework::core::errors;

// The runs going on and the registered store are process-wide, so both are reset before and after
// each test; a run left over would make the next BeginSyncRun("ds") return false.
class SyncStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kv::internal::ResetForTest();
    kv::Register("memory", store_);
    internal::ResetSyncRunsForTest();
  }
  void TearDown() override {
    internal::ResetSyncRunsForTest();
    kv::internal::ResetForTest();
  }
  // GoogleTest builds a new fixture object per test, so each one starts with an empty store. Held
  // here so that a test can also make its writes fail.
  std::shared_ptr<framework::core::locker::testing::MemoryStore> store_ =
      std::make_shared<framework::core::locker::testing::MemoryStore>();
};

// The rows follow the order of the rule: the run's own error wins even with 10 sent and 0 failed,
// no failures means success even with nothing sent, and only then are the counts compared.
TEST(SyncOutcomeTest, FromTheErrorAndTheCounts) {
  struct Case {
    const char* name;
    bool runFailed;
    int64_t sent, failed;
    std::string_view want;
  } cases[] = {
      {"the run failed", true, 10, 0, kSyncFailed},
      {"nothing failed", false, 3, 0, kSyncSucceeded},
      {"nothing at all", false, 0, 0, kSyncSucceeded},
      {"some items failed", false, 5, 2, kSyncPartial},
      {"every sent item failed", false, 2, 2, kSyncFailed},
      {"a folder failed, nothing sent", false, 0, 1, kSyncFailed},
  };
  for (const Case& tc : cases) {
    SyncRun run;
    run.Sent = tc.sent;
    run.Failed = tc.failed;
    EXPECT_EQ(SyncOutcome(run, tc.runFailed), tc.want) << tc.name;
  }
}

TEST_F(SyncStatusTest, ARunFromStartToEndAndAFailureReportedAfterIt) {
  EXPECT_FALSE(SyncStatusOf("ds").Current.has_value());
  ASSERT_TRUE(BeginSyncRun("ds"));
  EXPECT_FALSE(BeginSyncRun("ds")) << "one run at a time";
  EXPECT_TRUE(SyncRunning("ds"));
  // Seen and Sent get different totals, 3 and 2, so a mix-up of the two counters would show.
  CountSyncSeen("ds", 3);
  CountSyncSent("ds");
  CountSyncSent("ds");
  CountSyncSent("other");  // no run: nothing
  SyncStatus going = SyncStatusOf("ds");
  ASSERT_TRUE(going.Current.has_value());
  EXPECT_EQ(going.Current->Status, kSyncRunning);
  EXPECT_EQ(going.Current->Seen, 3);
  EXPECT_EQ(going.Current->Sent, 2);
  EXPECT_TRUE(going.Runs.empty());

  ASSERT_EQ(EndSyncRun("ds", nullptr), nullptr);
  EXPECT_FALSE(SyncRunning("ds"));
  SyncStatus ended = SyncStatusOf("ds");
  EXPECT_FALSE(ended.Current.has_value());
  ASSERT_EQ(ended.Runs.size(), 1u);
  EXPECT_EQ(ended.Runs[0].Status, kSyncSucceeded);
  EXPECT_TRUE(ended.Runs[0].End.has_value());
  EXPECT_EQ(ended.Runs[0].Sent, 2);

  // Documents are processed after the connector's run: a failed extraction
  // lands on the run that sent it.
  CountSyncFailed("ds", "report.xlsx: [text] 422");
  // Sent stays 2 and Failed becomes 1, so the stored outcome moves from succeeded to partial.
  SyncRun late = SyncStatusOf("ds").Runs.at(0);
  EXPECT_EQ(late.Status, kSyncPartial);
  EXPECT_EQ(late.Failed, 1);
  EXPECT_EQ(late.ItemErrors, (std::vector<std::string>{"report.xlsx: [text] 422"}));
  // With neither a run going on nor a stored one, the failure is dropped and no record is made up
  // for it.
  CountSyncFailed("never-synced", "x");
  EXPECT_TRUE(SyncStatusOf("never-synced").Runs.empty());
}

TEST_F(SyncStatusTest, FailedRunsAbandonedStartsAndWhatIsKept) {
  ASSERT_TRUE(BeginSyncRun("ds"));
  // Two more than kKeptItemErrors, to show that the count goes on after the texts stop.
  for (int i = 0; i < 7; ++i) CountSyncFailed("ds", "item " + std::to_string(i));
  ASSERT_EQ(EndSyncRun("ds", errors::New("pagination requires an ORDER BY clause")), nullptr);
  SyncRun failed = SyncStatusOf("ds").Runs.at(0);
  EXPECT_EQ(failed.Status, kSyncFailed);
  EXPECT_EQ(failed.Error, "pagination requires an ORDER BY clause");
  EXPECT_EQ(failed.Failed, 7);
  EXPECT_EQ(failed.ItemErrors.size(), kKeptItemErrors) << "the first errors only";
  EXPECT_EQ(failed.ItemErrors.front(), "item 0");

  ASSERT_TRUE(BeginSyncRun("ds"));
  AbandonSyncRun("ds");
  EXPECT_EQ(SyncStatusOf("ds").Runs.size(), 1u) << "a start that never ran is not a run";
  EXPECT_EQ(EndSyncRun("ds", nullptr), nullptr) << "no run going on: nothing";
  EXPECT_EQ(SyncStatusOf("ds").Runs.size(), 1u);

  // Seen serves as a label from 0 to 7. With five kept, runs 7 down to 3 remain, and the failed
  // run from above is pushed out as well.
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(BeginSyncRun("ds"));
    CountSyncSeen("ds", i);
    ASSERT_EQ(EndSyncRun("ds", nullptr), nullptr);
  }
  std::vector<SyncRun> runs = SyncStatusOf("ds").Runs;
  ASSERT_EQ(runs.size(), kKeptSyncRuns);
  EXPECT_EQ(runs.front().Seen, 7) << "newest first";
  EXPECT_EQ(runs.back().Seen, 3);
}

TEST_F(SyncStatusTest, AFailedWriteIsReturnedAndTheRunStillEnds) {
  ASSERT_TRUE(BeginSyncRun("ds"));
  // Set after the start, which touches only memory, so the first write to fail is the one that
  // ends the run.
  store_->fail_writes = true;
  EXPECT_NE(EndSyncRun("ds", nullptr), nullptr);
  EXPECT_FALSE(SyncRunning("ds"));
  CountSyncFailed("ds", "x");  // logged, not thrown
}

}  // namespace
}  // namespace core
