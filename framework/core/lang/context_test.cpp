/*
 * Exercises the context tree through its public calls: cancellation and causes moving down to
 * children, deadlines, values looked up along the parent chain, and cancel callbacks. The tests
 * build their own trees from the background context but share the one process-wide timer thread. A
 * deadline can be noticed by that thread or by a reader such as Done, Err or a wait, so the
 * assertions hold whichever comes first. Where the order between threads matters, promises and
 * joins fix it; the sleeps only make the interesting interleaving likely.
 */
#include "framework/core/lang/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace framework::core::lang {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Generous bound for waits that must end early because of a cancellation.
constexpr auto kLongWait = std::chrono::seconds(10);

TEST(ContextTest, BackgroundIsNeverCancelled) {
  Context bg = Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_EQ(bg.Err(), nullptr);
  EXPECT_EQ(bg.Cause(), nullptr);
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.WaitFor(Duration::Milliseconds(5)));
  // Without a core the callback is dropped, not stored. Real ids start at 1, so 0 is free to mean
  // that nothing was registered, and RemoveOnCancel ignores it.
  EXPECT_EQ(bg.OnCancel([] { FAIL() << "background ran a cancel callback"; }), 0u);
}

TEST(ContextTest, CancellationFlowsFromParentToChildrenOnly) {
  auto [root, cancel_root] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(root);
  static const ContextKey<int> kKey{"k"};
  // A value node has no core of its own and borrows the one from child. So valued ends together
  // with child, and grandchild below registers directly with child's core.
  Context valued = WithValue(child, kKey, 5);
  auto [grandchild, cancel_grandchild] = WithCancel(valued);
  auto [sibling, cancel_sibling] = WithCancel(root);

  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(valued.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Err(), Canceled());
  EXPECT_FALSE(root.Done()) << "a child's cancel must not reach its parent";
  EXPECT_FALSE(sibling.Done());

  cancel_root();
  EXPECT_TRUE(sibling.Done());
  EXPECT_EQ(sibling.Err(), Canceled());
  EXPECT_EQ(sibling.Err().Error(), "context canceled");
  // Cancel returns early once the core is done, so neither the error nor the cause is written
  // twice.
  cancel_root();  // idempotent
  cancel_sibling();
  cancel_grandchild();
  EXPECT_EQ(sibling.Err(), Canceled());
}

TEST(ContextTest, ChildOfCancelledParentStartsCancelled) {
  auto [parent, cancel] = WithCancelCause(Background());
  const error why = NewError("shutting down");
  cancel(why);
  // The parent is already done, so the child is not registered with it. It is cancelled during
  // creation with copies of the parent's error and cause.
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Err(), Canceled());
  EXPECT_EQ(child.Cause(), why);
  cancel_child();
}

TEST(ContextTest, CauseIsKeptAndPassedDown) {
  auto [ctx, cancel] = WithCancelCause(Background());
  auto [child, cancel_child] = WithCancel(ctx);
  EXPECT_EQ(ctx.Cause(), nullptr);
  const error why = NewError("queue closed");
  cancel(why);
  // The first cancel wins: err and cause are set once, together with done.
  cancel(NewError("later cause is ignored"));
  EXPECT_EQ(ctx.Err(), Canceled());
  EXPECT_EQ(ctx.Cause(), why);
  EXPECT_EQ(child.Cause(), why);

  auto [plain, cancel_plain] = WithCancel(Background());
  cancel_plain();
  EXPECT_EQ(plain.Cause(), Canceled());
  auto [no_cause, cancel_no_cause] = WithCancelCause(Background());
  // A null cause is replaced by the error itself, so a cancelled context does not report a null
  // cause.
  cancel_no_cause(nullptr);
  EXPECT_EQ(no_cause.Cause(), Canceled());
}

TEST(ContextTest, DeadlineFiresWithoutAnyoneWaiting) {
  auto [ctx, cancel] = WithTimeout(Background(), Duration::Milliseconds(30));
  ASSERT_TRUE(ctx.Deadline().has_value());
  std::promise<void> fired;
  // Waiting on a promise rather than on ctx is the point here: ctx's own waits check the deadline
  // themselves and would succeed even if the timer thread did not fire. A second run of the
  // callback would make set_value throw.
  ctx.OnCancel([&] { fired.set_value(); });
  ASSERT_EQ(fired.get_future().wait_for(kLongWait), std::future_status::ready);
  EXPECT_EQ(ctx.Err(), DeadlineExceeded());
  EXPECT_EQ(ctx.Err().Error(), "context deadline exceeded");
  EXPECT_TRUE(IsTimeout(ctx.Err()));
  EXPECT_EQ(ctx.Cause(), DeadlineExceeded());
  cancel();
  EXPECT_EQ(ctx.Err(), DeadlineExceeded()) << "cancel after the deadline changes nothing";
}

