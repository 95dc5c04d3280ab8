/*
 * Exercises the pool through its public calls and its two idle containers directly. Pool tests
 * hold workers busy with a PoolGate, watch Running() or Blocking() through PoolEventually until
 * the wanted state is reached, then open the gate and check the outcome. Container tests use
 * made-up idle times instead of real waiting. The SpinLock has a test of its own.
 */
#include "framework/core/pipeline/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/core/pipeline/pool_workers.h"

namespace pipeline = framework::core::pipeline;
namespace lang = framework::core::lang;
using namespace std::chrono_literals;

namespace {

// Short enough for a test to see workers expire, long enough that a worker just returned is still
// there for the next check.
constexpr auto kPoolExpiry = lang::Duration::Milliseconds(100);

pipeline::Option PoolExpiry() {
  return [](pipeline::Options& o) { o.ExpiryDuration = kPoolExpiry; };
}

// The expiry option goes in last and so wins over one given in `extra`.
std::shared_ptr<pipeline::Pool> MakePool(int size, std::vector<pipeline::Option> extra = {}) {
  extra.push_back(PoolExpiry());
  auto pool = pipeline::NewPool(size, extra);
  EXPECT_TRUE(pool.has_value());
  return *pool;
}

// Waits (generously) until `pred` holds.
template <class Pred>
bool PoolEventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  // The limit costs time just when a test fails; a condition that holds ends the wait within about
  // one 2 ms step.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A gate that tasks wait on until the test opens it.
struct PoolGate {
  // One set_value releases every task, since each holds a copy of the shared future, but it may be
  // called once per gate. Tests declare the pool before the gate: if an ASSERT leaves early, the
  // gate goes first, its abandoned promise ends the waits, and the pool's destructor can finish.
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::function<void()> Wait() {
    return [f = opened] { f.wait(); };
  }
};

class RecordingLogger final : public pipeline::Logger {
 public:
  using pipeline::Logger::Printf;
  // Lines are added on worker threads, so a test must hold mu to read them.
  void Printf(std::string_view format, const lang::Value* args, size_t count) override {
    std::lock_guard lock(mu);
    lines.push_back(lang::SprintfValues(format, args, count));
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

}  // namespace

TEST(PoolTest, ConstructionErrors) {
  auto bad_expiry = pipeline::NewPool(1, {[](pipeline::Options& o) { o.ExpiryDuration = lang::Duration(-1); }});
  ASSERT_FALSE(bad_expiry);
  EXPECT_EQ(bad_expiry.error().Error(), "invalid expiry for pool");
  // Both sizes would mean unlimited in an ordinary pool, and a ring has to be sized from a real
  // capacity.
  for (int size : {0, -3}) {
    auto ring = pipeline::NewPool(size, {[](pipeline::Options& o) { o.PreAlloc = true; }});
    ASSERT_FALSE(ring) << size;
    EXPECT_EQ(ring.error().Error(), "can not set up a negative capacity under PreAlloc mode") << size;
  }
}

TEST(PoolTest, UnlimitedPoolNeverBlocks) {
  for (int size : {0, -1}) {
    auto pool = MakePool(size);
    EXPECT_EQ(pool->Cap(), -1) << size;
    EXPECT_EQ(pool->Free(), -1) << size;
    PoolGate gate;
    for (int i = 0; i < 20; ++i) ASSERT_EQ(pool->SubmitSimpleTask(gate.Wait()), nullptr) << size;
    // No task can return while the gate is shut, so each of the 20 needed a worker of its own. The
    // count is exact here because it rises before Submit returns.
    EXPECT_EQ(pool->Running(), 20) << size;
    gate.open.set_value();
  }
}

// With a capacity of 1 the second task cannot get a new worker, so it must run on the thread the
// first one gives back. Both idle containers are tried.
TEST(PoolTest, SecondSubmitWaitsAndRunsOnTheSameWorker) {
  for (bool ring : {false, true}) {
    auto pool = MakePool(1, {[ring](pipeline::Options& o) { o.PreAlloc = ring; }});
    PoolGate gate;
    std::thread::id first, second;
    std::atomic<bool> second_ran{false};
    ASSERT_EQ(pool->SubmitSimpleTask([&, w = gate.Wait()] {
      first = std::this_thread::get_id();
      w();
    }),
              nullptr);
    std::atomic<bool> submitted{false};
    std::thread submitter([&] {
      EXPECT_EQ(pool->SubmitSimpleTask([&] {
        second = std::this_thread::get_id();
        // Set after `second` is written: the test thread reads both thread ids once it has seen
        // this flag.
        second_ran = true;
      }),
                nullptr);
      submitted = true;
    });
    // Blocking() is 1 once the submitter is in its wait; opening the gate earlier could let it
    // find an idle worker without ever blocking.
    ASSERT_TRUE(PoolEventually([&] { return pool->Blocking() == 1; })) << ring;
    EXPECT_FALSE(submitted.load()) << ring;
    gate.open.set_value();
    submitter.join();
    ASSERT_TRUE(PoolEventually([&] { return second_ran.load(); })) << ring;
    EXPECT_EQ(first, second) << ring;
    EXPECT_EQ(pool->Running(), 1) << ring;
  }
}

TEST(PoolTest, NonblockingFailsAtOnce) {
  auto pool = MakePool(1, {[](pipeline::Options& o) { o.Nonblocking = true; }});
  PoolGate gate;
  ASSERT_EQ(pool->SubmitSimpleTask(gate.Wait()), nullptr);
  lang::error err = pool->SubmitSimpleTask([] {});
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.Error(), "too many goroutines blocked on submit or Nonblocking is set");
  gate.open.set_value();
}

// The first task holds the only worker, the second submitter fills the single waiting place, and
// the third finds 1 >= 1 and is refused.
TEST(PoolTest, MaxBlockingTasksRefusesTheThirdSubmitter) {
  auto pool = MakePool(1, {[](pipeline::Options& o) { o.MaxBlockingTasks = 1; }});
  PoolGate gate;
  ASSERT_EQ(pool->SubmitSimpleTask(gate.Wait()), nullptr);
  std::thread blocked([&] { EXPECT_EQ(pool->SubmitSimpleTask([] {}), nullptr); });
  ASSERT_TRUE(PoolEventually([&] { return pool->Blocking() == 1; }));
  lang::error err = pool->SubmitSimpleTask([] {});
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err, pipeline::ErrPoolOverload());
  gate.open.set_value();
  blocked.join();
}

