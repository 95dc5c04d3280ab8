/*
 * Runs KafkaQueue against a mock cluster, with the group locks in an in-memory store, and checks
 * batches, offsets, locks, races and registration. The fixture rebuilds the process-wide state for
 * each test and wraps the administration client, so that tests can look at the requests recorded
 * by the cluster. Most tests begin with Start, which creates a topic, enables the module, pushes
 * numbered records and acquires a consumer. Another node is played by changing the configured node
 * identifier between calls. Offsets are compared as the text "partition,position,version".
 */
#include "framework/plugins/queue/kafka_queue/kafka.h"

#include <gtest/gtest.h>

#include <chrono>
#include <latch>
#include <mutex>

#include "framework/core/config/system_config.h"
#include "framework/core/env/env.h"
#include "framework/core/global/global.h"
#include "framework/core/kv/kv.h"
#include "framework/core/lang/log.h"
#include "framework/core/locker/locker.h"
#include "framework/core/locker/memory_store_test_support.h"
#include "framework/core/queue/queue_config.h"
#include "framework/core/util/testing/panic_text.h"
#include "framework/plugins/queue/kafka_queue/testing/mock_cluster.h"

namespace framework::plugins::queue::kafka_queue {
namespace {

namespace config = framework::core::config;
namespace env = framework::core::env;
namespace global = framework::core::global;
namespace kv = framework::core::kv;
namespace locker = framework::core::locker;
namespace log = framework::core::lang::log;
namespace testing_util = framework::core::util::testing;

// Counts the log records whose text begins with a prefix.
class PrefixCounter final : public log::Sink {
 public:
  explicit PrefixCounter(std::string prefix) : prefix_(std::move(prefix)) {}
  void Write(const log::Record& r) override {
    // Matching by prefix lets a test ignore the error text that follows the queue's name.
    if (r.message.starts_with(prefix_)) count++;
  }
  std::atomic<int> count{0};

 private:
  std::string prefix_;
};

// Gives each test a fresh module, an empty lock store and empty queue registries. The module is
// not enabled yet, so a test must call Enable or Start, or SetupWith with its own settings.
class KafkaQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The locks taken by the module carry this name, so it has to be known before a consumer is
    // acquired.
    SetNode("node1");
    kv::internal::ResetForTest();
    kv::Register("memory", std::make_shared<locker::testing::MemoryStore>());
    queue::internal::ResetConfigsForTest();
    queue::internal::ResetBackendsForTest();
    kq_ = std::make_shared<KafkaQueue>();
    // Must be set before Enable, because SetupWith applies the wrapper once, when it makes the
    // administration client.
    kq_->SetAdminWrapper(cluster_.AdminWrapper());
  }
  void TearDown() override {
    (void)kq_->Stop();
    // Dropped after Stop and before the store is reset: Stop releases the locks of Pop's consumers
    // and needs the store for it.
    kq_.reset();
    queue::internal::ResetBackendsForTest();
    queue::internal::ResetConfigsForTest();
    kv::internal::ResetForTest();
  }

  // Swaps in a changed copy instead of editing the shared configuration. NodeID reads it at each
  // call, so lock operations after this act as the other node.
  static void SetNode(const std::string& id) {
    auto cfg = std::make_shared<config::SystemConfig>(*global::Env()->GetSystemConfig());
    cfg->NodeConfig.ID = id;
    global::Env()->SetSystemConfig(cfg);
  }

  void Enable(int partitions = 1, int replicas = 1) {
    Config cfg;
    cfg.Enabled = true;
    cfg.Brokers = {cluster_.Bootstraps()};
    cfg.NumOfPartition = partitions;
    cfg.NumOfReplica = replicas;
    // Accepted and never read: queue q1 stays topic q1.
    cfg.Prefix = "pre_";
    kq_->SetupWith(cfg);
  }

