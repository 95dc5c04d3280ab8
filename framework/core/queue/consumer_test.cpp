/*
 * Checks consumer registration, exclusive acquisition, offset commits, lag and backend routing by
 * calling the queue functions against an in-memory store and a fake backend. The fixture clears
 * the process-wide registries, then installs the store, a timestamp-only stats sink, the backend
 * and a queue named "q" before each test. Tests steer the backend through its public fields, such
 * as offsets or fail_acquire, and read its call counters to see whether a request got that far.
 * Time moves only through a fake clock, so expiry is tested without waiting. Many checks compare
 * exact error or panic texts, so rewording a message in the queue code breaks them.
 */
#include "framework/core/queue/consumer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <thread>

#include "framework/core/kv/kv.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/panic.h"
#include "framework/core/queue/fake_backend_test_support.h"
#include "framework/core/locker/memory_store_test_support.h"
#include "framework/core/stats/stats.h"
#include "framework/core/util/testing/panic_text.h"

namespace framework::core::queue {
namespace {

using framework::core::util::testing::PanicText;

// Keeps time stamps only, which is what consumer activity needs.
class TimestampStats : public stats::StatsInterface {
 public:
  void Absolute(const std::string&, const std::string&, int64_t) override {}
  void Decrement(const std::string&, const std::string&) override {}
  void DecrementBy(const std::string&, const std::string&, int64_t) override {}
  void Gauge(const std::string&, const std::string&, int64_t) override {}
  // An unknown key is an error rather than a zero time, which would read as activity at the epoch.
  lang::Result<lang::Time> GetTimestamp(const std::string& category, const std::string& key) override {
    std::lock_guard lock(mu_);
    auto it = stamps_.find(category + "/" + key);
    if (it == stamps_.end()) return lang::Fail(lang::NewError("not found"));
    return it->second;
  }
  void Increment(const std::string&, const std::string&) override {}
  void IncrementBy(const std::string&, const std::string&, int64_t) override {}
  void RecordTimestamp(const std::string& category, const std::string& key, lang::Time t) override {
    std::lock_guard lock(mu_);
    stamps_[category + "/" + key] = t;
  }
  int64_t Stat(const std::string&, const std::string&) override { return 0; }
  std::string StatsAll() override { return ""; }
  void Timing(const std::string&, const std::string&, int64_t) override {}

 private:
  // Guards stamps_, because queue functions may be called from several threads at once, as the
  // race test does.
  std::mutex mu_;
  std::map<std::string, lang::Time> stamps_;
};

class ConsumerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kv::internal::ResetForTest();
    stats::internal::ResetForTest();
    internal::ResetConfigsForTest();
    // Registering a backend name twice panics, so without this reset the second test to register
    // "fake" would fail in its setup.
    internal::ResetBackendsForTest();
    internal::ResetFightingListForTest();
    store_ = std::make_shared<locker::testing::MemoryStore>();
    kv::Register("memory", store_);
    stats::Register(std::make_shared<TimestampStats>());
    // The same object is registered by name and as the default handler, and is kept in the fixture
    // so that tests can set failures and read counters on it.
    backend_ = std::make_shared<testing::FakeBackend>("fake");
    Register("fake", backend_);
    RegisterDefaultHandler(backend_);
    queue_ = GetOrInitConfig("q");
  }
  void TearDown() override {
    // Repeats the resets of SetUp so that the store, stats and backend made for this test don't
    // stay registered after it.
    internal::ResetFightingListForTest();
    internal::ResetBackendsForTest();
    internal::ResetConfigsForTest();
    stats::internal::ResetForTest();
    kv::internal::ResetForTest();
  }
  void Advance(std::chrono::milliseconds d) { clock_.Advance(lang::Duration(d)); }