TEST(PoolTest, IdleWorkerExpires) {
  for (bool ring : {false, true}) {
    auto pool = MakePool(4, {[ring](pipeline::Options& o) { o.PreAlloc = ring; }});
    std::atomic<bool> done{false};
    ASSERT_EQ(pool->SubmitSimpleTask([&] { done = true; }), nullptr);
    ASSERT_TRUE(PoolEventually([&] { return done.load(); }));
    // Taken after the polling loop noticed `done`, so a little later than the worker really turned
    // idle. The lower bound below is therefore 90 ms, not the full 100.
    auto idle_since = std::chrono::steady_clock::now();
    ASSERT_TRUE(PoolEventually([&] { return pool->Running() == 0; })) << ring;
    // Never before one expiry period.
    EXPECT_GE(std::chrono::steady_clock::now() - idle_since, 90ms) << ring;
    // Workers come back on demand.
    std::atomic<bool> again{false};
    ASSERT_EQ(pool->SubmitSimpleTask([&] { again = true; }), nullptr);
    EXPECT_TRUE(PoolEventually([&] { return again.load(); })) << ring;
  }
}

TEST(PoolTest, ReleaseTimeoutAndClosedPool) {
  auto pool = MakePool(2);
  PoolGate gate;
  ASSERT_EQ(pool->SubmitSimpleTask(gate.Wait()), nullptr);
  // The gated task outlasts the 50 ms. The pool is closed all the same, so the next call fails at
  // once without waiting.
  lang::error err = pool->ReleaseTimeout(lang::Duration::Milliseconds(50));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.Error(), "operation timed out");
  err = pool->ReleaseTimeout(lang::Duration::Milliseconds(50));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.Error(), "pool is already closed");
  err = pool->SubmitSimpleTask([] {});
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.Error(), "this pool has been closed");
  gate.open.set_value();
  // The worker notices the closed state when its task ends and does not go back to the idle ones.
  EXPECT_TRUE(PoolEventually([&] { return pool->Running() == 0; }));

  // Reopening also restarts the purge thread, and the next submit spawns a worker as on a new
  // pool.
  pool->Reboot();
  EXPECT_FALSE(pool->IsClosed());
  std::atomic<bool> ran{false};
  ASSERT_EQ(pool->SubmitSimpleTask([&] { ran = true; }), nullptr);
  EXPECT_TRUE(PoolEventually([&] { return ran.load(); }));
  EXPECT_EQ(pool->ReleaseTimeout(lang::Duration::Seconds(10)), nullptr);
}