TEST(ContextTest, DeadlineWithItsOwnCause) {
  const error why = NewError("pull took too long");
  auto [ctx, cancel] = WithTimeoutCause(Background(), Duration::Milliseconds(20), why);
  // The child inherits both the deadline and its cause. It may see the deadline pass before its
  // parent does, and must still end with the same cause.
  auto [child, cancel_child] = WithCancel(ctx);
  EXPECT_TRUE(child.WaitFor(Duration(kLong)));
  EXPECT_EQ(ctx.Err(), DeadlineExceeded());
  EXPECT_EQ(ctx.Cause(), why);
  EXPECT_EQ(child.Cause(), why) << "the cause travels to children";
  cancel();
  EXPECT_EQ(ctx.Cause(), why);

  // Cancelled before the deadline: the plain cancellation.
  auto [early, cancel_early] = WithTimeoutCause(Background(), Duration::Hours(1), why);
  // The custom cause is used only when the deadline expires; an explicit cancel passes Canceled
  // for both error and cause.
  cancel_early();
  EXPECT_EQ(early.Err(), Canceled());
  EXPECT_EQ(early.Cause(), Canceled());

  // A parent deadline that comes first keeps the parent's cause; a past one
  // is done at once with this cause.
  auto [parent, cancel_parent] = WithTimeout(Background(), Duration::Milliseconds(10));
  // The parent's 10 ms come before the requested hour, so this becomes a plain WithCancel and why
  // is dropped. The parent has no cause of its own, which leaves DeadlineExceeded.
  auto [inner, cancel_inner] = WithTimeoutCause(parent, Duration::Hours(1), why);
  EXPECT_TRUE(inner.WaitFor(Duration(kLong)));
  EXPECT_EQ(inner.Cause(), DeadlineExceeded());
  auto [past, cancel_past] = WithDeadlineCause(Background(), steady_clock::now() - milliseconds(1), why);
  EXPECT_EQ(past.Err(), DeadlineExceeded());
  EXPECT_EQ(past.Cause(), why);
  cancel_child();
  cancel_parent();
  cancel_inner();
  cancel_past();
}

TEST(ContextTest, WaitReturnsAtTheDeadline) {
  auto [ctx, cancel] = WithTimeout(Background(), Duration::Milliseconds(20));
  const auto start = steady_clock::now();
  // The wait sleeps until the earlier of its own limit and the context's deadline, here 20 ms
  // against 10 s, and expires the context itself if the timer thread is late.
  EXPECT_TRUE(ctx.WaitFor(Duration(kLongWait)));
  EXPECT_LT(steady_clock::now() - start, kLongWait);
  EXPECT_EQ(ctx.Err(), DeadlineExceeded());
  cancel();
}

TEST(ContextTest, ChildKeepsTheEarlierDeadline) {
  auto [parent, cancel_parent] = WithTimeout(Background(), Duration::Milliseconds(20));
  auto [child, cancel_child] = WithTimeout(parent, Duration::Seconds(3600));
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  auto [later, cancel_later] = WithCancel(child);
  EXPECT_TRUE(later.WaitFor(Duration(kLongWait)));
  EXPECT_EQ(later.Err(), DeadlineExceeded());
  EXPECT_TRUE(child.Done());
  cancel_parent();
  cancel_child();
  cancel_later();
}

TEST(ContextTest, PastDeadlineIsDoneAtOnce) {
  // The deadline is checked before arming, so the context expires during creation and does not
  // enter the timer queue.
  auto [ctx, cancel] = WithDeadline(Background(), steady_clock::now() - milliseconds(1));
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Err(), DeadlineExceeded());
  cancel();
}

TEST(ContextTest, CancelBeforeDeadlineGivesCanceled) {
  auto [ctx, cancel] = WithTimeout(Background(), Duration::Seconds(3600));
  // The 5 ms limit runs out long before the deadline, so the wait gives false and leaves the
  // context live.
  EXPECT_FALSE(ctx.WaitFor(Duration::Milliseconds(5)));
  cancel();
  EXPECT_EQ(ctx.Err(), Canceled());
}

TEST(ContextTest, ValuesByKeyObject) {
  static const ContextKey<std::string> kUser{"user"};
  static const ContextKey<std::string> kForged{"user"};  // same name, other key
  static const ContextKey<int> kCount{"count"};
  Context a = WithValue(Background(), kUser, std::string("alice"));
  auto [b, cancel] = WithCancel(a);
  Context c = WithValue(b, kCount, 3);
  Context d = WithValue(c, kUser, std::string("bob"));

  ASSERT_NE(c.Value(kUser), nullptr);
  EXPECT_EQ(*c.Value(kUser), "alice");
  EXPECT_EQ(*d.Value(kUser), "bob") << "the nearest value wins";
  EXPECT_EQ(*d.Value(kCount), 3);
  EXPECT_EQ(a.Value(kCount), nullptr);
  EXPECT_EQ(d.Value(kForged), nullptr);
  EXPECT_EQ(Background().Value(kUser), nullptr);
  cancel();
  // d reaches b's core through two value nodes. Value lookup walks the parent chain without
  // looking at cancellation, so values stay readable afterwards.
  EXPECT_TRUE(d.Done());
  EXPECT_EQ(*d.Value(kUser), "bob");
}