  std::shared_ptr<locker::testing::MemoryStore> store_;
  std::shared_ptr<testing::FakeBackend> backend_;
  // A fixed start time makes an age depend on Advance alone.
  lang::FakeClock clock_{lang::Time(std::chrono::seconds(1'700'000'000))};
  QueueConfigPtr queue_;
};

TEST_F(ConsumerTest, NewConsumerConfigDefaults) {
  ConsumerConfigPtr c = NewConsumerConfig("q", "g", "c");
  // The MD5 hex of "q_g_c". The tests key the backend's committed offsets by this ID, so a change
  // in how it is derived would detach consumers from offsets already stored.
  EXPECT_EQ(c->ID, "6268f9203c0e18962bcf21ab71437e95");
  EXPECT_EQ(c->Key(), "g-c");
  EXPECT_EQ(c->Source, "dynamic");
  EXPECT_EQ(c->FetchMinBytes, 1);
  // 20 MiB, that is 20 * 1024 * 1024 bytes.
  EXPECT_EQ(c->FetchMaxBytes, 20971520);
  EXPECT_EQ(c->FetchMaxMessages, 500);
  EXPECT_EQ(c->FetchMaxWaitMs, 10000);
  EXPECT_EQ(c->ConsumeTimeoutInSeconds, 60);
  EXPECT_EQ(c->EOFMaxRetryTimes, 10);
  EXPECT_EQ(c->EOFRetryDelayInMs, 500);
  EXPECT_EQ(c->ClientExpiredInSeconds, 60);
  EXPECT_EQ(c->GetFetchMaxWaitMs(), lang::Duration::Seconds(10));
  EXPECT_EQ(c->String(), "group:g,name:c,id:6268f9203c0e18962bcf21ab71437e95,source:dynamic, simple:false");
}

TEST_F(ConsumerTest, ConsumersOfAQueueAreOneStoredObject) {
  ConsumerConfigPtr first = GetOrInitConsumerConfig(queue_->ID, "g", "c");
  ConsumerConfigPtr again = GetOrInitConsumerConfig(queue_->ID, "g", "c");
  EXPECT_EQ(again->ID, first->ID);
  GetOrInitConsumerConfig(queue_->ID, "g", "d");

  auto stored = store_->GetValue("queue_consumers", queue_->ID);
  ASSERT_TRUE(stored && stored->has_value());
  auto parsed = lang::json::Parse(**stored);
  ASSERT_TRUE(parsed);
  const lang::Map& top = parsed->AsMap();
  ASSERT_EQ(top.size(), 2u);
  ASSERT_TRUE(top.contains("g-c") && top.contains("g-d"));
  std::string text = **stored;
  // Compares raw text rather than parsed values, which also pins the JSON field names and their
  // order.
  EXPECT_NE(text.find(R"("id":")" + first->ID + R"(","source":"dynamic","group":"g","name":"c")"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("client_expired_in_seconds":60,"CommitLocker":{}})"), std::string::npos) << text;

  ConsumerMap all = GetConsumerConfigsByQueueID(queue_->ID);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all["g-d"]->FetchMaxMessages, 500);
  // Lookup by ID has to work although the stored object is keyed by "group-name".
  ASSERT_NE(GetConsumerConfigID(queue_->ID, first->ID), nullptr);

  auto removed = RemoveConsumer(queue_->ID, "g-c");
  ASSERT_TRUE(removed && *removed);
  EXPECT_EQ(GetConsumerConfig(queue_->ID, "g", "c"), nullptr);
  auto missing = RemoveConsumer("no-such-queue", "g-c");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Error(), "consumer not found");

  auto all_removed = RemoveAllConsumers(queue_);
  ASSERT_TRUE(all_removed && *all_removed);
  // "g-d" was still registered before RemoveAllConsumers; afterwards the queue's key itself must
  // be gone, not left holding an empty object.
  auto exists = store_->ExistsKey("queue_consumers", queue_->ID);
  EXPECT_FALSE(*exists);
}

TEST_F(ConsumerTest, SixteenClientsRaceForOneConsumer) {
  ConsumerConfigPtr c = GetOrInitConsumerConfig(queue_->ID, "g", "c");
  // Holds the winner inside the backend for a while so that the other clients arrive meanwhile. If
  // the holder were entered only after the backend call, several clients would get through here.
  backend_->acquire_pause_ms = 10;
  constexpr int kClients = 16;
  std::barrier start(kClients);
  std::atomic<int> acquired{0};
  std::atomic<int> refused{0};
  std::vector<std::jthread> clients;
  for (int i = 0; i < kClients; ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    clients.emplace_back([&, i] {
      start.arrive_and_wait();
      auto got = AcquireConsumer(queue_, c, "client-" + std::to_string(i));
      if (got) {
        acquired++;
      } else if (got.error().Error() == "the consumer is in fighting list") {
        refused++;
      }
    });
  }
  // Destroying the jthreads joins them, so the counters are final when read below.
  clients.clear();
  EXPECT_EQ(acquired.load(), 1);
  EXPECT_EQ(refused.load(), kClients - 1);
  // Losers must be turned away by the fighting list before the backend is reached.
  EXPECT_EQ(backend_->acquire_calls.load(), 1);
}

TEST_F(ConsumerTest, InactiveHolderExpires) {
  ConsumerConfigPtr c = GetOrInitConsumerConfig(queue_->ID, "g", "c");
  ASSERT_TRUE(AcquireConsumer(queue_, c, "A"));
  // Stamps the activity time from which the holder's age is measured below.
  c->KeepActive();
  EXPECT_TRUE(AcquireConsumer(queue_, c, "A")) << "the holder may acquire again";

  auto refused = AcquireConsumer(queue_, c, "B");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Error(), "the consumer is in fighting list");
  EXPECT_TRUE(lang::Is(refused.error(), ErrConsumerContended())) << "callers decide on the identity";

  // The age is cut to whole seconds before the comparison: 60.9 s counts as 60, and 60 is not
  // greater than the timeout of 60.
  Advance(std::chrono::milliseconds(60'900));  // 60 whole seconds: not above the timeout
  refused = AcquireConsumer(queue_, c, "B");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Error(), "the consumer is in fighting list");

  Advance(std::chrono::milliseconds(100));  // 61 s
  // This attempt only removes the stale entry and still fails; B gets the consumer with its next
  // call. The age of 61 also shows that B's refused attempts did not refresh the activity time.
  auto expired = AcquireConsumer(queue_, c, "B");
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().Error(),
            "consumer:g-c is already in fighting list, but expired in: 61, remove it from the fighting list");
  EXPECT_FALSE(lang::Is(expired.error(), ErrConsumerContended()));

  EXPECT_TRUE(AcquireConsumer(queue_, c, "B"));
  // The stamp belongs to the consumer, not to the client. Without a new one it would still be 61 s
  // old, and A's attempt would find B expired instead of being refused as contended.
  c->KeepActive();
  auto a_again = AcquireConsumer(queue_, c, "A");
  ASSERT_FALSE(a_again);
  EXPECT_EQ(a_again.error().Error(), "the consumer is in fighting list");
}

TEST_F(ConsumerTest, ZeroTimeoutNeverExpiresAndReleaseFreesTheConsumer) {
  ConsumerConfigPtr c = GetOrInitConsumerConfig(queue_->ID, "g", "c");
  // Zero switches expiry off; otherwise the 86,400 s that pass below would exceed it and the
  // holder would be dropped.
  c->ConsumeTimeoutInSeconds = 0;
  auto held = AcquireConsumer(queue_, c, "A");
  ASSERT_TRUE(held);
  c->KeepActive();
  Advance(std::chrono::hours(24));
  auto refused = AcquireConsumer(queue_, c, "B");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Error(), "the consumer is in fighting list");

