/*
 * Exercises Channel in its buffered and hand-off forms, first with one or two threads per test and
 * then under contention. The small tests pin down what a blocked call returns when an item
 * arrives, the deadline passes, a stop is requested or the channel closes, and who owns the item
 * afterwards. They wait for an observable state of the channel before acting, or sleep only where
 * a late thread cannot fail the test. The load tests join the senders before closing and the
 * receivers after, then account for the items delivered.
 */
#include "framework/core/lang/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace framework::core::lang {
namespace {

using std::chrono::milliseconds;
// Upper bound for waits that should end by themselves. It must stay well below the 30 second
// deadlines used with stop tokens, or an elapsed time under kLong would no longer prove that the
// stop ended the wait.
constexpr auto kLong = std::chrono::seconds(10);

// Waits (bounded) until `pred` holds.
template <class F>
bool Eventually(F pred) {
  const auto end = std::chrono::steady_clock::now() + kLong;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(milliseconds(1));
  }
  // One last look after the deadline, in case the condition became true during the final sleep.
  return pred();
}

TEST(ChannelTest, BufferedKeepsOrderAndDrainsAfterClose) {
  Channel<std::string> ch(3);
  EXPECT_TRUE(ch.Send("a"));
  EXPECT_TRUE(ch.Send("b"));
  EXPECT_TRUE(ch.TrySend("c"));
  EXPECT_FALSE(ch.TrySend("d")) << "full";
  EXPECT_EQ(ch.Size(), 3u);
  ch.Close();
  // A second Close must be harmless and must not discard the three queued items, which are drained
  // below through three different receive calls.
  ch.Close();
  EXPECT_FALSE(ch.Send("e"));
  EXPECT_FALSE(ch.TrySend("e"));
  EXPECT_EQ(ch.Receive(), "a");
  EXPECT_EQ(ch.TryReceive(), "b");
  std::string out;
  EXPECT_EQ(ch.ReceiveFor(Duration::Milliseconds(1), out), RecvStatus::kOk);
  EXPECT_EQ(out, "c");
  EXPECT_EQ(ch.Receive(), std::nullopt);
  EXPECT_EQ(ch.ReceiveFor(Duration::Milliseconds(1), out), RecvStatus::kClosed);
}

TEST(ChannelTest, ReceiveForTimesOut) {
  Channel<int> ch(1);
  int out = 0;
  EXPECT_EQ(ch.ReceiveFor(Duration::Milliseconds(10), out), RecvStatus::kTimeout);
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
}

TEST(ChannelTest, BlockedSendWakesOnClose) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.Send(1));
  auto blocked = std::async(std::launch::async, [&] { return ch.Send(2); });
  // A thread that starts late also times out here, so a slow machine cannot fail this check; only
  // a Send that returns too early can.
  EXPECT_EQ(blocked.wait_for(milliseconds(20)), std::future_status::timeout) << "full: Send must wait";
  ch.Close();
  ASSERT_EQ(blocked.wait_for(kLong), std::future_status::ready);
  EXPECT_FALSE(blocked.get());
  // The item queued before Close survives it, while the 2 never entered the queue and so is not
  // seen.
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.Receive(), std::nullopt);
}

TEST(ChannelTest, HandOffSendReturnsOnlyAfterTheItemIsTaken) {
  Channel<int> ch(0);
  std::atomic<bool> returned{false};
  auto sender = std::async(std::launch::async, [&] {
    const bool ok = ch.Send(7);
    returned = true;
    return ok;
  });
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_FALSE(returned.load()) << "no receiver yet";
  EXPECT_EQ(ch.Receive(), 7);
  ASSERT_EQ(sender.wait_for(kLong), std::future_status::ready);
  EXPECT_TRUE(sender.get());
}

TEST(ChannelTest, HandOffCloseFailsTheWaitingSender) {
  Channel<int> ch(0);
  auto sender = std::async(std::launch::async, [&] { return ch.Send(7); });
  // Size counts an offered item, and the sender releases the lock only by waiting, so 1 means it
  // is blocked in Send. Closing earlier could hit the closed check at the top of Send and leave
  // the withdrawal untested.
  ASSERT_TRUE(Eventually([&] { return ch.Size() == 1; }));
  ch.Close();
  ASSERT_EQ(sender.wait_for(kLong), std::future_status::ready);
  EXPECT_FALSE(sender.get());
  EXPECT_EQ(ch.Receive(), std::nullopt) << "the withdrawn item is not delivered";
  EXPECT_FALSE(ch.Send(8));
}

