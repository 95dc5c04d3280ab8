/*
 * Runs the system conditions from JSON text through the general condition builder, so the operator
 * names and operand shapes are tested along with the checks. Queue tests share a fixture that
 * swaps in an in-memory store and a fake backend, whose latest and committed offsets are set by
 * hand. Cluster tests register metadata with a chosen availability instead. The values handed to
 * every check fail on any read.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "framework/core/conditions/conditions.h"
#include "framework/core/elastic/config.h"
#include "framework/core/elastic/metadata.h"
#include "framework/core/elastic/registry.h"
#include "framework/core/kv/kv.h"
#include "framework/core/lang/json.h"
#include "framework/core/locker/memory_store_test_support.h"
#include "framework/core/queue/backend.h"
#include "framework/core/queue/consumer.h"
#include "framework/core/queue/fake_backend_test_support.h"
#include "framework/core/queue/queue_config.h"
#include "framework/core/util/testing/panic_text.h"

namespace framework::core::conditions {
namespace {

// The system operators read no field values.
class NoValues : public ValuesMap {
 public:
  // Fails for every key, so a condition here cannot get its answer from a field.
  lang::Result<lang::Value> GetValue(std::string_view) override { return lang::Fail(lang::NewError("none")); }
};

// The JSON must be well formed: EXPECT_TRUE does not return, and the tree is used right after it.
// Whatever Check raises passes through to the caller, which the unreadable-offset test relies on.
bool CheckTree(const std::string& json) {
  auto tree = lang::json::Parse(json);
  EXPECT_TRUE(tree) << json;
  auto cond = NewConditionFromValue(*tree);
  EXPECT_TRUE(cond) << json << ": " << (cond ? "" : cond.error().Error());
  NoValues none;
  return cond && (*cond)->Check(none);
}

class QueueLagTest : public ::testing::Test {
 protected:
  // The registries are process-wide, so they are cleared before the fakes go in; otherwise configs
  // or offsets from an earlier test could leak into this one.
  void SetUp() override {
    kv::internal::ResetForTest();
    queue::internal::ResetConfigsForTest();
    queue::internal::ResetBackendsForTest();
    kv::Register("memory", std::make_shared<locker::testing::MemoryStore>());
    backend_ = std::make_shared<queue::testing::FakeBackend>("fake");
    queue::Register("fake", backend_);
    // The queues made in these tests name no backend of their own, so the default handler is what
    // brings their calls to backend_.
    queue::RegisterDefaultHandler(backend_);
  }
  void TearDown() override {
    queue::internal::ResetBackendsForTest();
    queue::internal::ResetConfigsForTest();
    kv::internal::ResetForTest();
  }
  // Adds to what the queue already holds: Fill("q10", 10) and then Fill("q10", 1) leave 11
  // messages. Push returns an error, hence ASSERT_FALSE.
  void Fill(const std::string& name, int n) {
    queue::QueueConfigPtr q = queue::GetOrInitConfig(name);
    for (int i = 0; i < n; i++) ASSERT_FALSE(queue::Push(q, "m"));
  }

  std::shared_ptr<queue::testing::FakeBackend> backend_;
};

TEST_F(QueueLagTest, DepthAgainstTheGivenNumberWithoutConsumers) {
  Fill("q10", 10);
  // Ten messages against a limit of 10: the limit itself is not yet a lag.
  EXPECT_FALSE(CheckTree(R"({"queue_has_lag":["q10>10"]})"));
  Fill("q10", 1);
  EXPECT_TRUE(CheckTree(R"({"queue_has_lag":["q10>10"]})"));
  EXPECT_TRUE(CheckTree(R"({"queue_has_lag":[" q10 > 10 "]})")) << "blanks are trimmed";
  // The limit becomes 0, and 11 is above it.
  EXPECT_TRUE(CheckTree(R"({"queue_has_lag":["q10>many"]})")) << "an unreadable number counts as 0";
  EXPECT_FALSE(CheckTree(R"({"queue_has_lag":["empty"]})"));
  EXPECT_TRUE(CheckTree(R"({"queue_has_lag":["empty","q10"]})")) << "a later entry may answer";
  EXPECT_FALSE(CheckTree(R"({"queue_has_lag":[]})"));
}

TEST_F(QueueLagTest, ConsumersDecideByOffsets) {
  queue::QueueConfigPtr q = queue::GetOrInitConfig("busy");
  queue::ConsumerConfigPtr a = queue::GetOrInitConsumerConfig(q->ID, "g", "a");
  queue::ConsumerConfigPtr b = queue::GetOrInitConsumerConfig(q->ID, "g", "b");
  // Has no consumers and 50 messages, so it would answer true if the check ever got as far as this
  // entry.
  Fill("deep", 50);
  backend_->latest = queue::NewOffsetWithVersion(3, 40, 2);
  backend_->offsets[a->ID] = queue::NewOffsetWithVersion(3, 40, 2);
  backend_->offsets[b->ID] = queue::NewOffsetWithVersion(3, 40, 2);
  // The first entry with consumers answers alone, whatever follows.
  EXPECT_FALSE(CheckTree(R"({"queue_has_lag":["busy>0","deep"]})"));
  // One consumer falling back to position 10 is enough, since the earliest offset decides.
  backend_->offsets[b->ID] = queue::NewOffsetWithVersion(3, 10, 2);
  EXPECT_TRUE(CheckTree(R"({"queue_has_lag":["busy>1000"]})")) << "the number is not used with consumers";
  // Segment and position match the latest offset again for both consumers; version 1 against 2 is
  // the one difference left.
  backend_->offsets[a->ID] = queue::NewOffsetWithVersion(3, 40, 1);
  backend_->offsets[b->ID] = queue::NewOffsetWithVersion(3, 40, 1);
  EXPECT_TRUE(CheckTree(R"({"queue_has_lag":["busy"]})")) << "the version counts";
}

TEST_F(QueueLagTest, ConsumerHasLag) {
  queue::QueueConfigPtr q = queue::GetOrInitConfig("cq");
  queue::ConsumerConfigPtr a = queue::GetOrInitConsumerConfig(q->ID, "g", "a");
  // Chosen so that the two comparisons disagree: (2,0,5) and (2,-1,0) differ in position and
  // version, yet Offset::Equals takes them as equal.
  backend_->latest = queue::NewOffsetWithVersion(2, 0, 5);
  backend_->offsets[a->ID] = queue::NewOffsetWithVersion(2, -1, 0);

  // One consumer: same segment with both positions <= 0 is no lag, the version is not compared.
  EXPECT_FALSE(CheckTree(R"({"consumer_has_lag":{"queue":"cq","group":"g","name":"a"}})"));
  // Position and version now match the latest offset, so the lag comes from segment 1 against 2.
  backend_->offsets[a->ID] = queue::NewOffsetWithVersion(1, 0, 5);
  EXPECT_TRUE(CheckTree(R"({"consumer_has_lag":{"queue":"cq","group":"g","name":"a"}})"));
  // The queue does lag at this point, so the false result shows that an unknown consumer is not
  // replaced by the earliest offset.
  EXPECT_FALSE(CheckTree(R"({"consumer_has_lag":{"queue":"cq","group":"g","name":"nobody"}})"));
  // By identifier too.
  EXPECT_TRUE(CheckTree(R"({"consumer_has_lag":{"queue":")" + q->ID + R"(","group":"g","name":"a"}})"));

  // Without group and name: the earliest offset, version included.
  backend_->offsets[a->ID] = queue::NewOffsetWithVersion(2, 0, 4);
  // The missing name leads to the strict comparison, where version 4 against 5 is a lag.
  EXPECT_TRUE(CheckTree(R"({"consumer_has_lag":{"queue":"cq","group":"g"}})"));
  backend_->offsets[a->ID] = queue::NewOffsetWithVersion(2, 0, 5);
  EXPECT_FALSE(CheckTree(R"({"consumer_has_lag":{"queue":"cq"}})"));

  EXPECT_FALSE(CheckTree(R"({"consumer_has_lag":{"group":"g","name":"a"}})")) << "no queue";
  EXPECT_FALSE(CheckTree(R"({"consumer_has_lag":{"queue":"unknown"}})"));
}

// Overrides just the committed-offset read, so the check gets past the queue and consumer lookups
// and fails where the test wants it to.
class FailingOffsets : public queue::testing::FakeBackend {
 public:
  FailingOffsets() : FakeBackend("failing") {}
  lang::Result<queue::Offset> GetOffset(const queue::QueueConfigPtr&, const queue::ConsumerConfigPtr&) override {
    return lang::Fail(lang::NewError("offset unreadable"));
  }
};

TEST_F(QueueLagTest, UnreadableCommittedOffsetIsRaised) {
  auto failing = std::make_shared<FailingOffsets>();
  // Drops the fixture's fake backend so that the failing one takes over as default; TearDown
  // clears it again.
  queue::internal::ResetBackendsForTest();
  queue::Register("failing", failing);
  queue::RegisterDefaultHandler(failing);
  queue::QueueConfigPtr q = queue::GetOrInitConfig("fq");
  queue::GetOrInitConsumerConfig(q->ID, "g", "a");
  // Expects the backend's error text unchanged, with nothing added on the way up.
  EXPECT_EQ(util::testing::PanicText(
                [] { CheckTree(R"({"consumer_has_lag":{"queue":"fq","group":"g","name":"a"}})"); }),
            "offset unreadable");
}

// Uses no fixture and resets nothing, so the metadata stays registered after the test; keep these
// identifiers distinct from those of other tests.
TEST(ClusterAvailable, EveryClusterNeedsAvailableMetadata) {
  auto make = [](const std::string& id, bool available) {
    auto cfg = std::make_shared<elastic::ElasticsearchConfig>();
    cfg->ID = id;
    cfg->Name = id;
    cfg->Enabled = true;
    elastic::InitMetadata(cfg, available);
  };
  make("cond-up-1", true);
  make("cond-up-2", true);
  make("cond-down", false);
  EXPECT_TRUE(CheckTree(R"({"cluster_available":["cond-up-1","cond-up-2"]})"));
  EXPECT_FALSE(CheckTree(R"({"cluster_available":["cond-up-1","cond-down"]})"));
  // This identifier was never registered, so it covers missing metadata, while "cond-down" covers
  // metadata that reports itself unavailable.
  EXPECT_FALSE(CheckTree(R"({"cluster_available":["cond-up-1","cond-unknown"]})"));
  EXPECT_TRUE(CheckTree(R"({"cluster_available":[]})"));
  EXPECT_FALSE(CheckTree(R"({"cluster_available":[""]})")) << "an empty identifier is no cluster, not a raise";
}

}  // namespace
}  // namespace framework::core::conditions