  // A false error value means success.
  EXPECT_FALSE(ReleaseConsumer(queue_, c, *held));
  EXPECT_TRUE(AcquireConsumer(queue_, c, "B"));
}

TEST_F(ConsumerTest, FailedBackendAcquireLeavesNoHolder) {
  ConsumerConfigPtr c = GetOrInitConsumerConfig(queue_->ID, "g", "c");
  backend_->fail_acquire = true;
  auto failed = AcquireConsumer(queue_, c, "A");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Error(), "backend refused");
  backend_->fail_acquire = false;
  // Uses B because A, if its entry had been left behind, could acquire again as the holder and
  // hide the leftover.
  EXPECT_TRUE(AcquireConsumer(queue_, c, "B"));
}

TEST_F(ConsumerTest, AcquireArgumentChecks) {
  ConsumerConfigPtr c = NewConsumerConfig(queue_->ID, "g", "c");
  EXPECT_EQ(PanicText([&] { AcquireConsumer(nullptr, c, "A"); }), "queue name can't be nil");
  EXPECT_EQ(PanicText([&] { AcquireConsumer(queue_, nullptr, "A"); }), "consumer can't be nil");
  // An empty client id is treated as a missing one.
  EXPECT_EQ(PanicText([&] { AcquireConsumer(queue_, c, ""); }), "clientID can't be nil");
}