TEST(ChannelTest, HandOffTrySendNeedsAWaitingReceiver) {
  Channel<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1)) << "nobody is receiving";
  auto receiver = std::async(std::launch::async, [&] { return ch.Receive(); });
  // Retries until the receiver has registered as waiting: one waiting receiver against zero queued
  // items lets the offer in.
  ASSERT_TRUE(Eventually([&] { return ch.TrySend(2); }));
  // Refused whichever way the threads run: the receiver is still counted and 2 is queued (1
  // against 1), or it has taken 2 and left (0 against 0).
  EXPECT_FALSE(ch.TrySend(3)) << "the one receiver is already promised an item";
  ASSERT_EQ(receiver.wait_for(kLong), std::future_status::ready);
  EXPECT_EQ(receiver.get(), 2);
}

TEST(ChannelTest, HandOffTryReceiveTakesAWaitingSendersItem) {
  Channel<int> ch(0);
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
  auto sender = std::async(std::launch::async, [&] { return ch.Send(5); });
  std::optional<int> got;
  // TryReceive does not register as a waiting receiver, so it succeeds only once the sender's
  // offer is in the queue; hence the polling.
  ASSERT_TRUE(Eventually([&] { return (got = ch.TryReceive()).has_value(); }));
  EXPECT_EQ(*got, 5);
  EXPECT_TRUE(sender.get());
}

// A send with a deadline that is not met leaves the item with the sender and
// nothing of it in the channel, on both kinds of channel.
TEST(ChannelTest, SendUntilTimesOutKeepingTheItem) {
  for (size_t capacity : {size_t{0}, size_t{1}}) {
    Channel<std::string> ch(capacity);
    if (capacity > 0) {
      ASSERT_TRUE(ch.Send("first"));
    }
    std::string item = "kept";
    EXPECT_EQ(ch.SendFor(item, Duration::Milliseconds(20)), SendStatus::kTimeout) << capacity;
    EXPECT_EQ(item, "kept") << capacity;
    // Equal to the capacity in both rounds: 0 once the hand-off offer is withdrawn, 1 for the item
    // that filled the buffer.
    EXPECT_EQ(ch.Size(), capacity) << capacity;
    if (capacity > 0) {
      EXPECT_EQ(ch.TryReceive(), "first");
    }
    EXPECT_EQ(ch.TryReceive(), std::nullopt) << "the withdrawn offer is not delivered: " << capacity;
  }
}

TEST(ChannelTest, SendUntilHandsOffToAReceiver) {
  Channel<std::string> ch(0);
  auto receiver = std::async(std::launch::async, [&] { return ch.Receive(); });
  std::string item = "x";
  EXPECT_EQ(ch.SendFor(item, Duration::Seconds(10)), SendStatus::kOk);
  EXPECT_EQ(receiver.get(), "x");
}

// A stop request from another thread ends the wait long before the deadline.
TEST(ChannelTest, SendUntilReturnsOnAStopRequest) {
  for (size_t capacity : {size_t{0}, size_t{1}}) {
    Channel<int> ch(capacity);
    if (capacity > 0) {
      ASSERT_TRUE(ch.Send(1));
    }
    std::stop_source wake;
    auto stopper = std::async(std::launch::async, [&] {
      std::this_thread::sleep_for(milliseconds(20));
      wake.request_stop();
    });
    int item = 9;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ch.SendFor(item, Duration::Seconds(30), wake.get_token()), SendStatus::kStopped) << capacity;
    EXPECT_LT(std::chrono::steady_clock::now() - start, kLong) << capacity;
    // The hand-off path moves the item into the queue while it waits, so this checks that it was
    // moved back.
    EXPECT_EQ(item, 9);
    stopper.get();
    // A token stopped beforehand returns at once.
    EXPECT_EQ(ch.SendFor(item, Duration::Seconds(30), wake.get_token()), SendStatus::kStopped) << capacity;
    ch.Close();
    // Called without a stop token, since the one above stays stopped for good; only the closed
    // channel can end this call early.
    EXPECT_EQ(ch.SendFor(item, Duration::Seconds(30)), SendStatus::kClosed) << capacity;
  }
}

TEST(ChannelTest, ReceiveForReturnsOnAStopRequestButTakesAQueuedItemFirst) {
  Channel<int> ch(2);
  std::stop_source wake;
  auto stopper = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(milliseconds(20));
    wake.request_stop();
  });
  int out = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ch.ReceiveFor(Duration::Seconds(30), out, wake.get_token()), RecvStatus::kStopped);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kLong);
  stopper.get();
  ASSERT_TRUE(ch.Send(5));
  // The token is still stopped, but a queued item takes precedence over the stop.
  EXPECT_EQ(ch.ReceiveFor(Duration::Seconds(30), out, wake.get_token()), RecvStatus::kOk);
  EXPECT_EQ(out, 5);
  ch.Close();
  // With the queue empty, closed takes precedence over stopped.
  EXPECT_EQ(ch.ReceiveFor(Duration::Seconds(30), out, wake.get_token()), RecvStatus::kClosed);
}