TEST(ContextTest, OnCancelCallbacks) {
  auto [ctx, cancel] = WithCancel(Background());
  int runs = 0, removed_runs = 0;
  ctx.OnCancel([&] { ++runs; });
  uint64_t id = ctx.OnCancel([&] { ++removed_runs; });
  ctx.RemoveOnCancel(id);
  cancel();
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(removed_runs, 0);
  // Registered after cancellation: runs at once.
  ctx.OnCancel([&] { ++runs; });
  EXPECT_EQ(runs, 2);
}

// Runs under ThreadSanitizer: what a callback uses is released right after
// RemoveOnCancel, as the callers do (an eventfd, a transfer on the stack).
TEST(ContextConcurrencyTest, RemoveOnCancelWaitsForItsRunningCallback) {
  auto [ctx, cancel] = WithCancel(Background());
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  auto resource = std::make_unique<int>(0);
  int* seen = resource.get();
  uint64_t id = ctx.OnCancel([&entered, released, seen] {
    entered.set_value();
    released.wait();
    *seen = 1;
  });
  // Removed before its turn (the first one is still running): never runs.
  std::atomic<bool> laterRan{false};
  // Callbacks run one at a time in id order, so this one stays queued while the first blocks on
  // released.
  uint64_t later = ctx.OnCancel([&laterRan] { laterRan = true; });
  std::thread canceller([cancel = cancel] { cancel(); });
  entered.get_future().wait();
  // Still queued, so it is erased and the call returns at once, without waiting for the other
  // callback that is running.
  ctx.RemoveOnCancel(later);
  std::atomic<bool> removed{false};
  std::thread remover([&] {
    ctx.RemoveOnCancel(id);
    removed = true;
  });
  // Gives remover time to block. If it starts late the check below still passes, so a slow machine
  // cannot cause a false failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(removed) << "RemoveOnCancel returned while its callback was running";
  release.set_value();
  remover.join();
  EXPECT_EQ(*resource, 1);
  // Freed before canceller is joined, so only RemoveOnCancel's return guarantees that the callback
  // has finished with it.
  resource.reset();
  canceller.join();
  EXPECT_FALSE(laterRan);
}

TEST(ContextTest, ACallbackMayRemoveItself) {
  auto [ctx, cancel] = WithCancel(Background());
  uint64_t id = 0;
  int runs = 0;
  // id is captured by reference because it is assigned only after OnCancel returns. Inside the
  // callback, RemoveOnCancel sees that the running thread is its own and does not wait; waiting
  // would deadlock.
  id = ctx.OnCancel([&] {
    ++runs;
    ctx.RemoveOnCancel(id);
  });
  cancel();
  EXPECT_EQ(runs, 1);
}

// Runs under ThreadSanitizer (`make tsan`).
TEST(ContextConcurrencyTest, EightWaitersWakeOnCancel) {
  auto [root, cancel] = WithCancel(Background());
  std::atomic<int> woke{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Waiters block on their own child cores, so waking them depends on root's cancel reaching
      // every registered child. A thread that gets here after the cancel receives a child already
      // cancelled and still counts.
      auto [mine, cancel_mine] = WithCancel(root);
      if (i % 2 == 0) {
        mine.Wait();
        woke.fetch_add(1);
      } else if (mine.WaitFor(Duration(kLongWait))) {
        woke.fetch_add(1);
      }
      EXPECT_EQ(mine.Err(), Canceled());
      cancel_mine();
    });
  }
  std::this_thread::sleep_for(milliseconds(20));
  cancel();
  for (auto& t : threads) t.join();
  EXPECT_EQ(woke.load(), 8);
}

TEST(ContextConcurrencyTest, ManyTimeoutsFromEightThreads) {
  std::vector<std::jthread> threads;
  std::atomic<int> expired{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 50; ++k) {
        const bool cancel_first = k % 2 == 0;
        // Odd k gives timeouts of 1, 0 and 2 ms in turn (k = 1, 3, 5); the 0 ms ones expire during
        // creation, the others race the timer thread against the waiter.
        auto [ctx, cancel] =
            WithTimeout(Background(), cancel_first ? Duration::Hours(1) : Duration::Milliseconds(k % 3));
        if (cancel_first) cancel();  // removed from the timer before it fires
        // The wait is also true for contexts cancelled by hand, so Err decides which ones count as
        // expired.
        if (ctx.WaitFor(Duration(kLongWait)) && ctx.Err() == DeadlineExceeded()) expired.fetch_add(1);
        cancel();
      }
      (void)i;
    });
  }
  for (auto& t : threads) t.join();
  // Of the 50 rounds per thread, the 25 with odd k expire, giving 200 in total.
  EXPECT_EQ(expired.load(), 8 * 25);
}

}  // namespace
}  // namespace framework::core::lang
