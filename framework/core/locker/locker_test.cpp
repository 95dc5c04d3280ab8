/*
 * Runs the lock against an in-memory store and a fake clock, so ages are exact and no test sleeps.
 * The fixture registers a new store for each test, and Raw looks at the stored text directly, past
 * the locker's own decoding. The tests cover the rules of holding and releasing, malformed
 * entries, a failing and an absent store, and a race between threads.
 */
#include "framework/core/locker/locker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "framework/core/kv/kv.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/panic.h"
#include "framework/core/locker/memory_store_test_support.h"

namespace framework::core::locker {
namespace {

using std::chrono::seconds;

class LockerTest : public ::testing::Test {
 protected:
  // The registered store is shared by the whole process, so it is cleared before and after each
  // test; otherwise one test's store could reach the next.
  void SetUp() override {
    kv::internal::ResetForTest();
    store_ = std::make_shared<testing::MemoryStore>();
    kv::Register("memory", store_);
  }
  void TearDown() override { kv::internal::ResetForTest(); }
  std::string Raw(const std::string& key) {
    auto v = store_->GetValue(kLockerBucket, key);
    // A failed read also shows as "<absent>", not only a missing entry.
    return v && *v ? **v : "<absent>";
  }

  std::shared_ptr<testing::MemoryStore> store_;
  // Each timestamp in the expected entries counts from this second, for example 1700000160 after
  // 160 s of advances.
  lang::FakeClock clock_{lang::Time(seconds(1700000000))};
};

TEST_F(LockerTest, HoldTable) {
  // The steps build on each other: one lock and one clock run through the whole table, so their
  // order matters. The clock stands at 0, 10, 10, 60, 160, 221, 221, 251 and 252 s after the
  // start. The fourth step thus sees an age of exactly 60, the sixth 221 - 160 = 61, and the last
  // two 30 and 31.
  const lang::Duration d60 = lang::Duration::Seconds(60);
  struct Step {
    const char* name;
    int advance_s;  // clock moves before the call
    const char* holder;
    lang::Duration duration;
    bool force;
    bool want_taken;
    const char* want_entry;
  } steps[] = {
      {"free lock is taken", 0, "n1", d60, true, true, "n1/1700000000"},
      {"other holder within duration, force", 10, "n2", d60, true, false, "n1/1700000000"},
      {"other holder within duration, no force", 0, "n2", d60, false, false, "n1/1700000000"},
      {"age equal to duration is live", 50, "n2", d60, true, false, "n1/1700000000"},
      {"same holder refreshes after the duration", 100, "n1", d60, false, true, "n1/1700000160"},
      {"stale without force", 61, "n2", d60, false, false, "n1/1700000160"},
      {"stale with force is taken over", 0, "n2", d60, true, true, "n2/1700000221"},
      {"zero duration is 30s: live at 30", 30, "n1", lang::Duration(), true, false, "n2/1700000221"},
      {"zero duration is 30s: stale at 31", 1, "n1", lang::Duration(), true, true, "n1/1700000252"},
  };
  for (const Step& s : steps) {
    clock_.Advance(lang::Duration::Seconds(s.advance_s));
    auto taken = Hold("pipeline_singleton", "p1", s.holder, s.duration, s.force);
    ASSERT_TRUE(taken.has_value()) << s.name << ": " << taken.error().Error();
    EXPECT_EQ(*taken, s.want_taken) << s.name;
    // The entry is checked after refusals too, as a refused Hold must leave holder and timestamp
    // untouched.
    EXPECT_EQ(Raw("pipeline_singleton:p1"), s.want_entry) << s.name;
  }
}

TEST_F(LockerTest, StaleTakeoverAfterThirtySeconds) {
  ASSERT_TRUE(*Hold("b", "n", "a", lang::Duration(), true));
  clock_.Advance(lang::Duration::Seconds(30));
  // An age of exactly 30 s is still live, even with `force`; one second more makes it stale.
  EXPECT_FALSE(*Hold("b", "n", "other", lang::Duration(), true));
  clock_.Advance(lang::Duration::Seconds(1));
  EXPECT_TRUE(*Hold("b", "n", "other", lang::Duration(), true));
  auto info = GetAllocateInfo("b", "n");
  ASSERT_TRUE(info.has_value());
  ASSERT_TRUE(info->held);
  EXPECT_EQ(info->info->ClientID, "other");
  EXPECT_EQ(info->info->Bucket, "b");
  EXPECT_EQ(info->info->Name, "n");
  // The entry stores whole seconds; equality holds because the fake clock was moved in whole
  // seconds only.
  EXPECT_EQ(info->info->Timestamp, clock_.Now());
}

TEST_F(LockerTest, ReleaseAndAllocateInfo) {
  // A lang::error tests false when there is no error, so releasing a free lock counts as success.
  EXPECT_FALSE(Release("b", "n", "a")) << "free lock";
  auto free_info = GetAllocateInfo("b", "n");
  ASSERT_TRUE(free_info.has_value());
  EXPECT_FALSE(free_info->held);
  EXPECT_FALSE(free_info->info.has_value());

  ASSERT_TRUE(*Hold("b", "n", "a", lang::Duration::Seconds(60), true));
  lang::error err = Release("b", "n", "x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Error(), "not your business anymore, client_id: a, local_id:x");
  // The refused release must leave the entry of the real holder in place.
  EXPECT_EQ(Raw("b:n"), "a/1700000000");
  EXPECT_FALSE(Release("b", "n", "a"));
  EXPECT_EQ(Raw("b:n"), "<absent>");
}

TEST_F(LockerTest, MalformedEntries) {
  struct {
    const char* value;
    std::string want;
  } rows[] = {
      {"no-slash", "invalid locker info: no-slash"},
      {"a/1/2", "invalid locker info: a/1/2"},
      {"a/abc", ""},  // the integer parse error
  };
  for (const auto& row : rows) {
    // The bad text goes straight into the store, since Hold itself would write a well-formed
    // entry.
    ASSERT_FALSE(store_->AddValue(kLockerBucket, "b:n", row.value));
    lang::error err = Release("b", "n", "a");
    ASSERT_TRUE(err) << row.value;
    if (!row.want.empty()) {
      EXPECT_EQ(err.Error(), row.want) << row.value;
    }
    // The same entry that Release reports as an error makes Hold throw.
    EXPECT_THROW((void)Hold("b", "n", "a", lang::Duration(), true), lang::Panic) << row.value;
    EXPECT_EQ(Raw("b:n"), row.value) << "entry is not repaired";
  }
}

TEST_F(LockerTest, FailedWriteIsNotTaken) {
  // Reading still works, so Hold finds the lock free and fails only at the swap; that failure is
  // returned, not thrown.
  store_->fail_writes = true;
  auto taken = Hold("b", "n", "a", lang::Duration(), true);
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().Error(), "write failed");
}

TEST_F(LockerTest, NoStoreRegistered) {
  // Undoes the registration made by SetUp, so the first read inside Hold already fails and
  // surfaces as a panic.
  kv::internal::ResetForTest();
  try {
    (void)Hold("b", "n", "a", lang::Duration(), true);
    FAIL();
  } catch (const lang::Panic& p) {
    EXPECT_EQ(p.Text(), "kv store handler is not registered");
  }
}

TEST_F(LockerTest, SixteenThreadsRaceForOneLock) {
  for (int round = 0; round < 20; round++) {
    // A new name for each round gives a lock that is free at the start, without having to release
    // the last one.
    const std::string name = "race" + std::to_string(round);
    std::atomic<int> winners{0};
    std::atomic<bool> go{false};
    std::vector<std::jthread> threads;
    for (int t = 0; t < 16; t++) {
      // Each thread needs a holder name of its own: under a shared name a later caller would
      // refresh the lock and count as a second winner. A loser gets false either from the swap or
      // from reading an entry that is still live.
      threads.emplace_back([&, t] {
        while (!go) std::this_thread::yield();
        auto taken = Hold("b", name, "node" + std::to_string(t), lang::Duration::Seconds(60), true);
        if (taken && *taken) winners++;
      });
    }
    // The threads spin until this flag is set, so their calls overlap instead of following the
    // order in which they were started.
    go = true;
    for (auto& th : threads) th.join();
    EXPECT_EQ(winners.load(), 1) << name;
  }
}

}  // namespace
}  // namespace framework::core::locker