TEST(PoolTest, ReleaseWakesBlockedSubmitter) {
  auto pool = MakePool(1);
  PoolGate gate;
  ASSERT_EQ(pool->SubmitSimpleTask(gate.Wait()), nullptr);
  // Carries the submitter's error over to the test thread, where it is checked.
  std::promise<lang::error> result;
  std::thread blocked([&] { result.set_value(pool->SubmitSimpleTask([] {})); });
  ASSERT_TRUE(PoolEventually([&] { return pool->Blocking() == 1; }));
  pool->Release();
  lang::error err = result.get_future().get();
  blocked.join();
  // The gate is still shut, so it was Release that woke the submitter. Having passed the closed
  // check before it waited, it gets the overload error and not the one for a closed pool.
  EXPECT_EQ(err, pipeline::ErrPoolOverload());
  gate.open.set_value();
}

TEST(PoolTest, TuneUpAndDown) {
  auto pool = MakePool(1);
  PoolGate gate;
  ASSERT_EQ(pool->SubmitSimpleTask(gate.Wait()), nullptr);
  std::thread blocked([&] { EXPECT_EQ(pool->SubmitSimpleTask(gate.Wait()), nullptr); });
  ASSERT_TRUE(PoolEventually([&] { return pool->Blocking() == 1; }));
  // Going from 1 to 3 wakes the waiting submitter, which reads the capacity again, finds 1 < 3 and
  // spawns a second worker.
  pool->Tune(3);
  EXPECT_EQ(pool->Cap(), 3);
  blocked.join();
  EXPECT_EQ(pool->Running(), 2);
  ASSERT_EQ(pool->SubmitSimpleTask(gate.Wait()), nullptr);
  EXPECT_EQ(pool->Running(), 3);

  // Busy workers are not stopped, so three still run against a capacity of 1 and Free() gives 1 -
  // 3 = -2.
  pool->Tune(1);
  EXPECT_EQ(pool->Cap(), 1);
  EXPECT_EQ(pool->Free(), -2);
  gate.open.set_value();
  // Surplus workers end as they return; the last may stay idle.
  EXPECT_TRUE(PoolEventually([&] { return pool->Running() <= 1; }));

  auto unlimited = MakePool(0);
  unlimited->Tune(5);
  EXPECT_EQ(unlimited->Cap(), -1);
}