  // Registers the definition as well, since Pop looks it up by identifier.
  static queue::QueueConfigPtr Queue(const std::string& id) {
    auto q = std::make_shared<queue::QueueConfig>();
    q->ID = id;
    q->Name = id;
    q->Type = "kafka";
    queue::RegisterConfig(q);
    return q;
  }

  // The long default wait costs nothing in a passing test, because a fetch returns as soon as its
  // count is reached; it leaves time for joining the group.
  static queue::ConsumerConfigPtr Consumer(const std::string& queue_id, const std::string& group,
                                           int64_t wait_ms = 20000) {
    auto c = queue::NewConsumerConfig(queue_id, group, "c1");
    c->FetchMaxWaitMs = wait_ms;
    return c;
  }

  // Record i holds the text of i, so on a topic with one partition the data equals the offset and
  // shows where a read began.
  void PushAll(const std::string& id, int count) {
    for (int i = 0; i < count; ++i) ASSERT_EQ(kq_->Push(id, std::to_string(i)), nullptr) << i;
  }

  // The group's committed offsets, read by a client of the test's own.
  std::map<int32_t, int64_t> Committed(const std::string& group, const std::string& topic,
                                       const std::vector<int32_t>& partitions) {
    // KafkaQueue::GetOffset reads only partition 0 and turns negative values into 0; this asks
    // Kafka directly, so a missing commit stays visible for each partition.
    Config cfg;
    cfg.Brokers = {cluster_.Bootstraps()};
    auto client = Client::Make(ClientKind::kProducer, BaseProperties(cfg));
    EXPECT_TRUE(client.has_value());
    auto offsets = NewAdmin(*client)->FetchGroupOffsets(group, topic, partitions, lang::Duration::Seconds(10));
    EXPECT_TRUE(offsets.has_value()) << (offsets ? "" : offsets.error()->Error());
    return offsets ? *offsets : std::map<int32_t, int64_t>{};
  }

  // A topic in the cluster, the module enabled, and an acquired consumer of
  // `group` on it.
  struct Acquired {
    queue::QueueConfigPtr q;
    queue::ConsumerConfigPtr c;
    queue::ConsumerAPIPtr consumer;
  };
  // The topic is created in the cluster before the module's first push, so the partition count
  // given here holds and the module's own creation request meets an existing topic.
  Acquired Start(const std::string& topic, int partitions, const std::string& group, int64_t wait_ms,
                 int push = 0) {
    cluster_.CreateTopic(topic, partitions);
    Enable();
    PushAll(topic, push);
    Acquired a{Queue(topic), Consumer(topic, group, wait_ms), nullptr};
    auto acquired = kq_->AcquireConsumer(a.q, a.c);
    EXPECT_TRUE(acquired.has_value());
    // After a failure the consumer stays null; the tests assert on it first, so they stop before
    // using it.
    if (acquired) a.consumer = *acquired;
    return a;
  }

  // Declared before kq_ and therefore destroyed after it, so the module never outlives its
  // brokers.
  testing::MockCluster cluster_;
  std::shared_ptr<KafkaQueue> kq_;
};

