/*
 * Checks the byte-buffer pools, the object pools and their statistics against exact counters,
 * sizes and JSON. Time comes from a fake clock moved by hand, so idle times are exact. The pool
 * registries and the time of the last clean-up outlive a single test, so tests name pools after
 * themselves or clear the registries first, and the fixture resets the clean-up time. A typical
 * test takes buffers out, gives them back and compares the pool's counters; PoolTestPeer sets
 * learnt sizes and the invalid count where a case needs a given state.
 */
#include "framework/lib/bytepool/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "framework/core/lang/clock.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/panic.h"
#include "framework/lib/bytepool/object_pool.h"
#include "framework/lib/bytepool/stats.h"

namespace framework::lib::bytepool {
namespace {

using internal::PoolTestPeer;
using std::chrono::seconds;

class PoolTest : public ::testing::Test {
 protected:
  // The fake clock restarts at the same instant for each test, so a clean-up time left by an
  // earlier test could make the next clean-up count as too soon and do nothing.
  void SetUp() override { internal::ResetCleanupTimeForTest(); }

  void Advance(seconds s) { clock_.Advance(lang::Duration(s)); }

  lang::FakeClock clock_{lang::Time(std::chrono::seconds(1'700'000'000))};

  // A unique tag per test.
  static std::string Tag(const char* suffix) {
    // Needs a running test, since current_test_info() is null outside one. The test name keeps
    // tags apart in the process-wide registry.
    return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" + suffix;
  }
  // A buffer of the pool shaped to the given length and capacity.
  static BufferPtr Shaped(Pool* p, size_t len, size_t cap) {
    BufferPtr b = p->Get();
    // Capacity comes first, so the resize below stays within it; len must not exceed cap, or the
    // buffer would not have the asked shape.
    b->GrowTo(cap);
    b->B.resize(len);
    return b;
  }
  static std::string JSON(const lang::Map& m) {
    std::string out;
    // Write returns an error that tests true on failure, so false means the text is complete.
    EXPECT_FALSE(lang::json::Write(out, lang::Value(m)));
    return out;
  }
};

TEST_F(PoolTest, CapsDefaultAsDocumented) {
  // A zero argument selects the default. These defaults differ from those of a pool that GetPool
  // makes on first use: 100 MiB and 100000 items here, 1 GiB and 10000 items below.
  Pool* made = NewTaggedPool(Tag("made"), 0, 0, 0);
  EXPECT_EQ(made->MaxTotalDataByteSize(), 104857600u);
  EXPECT_EQ(made->MaxTotalItemCount(), 100000u);
  EXPECT_EQ(made->MaxItemSize(), 0u);

  Pool* first_use = GetPool(Tag("first_use"));
  EXPECT_EQ(first_use->DefaultItemSize(), 0u);
  EXPECT_EQ(first_use->MaxTotalDataByteSize(), 1073741824u);
  EXPECT_EQ(first_use->MaxTotalItemCount(), 10000u);
  EXPECT_EQ(GetPool(Tag("first_use")), first_use);

  // Registering a tag again replaces the pool; the old one stays usable.
  Pool* again = NewTaggedPool(Tag("made"), 5, 0, 0);
  EXPECT_NE(again, made);
  EXPECT_EQ(GetPool(Tag("made")), again);
  made->Put(made->Get());
  EXPECT_EQ(made->Returned(), 1u);
}

TEST_F(PoolTest, GetNumbersBuffersAndCountsUse) {
  Pool* p = NewTaggedPool(Tag("p"), 32, 0, 0);
  BufferPtr a = p->Get();
  BufferPtr b = p->Get();
  EXPECT_EQ(a->ID(), 1u);
  EXPECT_EQ(b->ID(), 2u);
  // The use count rises by 2 with each Get: 2 here, 4 once the same buffer comes out again. Put
  // adds nothing, as the dump test shows with a count of 2 for a returned buffer.
  EXPECT_EQ(a->Used(), 2u);
  EXPECT_EQ(a->Cap(), 32u);
  a->WriteString("stale");
  p->Put(std::move(a));
  BufferPtr again = p->Get();
  EXPECT_EQ(again->ID(), 1u);
  EXPECT_EQ(again->Used(), 4u);
  // Get empties the buffer, not Put: the dump test still finds length 3 in an idle one.
  EXPECT_EQ(again->Len(), 0u);
  EXPECT_EQ(p->Allocated(), 2u);
  EXPECT_EQ(p->Acquired(), 3u);
  EXPECT_EQ(p->Inuse(), 2);
  // Pool items are all live buffers, handed out or idle, so reusing the first one leaves the
  // number at 2.
  EXPECT_EQ(p->PoolItems(), 2);
}

// Covers three outcomes of Put. Length alone can spare a buffer: 20000 is not over ten times 2000
// and is kept, while 30000 is over it and invalid. A learnt maximum is a separate ground: 50000 is
// also just ten times its length of 5000, yet it is refused against a maximum of 4096.
TEST_F(PoolTest, PutRulesForOversizedBuffers) {
  enum Want { kKept, kInvalid, kSilentDrop };
  struct Row {
    const char* name;
    uint32_t def, max;
    size_t len, cap;
    Want want;
  } rows[] = {
      {"far too large for default", 1000, 0, 2000, 30000, kInvalid},
      {"nothing learnt keeps it", 0, 0, 2000, 30000, kKept},
      {"short content, nothing learnt", 0, 0, 500, 1000000, kKept},
      {"over learnt max, silently", 0, 4096, 100, 5000, kSilentDrop},
      {"far over learnt max", 0, 4096, 5000, 50000, kInvalid},
      {"len not over 1024", 1000, 0, 1024, 20000, kKept},
      {"cap not over ten times len", 1000, 0, 2000, 20000, kKept},
      {"within learnt max", 1000, 4096, 2000, 4096, kKept},
  };
  for (const auto& row : rows) {
    Pool* p = NewTaggedPool(Tag(row.name), 0, 0, 0);
    BufferPtr b = Shaped(p, row.len, row.cap);
    // Set after the buffer is taken, so that its shape comes from the row and not from the learnt
    // default size.
    PoolTestPeer::SetLearntSizes(*p, row.def, row.max);
    p->Put(std::move(b));
    EXPECT_EQ(p->Returned(), row.want == kKept ? 1u : 0u) << row.name;
    EXPECT_EQ(p->Invalid(), row.want == kInvalid ? 1u : 0u) << row.name;
    // An invalid buffer counts as dropped too; a silent drop leaves the invalid counter at 0.
    EXPECT_EQ(p->Dropped(), row.want == kKept ? 0u : 1u) << row.name;
    EXPECT_EQ(p->PoolItems(), row.want == kKept ? 1 : 0) << row.name;
  }
}

TEST_F(PoolTest, ItemCapAndFullQueueDrop) {
  // The item cap of 2 does not limit Get, which hands out four buffers below. It acts in Put,
  // first on the number still in use and then on the room in the idle queue.
  Pool* p = NewTaggedPool(Tag("p"), 0, 0, 2);
  std::vector<BufferPtr> bufs;
  for (int i = 0; i < 4; ++i) bufs.push_back(p->Get());
  p->Put(std::move(bufs[0]));  // in use after: 3 > 2 -> dropped
  EXPECT_EQ(p->Dropped(), 1u);
  p->Put(std::move(bufs[1]));  // 2, not over the cap -> idle
  p->Put(std::move(bufs[2]));  // 1 -> idle, the queue is now full
  EXPECT_EQ(p->Returned(), 2u);
  p->Put(std::move(bufs[3]));  // queue full -> dropped
  EXPECT_EQ(p->Dropped(), 2u);
  EXPECT_EQ(p->Returned(), 2u);
  EXPECT_EQ(p->PoolItems(), 2);
  EXPECT_EQ(p->Inuse(), 0);
}

// Put compares the cap with the stored byte size and does not measure again. Two buffers of 100
// bytes exceed the cap of 150, but the first Put passes because no measurement has been stored
// yet.
TEST_F(PoolTest, ByteCapActsOnTheLastMeasuredSize) {
  Pool* p = NewTaggedPool(Tag("p"), 100, 150, 0);
  BufferPtr a = p->Get();
  BufferPtr b = p->Get();
  p->Put(std::move(a));  // nothing measured yet: kept
  EXPECT_EQ(p->Returned(), 1u);
  a = p->Get();
  BuffStats();  // measures 200 bytes
  EXPECT_EQ(p->PoolByteSize(), 200);
  p->Put(std::move(a));
  EXPECT_EQ(p->Returned(), 1u);
  EXPECT_EQ(p->Dropped(), 1u);
  // The one left is b, which is still handed out.
  EXPECT_EQ(p->PoolItems(), 1);
}

TEST_F(PoolTest, DroppedBufferIsForgottenAndEmptied) {
  Pool* p = NewTaggedPool(Tag("p"), 64, 0, 0);
  BufferPtr a = p->Get();
  a->WriteString("abc");
  // Drop takes a reference, so the caller still owns the buffer object and can inspect it
  // afterwards; the pool gives up its record and the storage.
  p->Drop(*a);
  EXPECT_EQ(a->Cap(), 0u);
  EXPECT_EQ(a->Len(), 0u);
  int live = 0;
  // The comma expression counts the buffer and returns true, which lets the walk go on to the next
  // one.
  p->RangeItems([&](uint32_t, const ByteBuffer&) { return ++live, true; });
  EXPECT_EQ(live, 0);
  EXPECT_EQ(p->Dropped(), 1u);
  EXPECT_EQ(p->PoolItems(), 0);
}

// Seen from the Puts, the calls come at 60, 61 and 121 seconds. The second is skipped although the
// buffers are by then idle for over a minute, because the last run was one second earlier.
TEST_F(PoolTest, CleanupDropsBuffersIdleOverAMinuteAtMostOncePerMinute) {
  Pool* p = NewTaggedPool(Tag("p"), 16, 0, 0);
  std::vector<BufferPtr> bufs;
  for (int i = 0; i < 3; ++i) bufs.push_back(p->Get());
  for (auto& b : bufs) p->Put(std::move(b));

  Advance(seconds(60));
  CleanupIdleCachedBytesBuffer();  // first call runs; idle exactly 60 s stays
  EXPECT_EQ(p->PoolItems(), 3);
  Advance(seconds(1));
  CleanupIdleCachedBytesBuffer();  // within a minute of the last: no work
  EXPECT_EQ(p->PoolItems(), 3);
  Advance(seconds(60));
  CleanupIdleCachedBytesBuffer();
  EXPECT_EQ(p->PoolItems(), 0);
  EXPECT_EQ(p->Dropped(), 3u);

  // Buffers handed out are never taken by the clean-up.
  BufferPtr held = p->Get();
  Advance(seconds(600));
  CleanupIdleCachedBytesBuffer();
  EXPECT_EQ(p->PoolItems(), 1);
}

// Nine live buffers are few enough to clear the learnt sizes. Ten are not, and are also too few
// for a calibration, so 500 and 5000 survive. An invalid count of exactly 1000 clears the sizes
// and the count itself; 1001 leaves both alone.
TEST_F(PoolTest, CleanupResetsLearntSizes) {
  struct Row {
    const char* name;
    int live;
    uint32_t invalid;
    bool reset;
  } rows[] = {
      {"nine live buffers", 9, 0, true},
      {"ten live buffers", 10, 0, false},
      {"invalid exactly 1000", 10, 1000, true},
      {"invalid over 1000", 10, 1001, false},
  };
  for (const auto& row : rows) {
    // The clock stands still between rows, so without this reset the clean-up would run for the
    // first row only.
    internal::ResetCleanupTimeForTest();
    Pool* p = NewTaggedPool(Tag(row.name), 0, 0, 0);
    std::vector<BufferPtr> bufs;
    for (int i = 0; i < row.live; ++i) bufs.push_back(p->Get());
    PoolTestPeer::SetLearntSizes(*p, 500, 5000);
    PoolTestPeer::SetInvalid(*p, row.invalid);
    CleanupIdleCachedBytesBuffer();
    EXPECT_EQ(p->DefaultItemSize(), row.reset ? 0u : 500u) << row.name;
    EXPECT_EQ(p->MaxItemSize(), row.reset ? 0u : 5000u) << row.name;
    EXPECT_EQ(p->Invalid(), row.invalid == 1000 ? 0u : row.invalid) << row.name;
  }
}

// The index is the sample count times the share, cut to a whole number: 101 * 0.95 = 95.95 gives
// 95, and 101 * 0.5 = 50.5 gives 50.
TEST_F(PoolTest, CalibrationPicksThe95thAndMiddleSamples) {
  struct Row {
    const char* name;
    int buffers;
    uint32_t want_max, want_default;
  } rows[] = {
      // Lengths 1..n: sorted index 95 holds 96, index 50 holds 51.
      {"101 samples", 101, 96, 51},
      // 20 * 0.95 = 19 -> 20; 20 * 0.5 = 10 -> 11.
      {"20 samples", 20, 20, 11},
      {"10 live buffers: no calibration", 10, 0, 0},
  };
  for (const auto& row : rows) {
    Pool* p = NewTaggedPool(Tag(row.name), 0, 0, 0);
    std::vector<BufferPtr> bufs;
    for (int i = 1; i <= row.buffers; ++i) {
      bufs.push_back(p->Get());
      bufs.back()->WriteString(std::string(static_cast<size_t>(i), 'x'));
    }
    // Half of them idle: samples cover handed-out and idle buffers alike.
    for (size_t i = 0; i < bufs.size(); i += 2) p->Put(std::move(bufs[i]));
    // Returned buffers keep their content until the next Get, so the idle half still contributes
    // its lengths.
    PoolTestPeer::Calibrate(*p);
    EXPECT_EQ(p->MaxItemSize(), row.want_max) << row.name;
    EXPECT_EQ(p->DefaultItemSize(), row.want_default) << row.name;
  }
}

// Lengths run from 10 to 1010 in tens, so sorted index 95 holds 960 and index 50 holds 510. All
// buffers stay handed out, which keeps the clean-up from removing samples.
TEST_F(PoolTest, CalibrationDuringCleanupOfLargePools) {
  Pool* p = NewTaggedPool(Tag("p"), 0, 0, 0);
  std::vector<BufferPtr> bufs;
  for (int i = 1; i <= 101; ++i) {
    bufs.push_back(p->Get());
    bufs.back()->WriteString(std::string(static_cast<size_t>(i) * 10, 'x'));
  }
  CleanupIdleCachedBytesBuffer();
  EXPECT_EQ(p->MaxItemSize(), 960u);
  EXPECT_EQ(p->DefaultItemSize(), 510u);
}

TEST_F(PoolTest, StatsOfNoPoolsHoldOnlyAnEmptyAll) {
  // Pools of tests run earlier in the same process would otherwise appear in the output.
  internal::ClearTaggedPoolsForTest();
  internal::ClearObjectPoolsForTest();
  EXPECT_EQ(JSON(BuffStats()), R"({"bytes":{"_all":{}}})");
  EXPECT_EQ(JSON(DumpBufferItemSize()), "{}");
}

TEST_F(PoolTest, StatsAndDumpShowNonZeroValues) {
  internal::ClearTaggedPoolsForTest();
  internal::ClearObjectPoolsForTest();
  Pool* s = NewTaggedPool("s", 64, 0, 0);
  // Never used, so the statistics leave it out while the dump lists it with its caps and no items.
  NewTaggedPool("idle", 0, 0, 0);
  BufferPtr a = s->Get();
  BufferPtr b = s->Get();
  a->WriteString("abc");
  s->Put(std::move(a));
  ObjectPool* o = NewObjectPool("objs", [] { return std::make_shared<int>(1); }, nullptr, 0, 0);
  o->Get();
  NewObjectPool("unused", [] { return std::make_shared<int>(1); }, nullptr, 0, 0);

  EXPECT_EQ(JSON(BuffStats()),
            R"({"bytes":{"_all":{"pool_items":2,"pool_size":128},)"
            R"("s":{"acquired":2,"allocated":2,"inuse":1,"pool_items":2,"pool_size":128,"returned":1}},)"
            R"("objects":{"objs":{"acquired":1,"allocated":1}}})");

  // Gives the last part of the item keys: "1-2-5" is ID 1, use count 2, idle for 5 seconds.
  Advance(seconds(5));
  EXPECT_EQ(JSON(DumpBufferItemSize()),
            R"({"idle":{"items":{},"max_count":100000,"max_size":104857600},)"
            R"("s":{"acquired":2,"allocated":2,"default_item_size":64,"inuse":1,)"
            R"("items":{"1-2-5":"3,64","2-2-5":"0,64"},"max_count":100000,"max_size":104857600,)"
            R"("pool_items":2,"pool_size":128,"returned":1}})");
}

TEST_F(PoolTest, ObjectPoolKeepsWhatFitsAndCallsBack) {
  int callbacks = 0;
  int made = 0;
  ObjectPool* o = NewObjectPool(
      Tag("o"), [&] { return std::make_shared<int>(++made); }, [&] { ++callbacks; }, 1, 0);
  EXPECT_EQ(o->MaxBytes(), 104857600u);
  auto x = o->GetAs<int>();
  auto y = o->GetAs<int>();
  o->Put(x);
  o->Put(y);  // the queue holds one: let go
  EXPECT_EQ(o->Returned(), 1u);
  EXPECT_EQ(o->Dropped(), 1u);
  EXPECT_EQ(callbacks, 2);
  // Compares pointers: the very object kept by the first Put must come back, so the allocated
  // count stays at 2.
  EXPECT_EQ(o->GetAs<int>(), x);  // the idle object first, not reset
  EXPECT_EQ(o->Allocated(), 2u);
  EXPECT_EQ(o->Acquired(), 3u);
}

TEST_F(PoolTest, ObjectPoolNeedsAnAllocateFunction) {
  try {
    NewObjectPool(Tag("o"), nullptr, nullptr, 0, 0);
    // Reached only if no panic was thrown.
    FAIL() << "no panic";
  } catch (const lang::Panic& p) {
    EXPECT_EQ(p.Text(), "allocate function must be set");
  }
}

TEST_F(PoolTest, CountersStayConsistentUnderEightThreads) {
  // Eight threads hold up to 16 buffers against an item cap of 6, so Put can both keep and drop.
  Pool* p = NewTaggedPool(Tag("p"), 32, 0, 6);
  constexpr int kThreads = 8, kRounds = 3000;
  std::atomic<bool> stop{false};
  std::jthread watcher([&] {
    while (!stop.load()) {
      BuffStats();
      DumpBufferItemSize();
    }
  });
  std::vector<std::jthread> workers;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    workers.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        BufferPtr a = p->Get();
        BufferPtr b = Get(Tag("p"));  // through the registry
        a->WriteString(std::string(static_cast<size_t>((i + t) % 200), 'x'));
        b->WriteByte('y');
        p->Put(std::move(a));
        Put(Tag("p"), std::move(b));
      }
    });
  }
  for (auto& w : workers) w.join();
  // Set after the workers have joined, so the watcher measures throughout their work; it must end
  // before the counters are compared.
  stop = true;
  watcher.join();

  constexpr uint32_t kOps = kThreads * kRounds * 2;
  EXPECT_EQ(p->Acquired(), kOps);
  EXPECT_EQ(p->Inuse(), 0);
  // Each Put ends in exactly one of the two counters: 8 * 3000 * 2 = 48000 in total.
  EXPECT_EQ(p->Returned() + p->Dropped(), kOps);
  EXPECT_EQ(static_cast<int64_t>(p->Allocated()) - p->Dropped(), p->PoolItems());
  int live = 0;
  p->RangeItems([&](uint32_t, const ByteBuffer&) { return ++live, true; });
  EXPECT_EQ(live, p->PoolItems());
  EXPECT_LE(p->PoolItems(), 6);
  // Every live buffer is idle now: exactly PoolItems() of them come out.
  std::vector<BufferPtr> drained;
  // The bound holds still while idle buffers come out, since handed-out ones remain pool items. A
  // missing idle buffer would force an allocation and break the equality below.
  for (int i = 0; i < p->PoolItems(); ++i) drained.push_back(p->Get());
  EXPECT_EQ(p->Allocated(), static_cast<uint32_t>(static_cast<int64_t>(p->Dropped()) + live));
}

}  // namespace
}  // namespace framework::lib::bytepool