TEST(PoolTest, PanickingTaskIsLoggedAndThePoolGoesOn) {
  auto logger = std::make_shared<RecordingLogger>();
  auto pool = MakePool(1, {[logger](pipeline::Options& o) { o.Logger = logger; }});
  ASSERT_EQ(pool->SubmitSimpleTask([] { throw lang::Panic("boom"); }), nullptr);
  // One panic makes two log calls, the message and then the stack, so the test waits for both
  // lines.
  ASSERT_TRUE(PoolEventually([&] {
    std::lock_guard lock(logger->mu);
    return logger->lines.size() == 2;
  }));
  {
    std::lock_guard lock(logger->mu);
    EXPECT_EQ(logger->lines[0], "worker exits from a panic: boom\n");
    EXPECT_EQ(logger->lines[1].rfind("worker exits from panic: ", 0), 0u);
    // The stack is cut to 4096 bytes; the 25 characters before it and the newline add 26, which
    // fits in the 32 allowed.
    EXPECT_LE(logger->lines[1].size(), 4096u + 32u);
  }
  std::atomic<int> ran{0};
  // The panicking worker ended. Had its place in this pool of one not been given back, the first
  // of these submits would wait for good.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(pool->SubmitSimpleTask([&] { ++ran; }), nullptr);
  EXPECT_TRUE(PoolEventually([&] { return ran.load() == 3; }));

  // Declared before the pool whose handler refers to it, so the pool is destroyed first.
  std::atomic<bool> handled{false};
  auto with_handler = MakePool(1, {[&](pipeline::Options& o) {
    o.PanicHandler = [&](const lang::Panic& p) { handled = p.Text() == "bad"; };
  }});
  ASSERT_EQ(with_handler->SubmitSimpleTask([] { throw lang::Panic("bad"); }), nullptr);
  EXPECT_TRUE(PoolEventually([&] { return handled.load(); }));
}

// Context is left unset, so the handler gets a null pointer and the first value prints as "true".
TEST(PoolTest, TaskGetsItsContextAndParams) {
  auto pool = MakePool(1);
  std::promise<std::string> got;
  pipeline::Task t;
  t.Params = {lang::Value("a"), lang::Value(int64_t{7})};
  t.Handler = [&](pipeline::Context* ctx, const std::vector<lang::Value>& params) {
    got.set_value(lang::Sprintf("%v %v %v", ctx == nullptr, params[0], params[1]));
  };
  ASSERT_EQ(pool->Submit(std::move(t)), nullptr);
  EXPECT_EQ(got.get_future().get(), "true a 7");
}

TEST(PoolTest, StatsListTaggedPoolsOnly) {
  auto tagged = pipeline::NewPoolWithTag("pool_test_tagged", 7, {PoolExpiry()});
  ASSERT_TRUE(tagged);
  // Makes sure the default pool exists, so that its absence from the statistics means something.
  pipeline::DefaultPool();
  auto stats = pipeline::GetPoolStats();
  ASSERT_TRUE(stats.contains("pool_test_tagged"));
  EXPECT_EQ(stats["pool_test_tagged"]["capacity"], 7);
  EXPECT_EQ(stats["pool_test_tagged"]["running"], 0);
  EXPECT_EQ(stats["pool_test_tagged"]["blocking"], 0);
  for (const auto& [tag, s] : stats) EXPECT_NE(s.at("capacity"), 2147483647) << tag;
  EXPECT_EQ(pipeline::DefaultPool().Cap(), 2147483647);
}

// Eight threads submit 6250 tasks each, 50000 in all, to a pool without a capacity.
TEST(PoolTest, ManySubmittersStayUnderTheWorkerCap) {
  auto pool = MakePool(0);
  std::atomic<int> live{0}, peak{0}, ran{0};
  std::latch start(8);
  std::vector<std::thread> submitters;
  for (int t = 0; t < 8; ++t) {
    submitters.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < 50000 / 8; ++i) {
        ASSERT_EQ(pool->SubmitSimpleTask([&] {
          int now = ++live;
          int seen = peak.load();
          // Raises the peak without a lock. A failed exchange reloads `seen`, and the loop ends
          // once this task's number is stored or another has recorded one at least as high.
          while (now > seen && !peak.compare_exchange_weak(seen, now)) {
          }
          --live;
          // The last thing a task does with the test's locals. Once the sum is reached no task
          // uses them any more, though they are destroyed before the pool.
          ++ran;
        }),
                  nullptr);
        EXPECT_LE(pool->Running(), pipeline::kMaxPoolWorkers);
      }
    });
  }
  for (auto& s : submitters) s.join();
  EXPECT_TRUE(PoolEventually([&] { return ran.load() == 50000 / 8 * 8; }, 60s));
  EXPECT_LE(peak.load(), pipeline::kMaxPoolWorkers);
  EXPECT_EQ(pool->Cap(), -1);
}