TEST_F(ConsumerTest, CommitNeedsARegisteredConsumer) {
  // Builds the object without registering it, so the queue has no consumers yet.
  ConsumerConfigPtr c = NewConsumerConfig(queue_->ID, "g", "c");
  auto refused = CommitOffset(queue_, c, NewOffset(1, 2));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Error(), "consumer g-c for queue " + queue_->ID + " was not found");
  EXPECT_EQ(backend_->commit_calls.load(), 0);

  // Registers a separate object with the same names; c, built earlier, is then accepted as it is.
  GetOrInitConsumerConfig(queue_->ID, "g", "c");
  auto committed = CommitOffset(queue_, c, NewOffset(1, 2));
  ASSERT_TRUE(committed && *committed);
  EXPECT_EQ(backend_->commit_calls.load(), 1);
}

TEST_F(ConsumerTest, EarliestAndLatestOverConsumers) {
  ConsumerConfigPtr a = GetOrInitConsumerConfig(queue_->ID, "g", "a");
  ConsumerConfigPtr b = GetOrInitConsumerConfig(queue_->ID, "g", "b");
  ConsumerConfigPtr d = GetOrInitConsumerConfig(queue_->ID, "g", "d");
  // Segments are compared before positions, so the order is 1,20 then 1,50 then 2,10, although
  // 2,10 has the smallest position. The earliest offset keeps its version 3, while the latest
  // loses its version 7.
  backend_->offsets[a->ID] = NewOffsetWithVersion(2, 10, 7);
  backend_->offsets[b->ID] = NewOffsetWithVersion(1, 50, 0);
  backend_->offsets[d->ID] = NewOffsetWithVersion(1, 20, 3);

  for (const std::string& text : {queue_->ID, std::string("q")}) {
    ConsumerOffset earliest = GetEarlierOffsetByQueueID(text);
    EXPECT_EQ(earliest.Consumers, 3) << text;
    EXPECT_EQ(earliest.Offset.EncodeToString(), "1,20,3") << text;
    ConsumerOffset latest = GetLatestOffsetByQueueID(text);
    EXPECT_EQ(latest.Consumers, 3) << text;
    EXPECT_EQ(latest.Offset.EncodeToString(), "2,10,0") << text;
  }
  EXPECT_EQ(PanicText([] { GetEarlierOffsetByQueueID("nowhere"); }), "queue [nowhere] was not found");
}

TEST_F(ConsumerTest, LagIgnoresVersionForTheQueueOnly) {
  ConsumerConfigPtr c = GetOrInitConsumerConfig(queue_->ID, "g", "c");
  backend_->latest = NewOffsetWithVersion(3, 100, 1);
  backend_->offsets[c->ID] = NewOffsetWithVersion(3, 100, 0);
  // Both offsets are at 3,100 and differ only in version, 1 against 0. The queue-wide check sees
  // no lag, while the check for one consumer does.
  EXPECT_FALSE(HasLag(queue_));
  EXPECT_TRUE(ConsumerHasLag(queue_, c));

  QueueConfigPtr lonely = GetOrInitConfig("lonely");
  EXPECT_TRUE(HasLag(lonely)) << "messages and no consumer";
}