// Follows one batch from push to release: the lock, the offsets of each record, the context, the
// commit, the sizes and the refusal of a second node.
TEST_F(KafkaQueueTest, PushedMessagesAreFetchedCommittedAndCounted) {
  auto [q, c, consumer] = Start("q1", 1, "g", 20000, 50);
  ASSERT_NE(consumer, nullptr);
  // The lock is named after the Kafka group, made of group "g" and queue "q1".
  auto lock = locker::GetAllocateInfo(kTopicLockBucket, "g_q1");
  ASSERT_TRUE(lock.has_value());
  ASSERT_TRUE(lock->info.has_value());
  EXPECT_EQ(lock->info->ClientID, "node1");

  queue::Context ctx;
  auto batch = consumer->FetchMessages(ctx, 50);
  EXPECT_FALSE(batch.TimedOut);
  EXPECT_EQ(batch.Err, nullptr);
  ASSERT_EQ(batch.Messages.size(), 50u);
  for (int i = 0; i < 50; ++i) {
    const queue::Message& m = batch.Messages[i];
    EXPECT_EQ(m.Offset.EncodeToString(), "0," + std::to_string(i) + ",0") << i;
    // Each record's next offset is the following one, so record 49 carries 50, which is also what
    // the context ends with.
    EXPECT_EQ(m.NextOffset.EncodeToString(), "0," + std::to_string(i + 1) + ",0") << i;
    EXPECT_EQ(m.Data, std::to_string(i)) << i;
    EXPECT_EQ(m.Size, static_cast<int64_t>(m.Data.size())) << i;
    EXPECT_GT(m.Timestamp, 1700000000) << i;  // seconds
  }
  EXPECT_EQ(ctx.MessageCount, 50);
  EXPECT_EQ(ctx.InitOffset.EncodeToString(), "0,0,0");
  EXPECT_EQ(ctx.NextOffset.EncodeToString(), "0,50,0");

  // Group "g" has a live consumer, so this commit goes through it and not through the
  // administration client.
  auto committed = kq_->CommitOffset(q, c, queue::NewOffset(0, 50));
  ASSERT_TRUE(committed.has_value());
  EXPECT_TRUE(*committed);
  auto offset = kq_->GetOffset(q, c);
  ASSERT_TRUE(offset.has_value());
  EXPECT_EQ(offset->EncodeToString(), "0,50,0");
  // A group without any commit reads as position 0 and not as an error.
  auto never = kq_->GetOffset(q, Consumer("q1", "never"));
  ASSERT_TRUE(never.has_value());
  EXPECT_EQ(never->EncodeToString(), "0,0,0");
  // Still 50 after the commit: depth counts the records in the topic, not those left for a group.
  EXPECT_EQ(kq_->Depth("q1"), 50);
  EXPECT_EQ(kq_->LatestOffset(q).EncodeToString(), "0,50,0");

  // The lock belongs to node1, so the same request made as node2 must panic with the group's name.
  SetNode("node2");
  std::string refused = testing_util::PanicText([&] { (void)kq_->AcquireConsumer(q, c); });
  EXPECT_TRUE(refused.starts_with(
      "allocate consumer failed, consumer is already acquired by another node, key:g_q1 err: "))
      << refused;
  // Back to the holder, since only node1 can release the lock.
  SetNode("node1");
  EXPECT_EQ(kq_->ReleaseConsumer(q, c, consumer), nullptr);
  lock = locker::GetAllocateInfo(kTopicLockBucket, "g_q1");
  ASSERT_TRUE(lock.has_value());
  EXPECT_FALSE(lock->held);
}

// Resets the position once before the first fetch and once between fetches; both must decide where
// the next batch starts.
TEST_F(KafkaQueueTest, ResetOffsetMovesWhereTheNextFetchReads) {
  auto [q, c, consumer] = Start("q1", 1, "g", 20000, 50);
  ASSERT_NE(consumer, nullptr);
  // Before the group assigned the partition, and after.
  ASSERT_EQ(consumer->ResetOffset(0, 41), nullptr);
  queue::Context ctx;
  auto batch = consumer->FetchMessages(ctx, 5);
  ASSERT_EQ(batch.Messages.size(), 5u);
  EXPECT_EQ(batch.Messages.front().Offset.EncodeToString(), "0,41,0");
  // Five records from 41 are 41 to 45, so the next one to read is 46.
  EXPECT_EQ(batch.Messages.back().NextOffset.EncodeToString(), "0,46,0");
  EXPECT_EQ(ctx.MessageCount, 5);
  EXPECT_EQ(ctx.InitOffset.EncodeToString(), "0,41,0");
  EXPECT_EQ(ctx.NextOffset.EncodeToString(), "0,46,0");
  ASSERT_EQ(consumer->ResetOffset(0, 10), nullptr);
  batch = consumer->FetchMessages(ctx, 1);
  ASSERT_EQ(batch.Messages.size(), 1u);
  // Data "10" proves the jump back, since record i holds the number i.
  EXPECT_EQ(batch.Messages.front().Data, "10");
  // Nothing was committed by either reset.
  EXPECT_EQ(kq_->GetOffset(q, c)->EncodeToString(), "0,0,0");
  EXPECT_EQ(kq_->ReleaseConsumer(q, c, consumer), nullptr);
}