// The concurrency tests below run under ThreadSanitizer (`make tsan`).
void ProducersAndConsumers(size_t capacity) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 500;
  Channel<int> ch(capacity);
  std::atomic<int> send_failures{0};
  std::vector<std::jthread> producers, consumers;
  // Each consumer appends only to its own vector, so no lock is needed; the vectors are read after
  // the consumers are joined.
  std::vector<std::vector<int>> received(kThreads);
  for (int c = 0; c < kThreads; ++c) {
    consumers.emplace_back([&, c] {
      while (auto v = ch.Receive()) received[c].push_back(*v);
    });
  }
  for (int p = 0; p < kThreads; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerThread; ++i) {
        // Makes each value unique and lets the producer be recovered by division: producer 2 sends
        // 1203 as its item 203, and 1203 / 500 is 2.
        if (!ch.Send(p * kPerThread + i)) send_failures.fetch_add(1);
      }
    });
  }
  // Producers must finish before Close, or their remaining sends would fail. Close then lets the
  // consumers drain the queue and leave their loops, so they are joined last.
  for (auto& t : producers) t.join();
  ch.Close();
  for (auto& t : consumers) t.join();
  EXPECT_EQ(send_failures.load(), 0);
  std::set<int> all;
  size_t total = 0;
  for (int c = 0; c < kThreads; ++c) {
    total += received[c].size();
    all.insert(received[c].begin(), received[c].end());
    // Items of one producer arrive at one consumer in the order sent.
    std::vector<int> last(kThreads, -1);
    for (int v : received[c]) {
      // Starting from -1 lets the very first value, 0, pass.
      EXPECT_GT(v, last[v / kPerThread]) << "capacity " << capacity;
      last[v / kPerThread] = v;
    }
  }
  EXPECT_EQ(total, static_cast<size_t>(kThreads * kPerThread)) << "capacity " << capacity;
  // The total alone could hide one lost item behind one delivered twice; the set of distinct
  // values exposes that.
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread)) << "capacity " << capacity;
}

TEST(ChannelConcurrencyTest, BufferedEightProducersEightConsumers) { ProducersAndConsumers(4); }
TEST(ChannelConcurrencyTest, HandOffEightProducersEightConsumers) { ProducersAndConsumers(0); }

TEST(ChannelConcurrencyTest, CloseWhileEightThreadsWait) {
  Channel<int> ch(0);
  std::vector<std::future<bool>> senders;
  std::vector<std::future<std::optional<int>>> receivers;
  for (int i = 0; i < 4; ++i) senders.push_back(std::async(std::launch::async, [&ch, i] { return ch.Send(i); }));
  // The idle receivers need a channel of their own: on ch they would take the senders' items.
  Channel<int> empty(2);
  for (int i = 0; i < 4; ++i) receivers.push_back(std::async(std::launch::async, [&empty] { return empty.Receive(); }));
  // All four offers must be in place before two are taken, so that Close finds exactly two senders
  // blocked.
  ASSERT_TRUE(Eventually([&] { return ch.Size() == 4; }));
  // Take two items; the other two senders are still blocked when we close.
  EXPECT_TRUE(ch.Receive().has_value());
  EXPECT_TRUE(ch.Receive().has_value());
  ch.Close();
  empty.Close();
  int ok = 0;
  for (auto& s : senders) {
    ASSERT_EQ(s.wait_for(kLong), std::future_status::ready);
    ok += s.get() ? 1 : 0;
  }
  EXPECT_EQ(ok, 2);
  for (auto& r : receivers) {
    ASSERT_EQ(r.wait_for(kLong), std::future_status::ready);
    EXPECT_EQ(r.get(), std::nullopt);
  }
}

TEST(ChannelConcurrencyTest, TimedReceiversUnderLoad) {
  Channel<int> ch(2);
  std::atomic<int> got{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      int v;
      for (;;) {
        // The short wait makes timeouts compete with arriving items. A timeout just goes round
        // again, and kClosed comes only after the queue is drained.
        RecvStatus s = ch.ReceiveFor(Duration::Milliseconds(1), v);
        if (s == RecvStatus::kClosed) return;
        if (s == RecvStatus::kOk) got.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 300; ++k) ASSERT_TRUE(ch.Send(k));
    });
  }
  // Threads 0 to 3 receive and 4 to 7 send. The senders are joined first so that Close cannot fail
  // a send, and all 4 * 300 = 1200 items are counted.
  for (size_t i = 4; i < threads.size(); ++i) threads[i].join();
  ch.Close();
  for (size_t i = 0; i < 4; ++i) threads[i].join();
  EXPECT_EQ(got.load(), 1200);
}

}  // namespace
}  // namespace framework::core::lang
