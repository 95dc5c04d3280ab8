/*
 * Exercises the disk backend through its public queue calls, with offsets kept in a real badger
 * store and segments in a temporary directory. The fixture builds a fresh store, registry and
 * backend for each test, because the kv, filter, queue and data-directory settings are reached
 * through free functions and would otherwise leak from one test into the next. The tests push,
 * pop, commit or produce, then check the answers, the exact error texts, the stored offset strings
 * and the directories on disk.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "framework/core/filter/filter.h"
#include "framework/core/kv/kv.h"
#include "framework/core/lang/panic.h"
#include "framework/core/queue/backend.h"
#include "framework/core/queue/consumer.h"
#include "framework/core/util/testing/panic_text.h"
#include "framework/core/util/testing/temp_dir.h"
#include "framework/modules/queue/disk_queue/module.h"
#include "framework/modules/queue/disk_queue/paths.h"
#include "framework/plugins/badger/badger.h"

namespace framework::modules::queue::disk_queue {
namespace {

namespace badger = framework::plugins::badger;
namespace filter = framework::core::filter;
namespace kv = framework::core::kv;
namespace testing_util = framework::core::util::testing;

// The backend over the real key-value store in a temporary data directory.
class DiskBackendTest : public ::testing::Test {
 protected:
  // The order matters: the registries are emptied first, the data directory is set before a
  // backend exists that could resolve paths from it, and the store is started before the backend
  // that commits offsets through it. The store lives under the same temporary directory, in
  // "badger", beside the "queue" directory.
  void SetUp() override {
    kv::internal::ResetForTest();
    filter::internal::ResetForTest();
    queue::internal::ResetBackendsForTest();
    SetDataDir(dir_.path());
    badger::Config kvCfg;
    kvCfg.Path = dir_.path() + "/badger";
    store_->SetupWith(kvCfg);
    ASSERT_FALSE(store_->Start());
    dq_ = std::make_shared<DiskQueue>(std::make_shared<DiskQueueConfig>());
    queue::Register("disk", dq_);
    queue::RegisterDefaultHandler(dq_);
    q1_ = Queue("q1");
  }
  // Undoes SetUp from the top down: the backend is closed while the store still runs, and the
  // registries are cleared after their users have stopped.
  void TearDown() override {
    (void)dq_->Close();
    queue::internal::ResetBackendsForTest();
    (void)store_->Stop();
    kv::internal::ResetForTest();
    filter::internal::ResetForTest();
    SetDataDir("");
  }
  static queue::QueueConfigPtr Queue(const std::string& id) {
    auto q = std::make_shared<queue::QueueConfig>();
    q->ID = q->Name = id;
    return q;
  }
  // Group "g" and name "c" give the stored key "<queue>-g-c" that the offset tests look up. A
  // failed registration is recorded as a test failure, but the config is still returned.
  queue::ConsumerConfigPtr Registered(const std::string& queue_id) {
    auto c = queue::NewConsumerConfig(queue_id, "g", "c");
    EXPECT_TRUE(queue::RegisterConsumer(queue_id, c).has_value());
    return c;
  }
  std::string Stored(const std::string& key) {
    auto v = kv::GetValue("queue_consumer_commit_offset", key);
    return v && *v ? std::string(**v) : "<none>";
  }

  // Declared first, so it is destroyed last: the directory outlives the store and the backend that
  // keep files in it.
  testing_util::TempDir dir_{"disk_backend_test"};
  std::shared_ptr<badger::Module> store_ = std::make_shared<badger::Module>();
  std::shared_ptr<DiskQueue> dq_;
  queue::QueueConfigPtr q1_;
};

// Tries both edges from either side: 0 and 104857601 are refused, 1 and 104857600 accepted. The
// final depth of 2 shows that the refused payloads left nothing in the queue.
TEST_F(DiskBackendTest, MessageSizeBoundsAreInclusive) {
  struct Case {
    size_t size;
    std::string want;  // empty: accepted
  } cases[] = {
      {0, "queue:q1, invalid message size: 0, should between: 1 TO 104857600"},
      {1, ""},
      {104857600, ""},
      {104857601, "queue:q1, invalid message size: 104857601, should between: 1 TO 104857600"},
  };
  for (const Case& c : cases) {
    lang::error err = dq_->Push("q1", std::string(c.size, 'x'));
    EXPECT_EQ(err ? err.Error() : "", c.want) << c.size;
  }
  EXPECT_EQ(dq_->Depth("q1"), 2);
}

// The directory name is lower-cased, while GetQueues still answers the identifier as it was first
// pushed.
TEST_F(DiskBackendTest, FirstPushOpensTheQueueInItsLowerCaseDirectory) {
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/queue/mixed_q"));
  ASSERT_FALSE(dq_->Push("Mixed_Q", "hello"));
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() + "/queue/mixed_q"));
  EXPECT_EQ(dq_->GetQueues(), std::vector<std::string>{"Mixed_Q"});
}

// Both spellings reach one queue, so the pops return the messages in push order whichever spelling
// asks.
TEST_F(DiskBackendTest, IdentifiersDifferingInCaseShareOneQueue) {
  ASSERT_FALSE(dq_->Push("Q1", "one"));
  ASSERT_FALSE(dq_->Push("q1", "two"));
  EXPECT_EQ(dq_->GetQueues().size(), 1u);
  EXPECT_EQ(dq_->Depth("q1"), 2);
  EXPECT_EQ(dq_->Pop("Q1", lang::Duration::Seconds(5)).Data, "one");
  EXPECT_EQ(dq_->Pop("q1", lang::Duration::Seconds(5)).Data, "two");
}

// Init opens the queue without writing, which is not enough for a consumer. After one push the
// same registered config is accepted, so the refusal leaves nothing behind that blocks a later
// attempt.
TEST_F(DiskBackendTest, ConsumerOfAQueueNeverWrittenIsRefused) {
  ASSERT_FALSE(dq_->Init("q1"));
  auto c = Registered("q1");
  auto got = dq_->AcquireConsumer(q1_, c);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Error(), "empty queue");

  ASSERT_FALSE(dq_->Push("q1", "m"));
  got = dq_->AcquireConsumer(q1_, c);
  ASSERT_TRUE(got.has_value()) << got.error().Error();
  EXPECT_FALSE(dq_->ReleaseConsumer(q1_, c, *got));
}

// The config is built but not passed to RegisterConsumer; the commit must fail before anything
// reaches the store.
TEST_F(DiskBackendTest, CommitNeedsARegisteredConsumer) {
  auto c = queue::NewConsumerConfig("q1", "g", "c");
  auto committed = dq_->CommitOffset(q1_, c, queue::NewOffset(1, 2));
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error().Error(), "consumer g-c for queue q1 was not found");
  EXPECT_EQ(Stored("q1-g-c"), "<none>");
}

// Within version 0, going from 3,100 back to 3,50 panics and leaves the stored value alone.
// Version 1 then wins although 2,0 lies behind 3,100, since a higher version outranks the
// position.
TEST_F(DiskBackendTest, CommitsMoveForwardOrToAHigherVersion) {
  auto c = Registered("q1");
  ASSERT_TRUE(dq_->CommitOffset(q1_, c, queue::NewOffset(3, 100)).value());
  EXPECT_EQ(testing_util::PanicText([&] { (void)dq_->CommitOffset(q1_, c, queue::NewOffset(3, 50)); }),
            "consumer:" + c->String() + ", current offset({3 100 0}) is larger than committed value({3 50 0})");
  EXPECT_EQ(Stored("q1-g-c"), "3,100,0");
  ASSERT_TRUE(dq_->CommitOffset(q1_, c, queue::NewOffsetWithVersion(2, 0, 1)).value());
  EXPECT_EQ(Stored("q1-g-c"), "2,0,1");
}

// Deleting does not remove the key: it writes position 0,0 with the version raised from 0 to 1.
// The two-part value "7,42" is put in the store directly to show that a missing version is read as
// 0.
TEST_F(DiskBackendTest, DeleteOffsetRaisesTheVersionAndShortOffsetsLoadAsVersionZero) {
  auto c = Registered("q1");
  ASSERT_TRUE(dq_->CommitOffset(q1_, c, queue::NewOffset(3, 100)).value());
  ASSERT_FALSE(dq_->DeleteOffset(q1_, c));
  EXPECT_EQ(Stored("q1-g-c"), "0,0,1");
  EXPECT_EQ(dq_->GetOffset(q1_, c)->EncodeToString(), "0,0,1");

  ASSERT_FALSE(kv::AddValue("queue_consumer_commit_offset", "q1-g-c", "7,42"));
  EXPECT_EQ(dq_->GetOffset(q1_, c)->EncodeToString(), "7,42,0");
}

TEST_F(DiskBackendTest, TimedPopOnAnEmptyQueueTimesOut) {
  queue::PopResult r = dq_->Pop("q1", lang::Duration::Milliseconds(10));
  EXPECT_TRUE(r.TimedOut);
  EXPECT_EQ(r.Data, "");
}

// The answered offset is the end of the record: "abc" takes 4+3=7 bytes and "defg" 4+4=8, so the
// second one ends at 15. A foreign topic and a null config panic, whereas a bad message size comes
// back as an ordinary error.
TEST_F(DiskBackendTest, ProduceAnswersOffsetsAndRefusesAnotherTopic) {
  auto producer = dq_->AcquireProducer(q1_);
  ASSERT_TRUE(producer.has_value());
  std::vector<queue::ProduceRequest> reqs{{"q1", "", "abc"}, {"q1", "", "defg"}};
  std::vector<queue::ProduceResponse> resps;
  ASSERT_FALSE((*producer)->Produce(reqs, resps));
  ASSERT_EQ(resps.size(), 2u);
  EXPECT_EQ(resps[1].Offset.EncodeToString(), "0,15,0") << "each record is a 4-byte length and its bytes";
  EXPECT_EQ(resps[1].Topic, "q1");

  std::vector<queue::ProduceRequest> other{{"q1", "", "ok"}, {"other", "", "x"}};
  std::vector<queue::ProduceResponse> none;
  EXPECT_EQ(testing_util::PanicText([&] { (void)(*producer)->Produce(other, none); }), "invalid topic: other vs q1");
  std::vector<queue::ProduceRequest> empty{{"q1", "", ""}};
  lang::error err = (*producer)->Produce(empty, none);
  EXPECT_EQ(err ? err.Error() : "", "queue:q1, invalid message size: 0, should between: 1 TO 104857600");
  EXPECT_EQ(testing_util::PanicText([&] { (void)dq_->AcquireProducer(nullptr); }), "queue config is nil");
}

// Destroy acts on queues this backend has opened. For a directory it merely finds on disk it
// reports success and leaves the files in place.
TEST_F(DiskBackendTest, DestroyLeavesQueuesNotOpenAlone) {
  std::filesystem::create_directories(dir_.path() + "/queue/elsewhere");
  EXPECT_FALSE(dq_->Destroy("elsewhere"));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() + "/queue/elsewhere"));

  ASSERT_FALSE(dq_->Push("q1", "m"));
  EXPECT_FALSE(dq_->Destroy("q1"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/queue/q1"));
  EXPECT_TRUE(dq_->GetQueues().empty());
}

}  // namespace
}  // namespace framework::modules::queue::disk_queue