// The client's fetch at the end of the partition is held by the broker; a
// reset made meanwhile must reach the next fetch, not wait for the held one
// (the consumer's own 20 s wait).
TEST_F(KafkaQueueTest, ResetOffsetIsNotHeldUpByAFetchWaitingAtTheEnd) {
  auto [q, c, consumer] = Start("q1", 1, "g", 20000, 50);
  ASSERT_NE(consumer, nullptr);
  // Records 45 to 49 are the last five, so the batch below leaves the client at the end of the
  // partition.
  ASSERT_EQ(consumer->ResetOffset(0, 45), nullptr);
  queue::Context ctx;
  auto batch = consumer->FetchMessages(ctx, 5);
  ASSERT_EQ(batch.Messages.size(), 5u);
  EXPECT_EQ(batch.Messages.back().NextOffset.EncodeToString(), "0,50,0");
  // The definition is shared with the consumer, so this shortens the next fetch. The Kafka client
  // was made while the wait was still 20 s.
  c->FetchMaxWaitMs = 1000;
  batch = consumer->FetchMessages(ctx, 1);
  EXPECT_TRUE(batch.TimedOut);
  ASSERT_TRUE(batch.Messages.empty());
  ASSERT_EQ(consumer->ResetOffset(0, 10), nullptr);
  // Long enough for a new fetch but well below 20 s: a reset that had to wait for the held request
  // would time out here.
  c->FetchMaxWaitMs = 8000;
  batch = consumer->FetchMessages(ctx, 2);
  ASSERT_EQ(batch.Messages.size(), 2u);
  EXPECT_EQ(batch.Messages[0].Data, "10");
  EXPECT_EQ(batch.Messages[1].Data, "11");
  EXPECT_EQ(ctx.InitOffset.EncodeToString(), "0,10,0");
  EXPECT_EQ(ctx.NextOffset.EncodeToString(), "0,12,0");
  EXPECT_EQ(kq_->ReleaseConsumer(q, c, consumer), nullptr);
}

// Runs acquire, fetch, commit, reset and release with debugging on, so the log-only branches are
// executed while the results must stay as usual.
TEST_F(KafkaQueueTest, DebugModeLogsWithoutChangingResults) {
  // Switched on before Start, so that acquiring the consumer is logged too.
  global::Env()->IsDebug = true;
  log::Level before = log::GetLevel();
  log::SetLevel(log::Level::Trace);
  auto [q, c, consumer] = Start("q1", 1, "g", 20000, 3);
  ASSERT_NE(consumer, nullptr);
  queue::Context ctx;
  auto batch = consumer->FetchMessages(ctx, 3);
  EXPECT_EQ(batch.Messages.size(), 3u);
  EXPECT_TRUE(kq_->CommitOffset(q, c, ctx.NextOffset).has_value());
  // All three records are read, so this fetch stays empty and takes the branch that reads the
  // committed offset for the log.
  c->FetchMaxWaitMs = 500;
  auto empty = consumer->FetchMessages(ctx, 3);
  EXPECT_TRUE(empty.TimedOut);
  EXPECT_EQ(consumer->ResetOffset(0, 1), nullptr);
  // Still the committed 3: the reset to 1 moved the reader and committed nothing.
  EXPECT_EQ(kq_->GetOffset(q, c)->EncodeToString(), "0,3,0");
  EXPECT_TRUE(kq_->AcquireProducer(q).has_value());
  EXPECT_EQ(kq_->ReleaseConsumer(q, c, consumer), nullptr);
  log::Flush();
  // Level and debug switch are global to the process and would otherwise carry over into later
  // tests.
  log::SetLevel(before);
  global::Env()->IsDebug = false;
}