TEST(PoolTest, SpinLockExcludes) {
  auto lock = pipeline::NewSpinLock();
  // A plain int on purpose of the check: increments that overlapped could be lost, and the sum
  // would miss 4 * 2000 = 8000.
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        std::lock_guard guard(*lock);
        ++counter;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 8000);
}

namespace {
// Worker i turned idle i seconds after `base`, so the list runs from the longest idle to the
// newest, the order in which a pool inserts them.
std::vector<pipeline::internal::WorkerPtr> IdleWorkers(pipeline::internal::SteadyTime base, int n) {
  std::vector<pipeline::internal::WorkerPtr> ws;
  for (int i = 0; i < n; ++i) {
    auto w = std::make_shared<pipeline::internal::PoolWorker>();
    w->recycleTime = base + std::chrono::seconds(i);
    ws.push_back(w);
  }
  return ws;
}
}  // namespace

// Workers idle at base+0s .. base+4s, expiry 10 s, looked at from base+10s+k.
TEST(PoolWorkersTest, ExpiredPrefixIsRetrieved) {
  // A worker expires when idle for 10 s or more. Looked at from base+12s, the five have been idle
  // for 12, 11, 10, 9 and 8 s, so three are taken.
  struct Case {
    const char* name;
    int now_offset;
    size_t want_expired;
  } cases[] = {
      {"none yet", 9, 0}, {"the oldest, exactly at the limit", 10, 1}, {"three", 12, 3}, {"all", 20, 5},
  };
  // One hour past the clock's zero point, which leaves room for the filler workers dated an hour
  // before `base`.
  const auto base = pipeline::internal::SteadyTime{} + std::chrono::hours(1);
  for (const auto& c : cases) {
    auto now = base + std::chrono::seconds(c.now_offset);
    pipeline::internal::WorkerStack stack;
    auto ws = IdleWorkers(base, 5);
    for (auto& w : ws) ASSERT_EQ(stack.insert(w), nullptr);
    auto expired = stack.retrieveExpiry(lang::Duration::Seconds(10), now);
    ASSERT_EQ(expired.size(), c.want_expired) << c.name;
    for (size_t i = 0; i < expired.size(); ++i) EXPECT_EQ(expired[i], ws[i]) << c.name;
    EXPECT_EQ(stack.len(), 5 - c.want_expired) << c.name;
    if (stack.len() > 0) {
      // The stack hands out the newest worker first, so the longest idle are left to expire.
      EXPECT_EQ(stack.detach(), ws[4]) << c.name;
    }

    // The ring wraps: two slots taken and given back first, so the workers
    // lie across the end of the slots.
    pipeline::internal::LoopQueue ring(5);
    auto fill = IdleWorkers(base - std::chrono::hours(1), 2);
    for (auto& w : fill) ASSERT_EQ(ring.insert(w), nullptr);
    ring.detach();
    ring.detach();
    for (auto& w : ws) ASSERT_EQ(ring.insert(w), nullptr);
    // All five places are taken. RevertWorker treats such an error as a reason for the worker to
    // end.
    EXPECT_EQ(ring.insert(ws[0]).Error(), "the queue is full") << c.name;
    expired = ring.retrieveExpiry(lang::Duration::Seconds(10), now);
    ASSERT_EQ(expired.size(), c.want_expired) << c.name;
    for (size_t i = 0; i < expired.size(); ++i) EXPECT_EQ(expired[i], ws[i]) << c.name;
    EXPECT_EQ(ring.len(), 5 - c.want_expired) << c.name;
    if (ring.len() > 0) {
      // The ring hands out the oldest one left, unlike the stack: after three have expired that is
      // ws[3].
      EXPECT_EQ(ring.detach(), ws[c.want_expired]) << c.name;
    }
  }
  pipeline::internal::LoopQueue empty(0);
  EXPECT_EQ(empty.insert(std::make_shared<pipeline::internal::PoolWorker>()).Error(), "the queue length is zero");
}