TEST_F(ConsumerTest, StorageSizeByName) {
  // Sizes are keyed by queue ID, so the lookup below passes only if the name "q" is resolved to
  // its ID first.
  backend_->sizes[queue_->ID] = 4096;
  EXPECT_EQ(GetStorageSize("q"), 4096u);
  EXPECT_EQ(PanicText([] { GetStorageSize(""); }), "queue name can't be nil");
}

TEST_F(ConsumerTest, BackendRouting) {
  auto unknown_type = std::make_shared<QueueConfig>();
  unknown_type->Name = "typed";
  unknown_type->Type = "nothing-registered";
  RegisterConfig(unknown_type);
  ASSERT_FALSE(Push(unknown_type, "m1"));
  EXPECT_EQ(Depth(unknown_type), 1) << "an unregistered type goes to the default";

  for (lang::Duration limit : {lang::Duration::Nanoseconds(0), lang::Duration::Seconds(-1)}) {
    // Resets the recorded value so that the second round can't pass on what the first one left.
    backend_->last_pop_timeout_ns = -1;
    PopTimeout(queue_, limit);
    // Zero and negative limits both reach the backend as 5 ns.
    EXPECT_EQ(backend_->last_pop_timeout_ns.load(), 5);
  }
  // "m1" is still there because the pops above were made on another queue.
  PopTimeoutResult popped = PopTimeout(unknown_type, lang::Duration::Seconds(1));
  EXPECT_FALSE(popped.TimedOut);
  EXPECT_EQ(popped.Data, "m1");
  // The queue is listed under the backend that serves it, not under its own unregistered type.
  std::vector<std::string> listed = GetQueues()["fake"];
  EXPECT_NE(std::find(listed.begin(), listed.end(), unknown_type->ID), listed.end());

  Register("bare", std::make_shared<testing::BareBackend>());
  auto bare = std::make_shared<QueueConfig>();
  bare->Name = "bare_q";
  // This type is registered, so the default backend does not step in and the calls below panic.
  bare->Type = "bare";
  RegisterConfig(bare);
  EXPECT_EQ(PanicText([&] { Depth(bare); }), "no handler registered for queue [bare_q][bare]");
  EXPECT_EQ(PanicText([&] { AcquireProducer(bare); }), "handler is not registered");
  EXPECT_EQ(PanicText([] { Register("bare", std::make_shared<testing::BareBackend>()); }),
            "queue adapter with same name: bare already exists");

  internal::ResetBackendsForTest();
  EXPECT_EQ(PanicText([&] { Push(queue_, "x"); }), "no queue handler was found");
  // The null check comes before the handler lookup: no backend is registered here, yet the panic
  // names the queue.
  EXPECT_EQ(PanicText([] { Push(nullptr, "x"); }), "queue name can't be nil");
}

TEST_F(ConsumerTest, RecordTextForms) {
  Context ctx;
  ctx.UpdateInitOffset(0, 0, 0);
  // Set first to show that UpdateNextOffset changes segment and position but keeps version 4.
  ctx.NextOffset.Version = 4;
  ctx.UpdateNextOffset(3, 100);
  EXPECT_EQ(ctx.String(), "{0 0 0}->{3 100 4}");
  EXPECT_FALSE(ctx.Valid());
  Message m;
  m.Offset = NewOffset(1, 2);
  m.NextOffset = NewOffset(1, 9);
  m.Size = 7;
  m.Data = "payload";
  std::string text = m.String();
  // Searches for a substring, so the text before the offset is left unchecked.
  EXPECT_NE(text.find(", offset:1,2, next_offset:1,9, size:7, data:payload"), std::string::npos) << text;
}

}  // namespace
}  // namespace framework::core::queue