TEST_F(KafkaQueueTest, EmptyTopicTimesOutAfterTheFetchWait) {
  auto [q, c, consumer] = Start("quiet", 1, "g", 1500);
  ASSERT_NE(consumer, nullptr);
  queue::Context ctx;
  // A recognisable value set beforehand, to show that an empty fetch does not overwrite it.
  ctx.NextOffset = queue::NewOffset(0, 7);
  auto start = std::chrono::steady_clock::now();
  auto batch = consumer->FetchMessages(ctx, 10);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(batch.TimedOut);
  EXPECT_TRUE(batch.Messages.empty());
  EXPECT_EQ(ctx.MessageCount, 0);
  EXPECT_EQ(ctx.NextOffset.EncodeToString(), "0,7,0");
  // 100 ms below the configured 1500, as a margin for timing.
  EXPECT_GE(waited, std::chrono::milliseconds(1400));
  EXPECT_EQ(kq_->ReleaseConsumer(q, c, consumer), nullptr);
}

// A closed client ends the fetch at its first poll. TimedOut must be false, as true would tell the
// caller that the queue is merely empty.
TEST_F(KafkaQueueTest, ClosedConsumerFetchesNothingWithoutTimingOut) {
  auto [q, c, consumer] = Start("q1", 1, "g", 1000);
  ASSERT_NE(consumer, nullptr);
  EXPECT_EQ(consumer->Close(), nullptr);
  queue::Context ctx;
  auto batch = consumer->FetchMessages(ctx, 10);
  EXPECT_FALSE(batch.TimedOut);
  EXPECT_TRUE(batch.Messages.empty());
}

TEST_F(KafkaQueueTest, ConcurrentPushesShareTheTopicClient) {
  cluster_.CreateTopic("busy", 1);
  Enable();
  std::vector<std::jthread> writers;
  std::atomic<int> failed{0};
  // Four threads with ten pushes each make the 40 records expected below.
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        if (kq_->Push("busy", std::to_string(t * 100 + i)) != nullptr) failed++;
      }
    });
  }
  // Destroying the jthreads joins them, so the checks that follow see all pushes finished.
  writers.clear();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(kq_->Depth("busy"), 40);
  // Threads that pushed first at once may each have asked for the topic;
  // "already exists" is no error to the later ones.
  auto requests = cluster_.Requests();
  // How many threads reach Init together varies from run to run, so only a lower bound can be
  // checked.
  EXPECT_GE(std::count_if(requests.begin(), requests.end(), [](const auto& r) { return r.Topic == "busy"; }), 1);
}

// Pushes that meet a topic without client each make one; none of them may
// end up writing through a client that another one's Init closed.
TEST_F(KafkaQueueTest, PushesRacingTheFirstInitOfATopicAllLand) {
  Enable();
  constexpr int kWriters = 6;
  // Only the first push to a topic can race in Init, so each round uses a new topic to get another
  // chance at the overlap.
  for (int round = 0; round < 15; ++round) {
    std::string topic = "race" + std::to_string(round);
    cluster_.CreateTopic(topic, 1);
    std::latch start(kWriters);
    std::mutex mu;
    std::vector<std::string> errors;
    {
      std::vector<std::jthread> writers;
      for (int t = 0; t < kWriters; ++t) {
        writers.emplace_back([&, t] {
          // No thread pushes until all six have arrived, which makes them meet the missing topic
          // client together.
          start.arrive_and_wait();
          if (lang::error err = kq_->Push(topic, std::to_string(t))) {
            // Several writers may fail at once, and the vector has no locking of its own.
            std::lock_guard lock(mu);
            errors.push_back(err->Error());
          }
        });
      }
    }
    // The threads are joined at the end of the inner block, so `errors` is complete. The message
    // is built only on failure, when front() has an element.
    EXPECT_TRUE(errors.empty()) << topic << ": " << errors.front();
    // Beyond the absence of errors, the cluster itself must hold all six records.
    EXPECT_EQ(kq_->Depth(topic), kWriters) << topic;
  }
}

