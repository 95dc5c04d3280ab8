/*
 * Runs producer clients and the administration calls against a mock Kafka cluster. The fixture
 * gives each test a fresh cluster and an Admin over its own producer client; a test that writes
 * makes a second client from the topic settings. Records written by ProduceSync are read back as
 * watermarks, and a committed group offset is fetched again. The remaining tests cover a refused
 * property, unanswered calls and use after Close.
 */
#include "framework/plugins/queue/kafka_queue/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "framework/plugins/queue/kafka_queue/testing/mock_cluster.h"

namespace framework::plugins::queue::kafka_queue {
namespace {

class KafkaClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config cfg;
    // Without a username the connection is plaintext either way; turning TLS off just keeps
    // BaseProperties from logging its warning.
    cfg.TLS = false;
    cfg.Brokers = {cluster_.Bootstraps()};
    cfg_ = cfg;
    auto client = Client::Make(ClientKind::kProducer, AdminProperties(cfg, "node1"));
    ASSERT_TRUE(client.has_value());
    admin_ = NewAdmin(*client);
  }
  void TearDown() override { admin_->Close(); }

  // Declared before admin_, so it is destroyed after it: members go in reverse order, and the
  // cluster outlives the client.
  testing::MockCluster cluster_;
  Config cfg_;
  AdminPtr admin_;
};

TEST_F(KafkaClientTest, ABadPropertyIsTheErrorOfMakingTheClient) {
  Properties p = BaseProperties(cfg_);
  // Set stores any key unchecked, so a wrong name first shows up when Make hands it to librdkafka.
  p.Set("no.such.property", "1");
  auto client = Client::Make(ClientKind::kProducer, p);
  ASSERT_FALSE(client.has_value());
  EXPECT_NE(client.error()->Error().find("no.such.property"), std::string::npos) << client.error()->Error();
}

TEST_F(KafkaClientTest, TopicsAndWatermarksComeFromTheCluster) {
  cluster_.CreateTopic("two", 2);
  auto writer = Client::Make(ClientKind::kProducer, TopicProperties(cfg_));
  ASSERT_TRUE(writer.has_value());
  auto written = (*writer)->ProduceSync({{"two", "k1", "a", 1000}, {"two", "k2", "b", 2000}, {"two", "k3", "c", 3000}},
                                        lang::Duration::Seconds(10));
  ASSERT_EQ(written.size(), 3u);
  for (const auto& w : written) {
    EXPECT_EQ(w.Err, nullptr) << w.Topic;
    EXPECT_EQ(w.Topic, "two");
    EXPECT_GE(w.Offset, 0);
  }
  EXPECT_EQ(written[1].TimestampMs, 2000);
  auto topics = admin_->ListTopics(lang::Duration::Seconds(10));
  ASSERT_TRUE(topics.has_value());
  EXPECT_NE(std::find(topics->begin(), topics->end(), "two"), topics->end());
  auto offsets = admin_->ListOffsets("two", lang::Duration::Seconds(10));
  ASSERT_TRUE(offsets.has_value());
  ASSERT_EQ(offsets->size(), 2u);
  int64_t total = 0;
  // The keys decide how the three records spread over the two partitions, so only the sum is
  // fixed: 2 + 1 and 3 + 0 both give 3.
  for (const auto& [partition, w] : *offsets) total += w.End - w.Start;
  EXPECT_EQ(total, 3);
}

TEST_F(KafkaClientTest, GroupOffsetsAreCommittedAndReadPerPartition) {
  cluster_.CreateTopic("t", 2);
  ASSERT_EQ(admin_->CommitGroupOffset("g_t", "t", 1, 42, lang::Duration::Seconds(10)), nullptr);
  auto offsets = admin_->FetchGroupOffsets("g_t", "t", {0, 1}, lang::Duration::Seconds(10));
  ASSERT_TRUE(offsets.has_value());
  // A partition missing from the map would be inserted here as 0 and fail the check, so this also
  // proves that partition 0 was reported.
  EXPECT_LT((*offsets)[0], 0);
  EXPECT_EQ((*offsets)[1], 42);
}

// The mock cluster names no controller, so topic creation and deletion
// cannot be answered: the calls end at their limit with an error.
TEST_F(KafkaClientTest, UnansweredAdministrationEndsAtItsLimit) {
  auto start = std::chrono::steady_clock::now();
  lang::error created = admin_->CreateTopic("fresh", 1, 1, lang::Duration::Seconds(1));
  lang::error deleted = admin_->DeleteTopics({"fresh"}, lang::Duration::Seconds(1));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_NE(created, nullptr);
  EXPECT_NE(deleted, nullptr);
  EXPECT_LT(took, std::chrono::seconds(30));
}

TEST_F(KafkaClientTest, AClosedClientAnswersAnError) {
  auto client = Client::Make(ClientKind::kProducer, TopicProperties(cfg_));
  ASSERT_TRUE(client.has_value());
  (*client)->Close();
  (*client)->Close();
  EXPECT_TRUE((*client)->Closed());
  // A closed client still returns one result per record, each carrying the error.
  auto written = (*client)->ProduceSync({{"t", "k", "v", 1}}, lang::Duration::Seconds(1));
  ASSERT_EQ(written.size(), 1u);
  ASSERT_NE(written[0].Err, nullptr);
  EXPECT_EQ(written[0].Err->Error(), "kafka client is closed");
  admin_->Close();
  auto topics = admin_->ListTopics(lang::Duration::Seconds(1));
  ASSERT_FALSE(topics.has_value());
  EXPECT_EQ(topics.error()->Error(), "kafka client is closed");
}

}  // namespace
}  // namespace framework::plugins::queue::kafka_queue