// The check comes before any topic lookup, so nothing reaches the topic and its depth stays 0.
TEST_F(KafkaQueueTest, PushOfEmptyDataPanics) {
  cluster_.CreateTopic("q1", 1);
  Enable();
  EXPECT_EQ(testing_util::PanicText([&] { (void)kq_->Push("q1", ""); }), "invalid data");
  EXPECT_EQ(kq_->Depth("q1"), 0);
}

// One producer serves both its own queue's topic and a topic named in the request, and asking for
// it twice gives the same object.
TEST_F(KafkaQueueTest, ProduceWritesEachRecordWhereItsTopicSays) {
  cluster_.CreateTopic("q1", 1);
  cluster_.CreateTopic("other", 1);
  Enable();
  auto q = Queue("q1");
  auto producer = kq_->AcquireProducer(q);
  ASSERT_TRUE(producer.has_value());
  auto again = kq_->AcquireProducer(q);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(producer->get(), again->get());
  // The empty first field falls back to the queue's topic q1; the second request names "other" and
  // must go there, although the producer belongs to q1.
  std::vector<queue::ProduceRequest> requests{{"", "ignored", "a"}, {"other", "", "b"}};
  std::vector<queue::ProduceResponse> responses;
  ASSERT_EQ((*producer)->Produce(requests, responses), nullptr);
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(responses[0].Topic, "q1");
  EXPECT_EQ(responses[1].Topic, "other");
  for (const auto& r : responses) {
    EXPECT_EQ(r.Partition, 0) << r.Topic;
    // Both records are the first of their topic, hence position 0 in each.
    EXPECT_EQ(r.Offset.EncodeToString(), "0,0,0") << r.Topic;
    EXPECT_GT(r.Timestamp, 1700000000) << r.Topic;
  }
  EXPECT_EQ(kq_->Depth("q1"), 1);
  EXPECT_EQ(kq_->Depth("other"), 1);
}

TEST_F(KafkaQueueTest, InitCreatesOnceAndAnExistingTopicIsNoError) {
  cluster_.CreateTopic("exists", 1);
  // Values other than the defaults, so the requests below prove that the settings reach the
  // cluster.
  Enable(3, 2);
  EXPECT_EQ(kq_->Init("exists"), nullptr);
  EXPECT_EQ(kq_->Init("fresh"), nullptr);
  // The topic client is already there, so this call sends nothing: three calls to Init leave two
  // requests.
  EXPECT_EQ(kq_->Init("fresh"), nullptr);
  auto requests = cluster_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.Call, "CreateTopics") << r.Topic;
    EXPECT_EQ(r.Partitions, 3) << r.Topic;
    EXPECT_EQ(r.Replicas, 2) << r.Topic;
  }
  EXPECT_EQ(requests[0].Topic, "exists");
  EXPECT_EQ(requests[1].Topic, "fresh");
  auto queues = kq_->GetQueues();
  // Known both through its topic client and from the cluster's listing, yet named only once.
  EXPECT_EQ(std::count(queues.begin(), queues.end(), "exists"), 1);
  EXPECT_EQ(std::count(queues.begin(), queues.end(), "fresh"), 1);
}

TEST_F(KafkaQueueTest, DisabledRegistersNoBackend) {
  // A default Config is not enabled, so setup returns before it makes a client or registers
  // anything.
  kq_->SetupWith(Config{});
  EXPECT_EQ(testing_util::PanicText([] { (void)queue::GetHandlerByType("kafka"); }), "no queue handler was found");
  // Stop must also work when there is no administration client to close.
  EXPECT_EQ(kq_->Stop(), nullptr);
}

TEST_F(KafkaQueueTest, EnabledRegistersKafkaAndOptionallyTheDefault) {
  Config cfg;
  cfg.Enabled = true;
  cfg.Default = true;
  cfg.Brokers = {cluster_.Bootstraps()};
  kq_->SetupWith(cfg);
  // Compared as QueueAPI pointers, because a base class of an object with several bases may sit at
  // another address than the object.
  EXPECT_EQ(queue::GetHandlerByType("kafka").get(), static_cast<queue::QueueAPI*>(kq_.get()));
  // A type that nobody registered goes to the default handler, which is this module because of
  // `Default`.
  EXPECT_EQ(queue::GetHandlerByType("unknown").get(), static_cast<queue::QueueAPI*>(kq_.get()));
}

// Uses two partitions to show that the segment picks the partition, both through the live consumer
// and through the administration client.
TEST_F(KafkaQueueTest, CommitsLandOnThePartitionOfTheSegment) {
  auto [q, c, consumer] = Start("q2", 2, "g", 20000, 20);
  ASSERT_NE(consumer, nullptr);
  EXPECT_EQ(kq_->Depth("q2"), 20);
  queue::Context ctx;
  auto batch = consumer->FetchMessages(ctx, 20);
  EXPECT_EQ(batch.Messages.size(), 20u);
  // Keys are random, so both partitions hold records and Depth summed both.
  EXPECT_TRUE(std::any_of(batch.Messages.begin(), batch.Messages.end(),
                          [](const queue::Message& m) { return m.Offset.Segment == 1; }));
  // Only partition 1 is committed; partition 0 must keep its negative "no commit" value, which the
  // raw read below shows.
  ASSERT_EQ(consumer->CommitOffset(queue::NewOffsetWithVersion(1, 7, 0)), nullptr);
  auto committed = Committed("g_q2", "q2", {0, 1});
  EXPECT_EQ(committed[1], 7);
  EXPECT_LT(committed[0], 0);
  EXPECT_EQ(kq_->ReleaseConsumer(q, c, consumer), nullptr);

  // No live consumer of the group: the administration client commits.
  auto idle = Consumer("q2", "idle");
  auto via_admin = kq_->CommitOffset(q, idle, queue::NewOffset(1, 5));
  ASSERT_TRUE(via_admin.has_value());
  // Read again to show that the commit for "idle" left group "g" at 7.
  committed = Committed("g_q2", "q2", {0, 1});
  EXPECT_EQ(Committed("idle_q2", "q2", {0, 1})[1], 5);
  EXPECT_EQ(committed[1], 7);
}

TEST_F(KafkaQueueTest, PopReadsThroughOneDefaultConsumerReleasedAtStop) {
  cluster_.CreateTopic("q1", 1);
  Enable();
  // No topic client exists for this name, so Pop returns at once and the five seconds are not
  // waited for.
  auto unknown = kq_->Pop("never_seen", lang::Duration::Seconds(5));
  EXPECT_TRUE(unknown.TimedOut);
  EXPECT_TRUE(unknown.Data.empty());

  // Without a registered definition Pop would have to fall back to SmartGetConfig.
  Queue("q1");
  ASSERT_EQ(kq_->Push("q1", "first"), nullptr);
  ASSERT_EQ(kq_->Push("q1", "second"), nullptr);
  auto first = kq_->Pop("q1", lang::Duration::Seconds(1));
  EXPECT_FALSE(first.TimedOut);
  EXPECT_EQ(first.Data, "first");
  // Getting "second" shows that the consumer was kept: its client goes on after the record of the
  // first Pop.
  auto second = kq_->Pop("q1", lang::Duration::Seconds(1));
  EXPECT_EQ(second.Data, "second");
  auto lock = locker::GetAllocateInfo(kTopicLockBucket, "default_q1");
  ASSERT_TRUE(lock.has_value());
  EXPECT_TRUE(lock->info.has_value());
  // Stop is what ends Pop's consumer, and the lock taken by the first Pop has to go with it. The
  // Stop in TearDown then finds none left.
  EXPECT_EQ(kq_->Stop(), nullptr);
  lock = locker::GetAllocateInfo(kTopicLockBucket, "default_q1");
  ASSERT_TRUE(lock.has_value());
  EXPECT_FALSE(lock->info.has_value());
}

TEST_F(KafkaQueueTest, DeleteOffsetCommitsZeroThenAsksToDeleteTheGroupsOffsets) {
  cluster_.CreateTopic("q1", 1);
  Enable();
  auto q = Queue("q1");
  auto c = Consumer("q1", "g");
  // No consumer was acquired, so the commits here go through the administration client.
  ASSERT_TRUE(kq_->CommitOffset(q, c, queue::NewOffset(0, 9)).has_value());
  EXPECT_EQ(kq_->GetOffset(q, c)->EncodeToString(), "0,9,0");
  EXPECT_EQ(kq_->DeleteOffset(q, c), nullptr);
  // Position 0 fits both the commit of 0 and a deleted offset, so the request log below is what
  // proves that deletion was asked for.
  EXPECT_EQ(kq_->GetOffset(q, c)->EncodeToString(), "0,0,0");
  auto requests = cluster_.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().Call, "DeleteConsumerGroupOffsets");
  EXPECT_EQ(requests.back().Group, "g_q1");
  EXPECT_EQ(requests.back().Topic, "q1");
}

TEST_F(KafkaQueueTest, DestroyDeletesTheTopicAndForgetsItsClient) {
  cluster_.CreateTopic("q1", 1);
  Enable();
  // Registered so that the Pop at the end cannot time out for lack of a definition, only because
  // the topic client is gone.
  Queue("q1");
  ASSERT_EQ(kq_->Init("q1"), nullptr);
  EXPECT_EQ(kq_->Destroy("q1"), nullptr);
  auto requests = cluster_.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().Call, "DeleteTopics");
  EXPECT_EQ(requests.back().Topic, "q1");
  // Forgotten: Pop no longer knows the queue.
  EXPECT_TRUE(kq_->Pop("q1", lang::Duration::Seconds(1)).TimedOut);
}

TEST_F(KafkaQueueTest, ReleaseRefusedByAnotherHolderStillClosesTheConsumer) {
  auto [q, c, consumer] = Start("q1", 1, "g", 1000);
  ASSERT_NE(consumer, nullptr);
  // The lock was taken as node1, so a release as node2 is refused and the lock stays where it is.
  SetNode("node2");
  lang::error err = kq_->ReleaseConsumer(q, c, consumer);
  // Needed for the fetch below: it renews the lock first and would panic as node2 before it ever
  // reached the closed client.
  SetNode("node1");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Error(), "not your business anymore, client_id: node1, local_id:node2");
  queue::Context ctx;
  auto batch = consumer->FetchMessages(ctx, 1);
  // False tells that the client was closed in spite of the failed release; an open one on this
  // empty topic would have timed out.
  EXPECT_FALSE(batch.TimedOut);
}

TEST_F(KafkaQueueTest, StorageSizeIsZeroAndLoggedOncePerQueue) {
  Enable();
  // The prefix includes the queue's name, so log lines about other things do not count.
  auto counter = std::make_shared<PrefixCounter>("get storage size for q1, error:");
  log::SetSink(counter);
  EXPECT_EQ(kq_->GetStorageSize("q1"), 0u);
  EXPECT_EQ(kq_->GetStorageSize("q1"), 0u);
  // Flushed before the sink is replaced, so that pending records still reach the counter.
  log::Flush();
  log::SetSink(log::ConsoleSink());
  EXPECT_EQ(counter->count.load(), 1);
}

}  // namespace
}  // namespace framework::plugins::queue::kafka_queue
