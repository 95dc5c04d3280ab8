// File: kafka.h
// KafkaQueue: the system module "kafka_queue" and the queue backend "kafka".
// A queue is the topic named by its identifier; a consumer group g of queue
// q is the Kafka group "g_q", held to one node by a lock in the key-value
// store (bucket "who_owns_this_topic"); an Offset is (partition, record
// offset, 0).
//
//   kafka_queue::Register();          // the entry point, before module::Start()
//   // kafka_queue: {enabled: true, brokers: ["k1:9092"]} in the configuration
//
// Off by default: with `enabled` false Setup registers no backend and makes
// no client. Made with std::make_shared: Setup registers it by shared
// pointer. The backend operations may come from any thread once Setup has
// run; the tables are locked, and no lock is held across a call to Kafka.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "framework/core/module/module.h"
#include "framework/core/queue/backend.h"
#include "framework/core/queue/consumer.h"
#include "framework/plugins/queue/kafka_queue/client.h"
#include "framework/plugins/queue/kafka_queue/config.h"
#include "framework/plugins/queue/kafka_queue/consumer.h"
#include "framework/plugins/queue/kafka_queue/producer.h"

namespace framework::plugins::queue::kafka_queue {

namespace module = framework::core::module;

class KafkaQueue final : public module::Module,
                         public queue::SimpleQueueAPI,
                         public queue::AdvancedQueueAPI,
                         public std::enable_shared_from_this<KafkaQueue> {
 public:
  KafkaQueue() = default;
  KafkaQueue(const KafkaQueue&) = delete;
  KafkaQueue& operator=(const KafkaQueue&) = delete;

  // ---- module ----
  std::string Name() const override { return "kafka_queue"; }
  // Reads the section "kafka_queue"; when enabled, makes the administration
  // client and registers the backend "kafka" (and the default handler with
  // `default`). A client that cannot be made panics.
  void Setup() override;
  // Setup with the settings given instead of the section (tests, probes).
  void SetupWith(Config cfg);
  lang::error Start() override { return nullptr; }
  // Releases the consumers Pop kept and closes the administration client.
  lang::error Stop() override;

  // ---- QueueAPI and SimpleQueueAPI ----
  std::string Name() override { return "kafka_queue"; }
  // Makes the topic client and creates the topic, once per identifier; a
  // topic that exists already is no error.
  lang::error Init(const std::string& id) override;
  // One record, acknowledged within 60 s. Empty data panics "invalid data".
  lang::error Push(const std::string& id, std::string_view data) override;
  // One message through the queue's "default" consumer (kept until Stop);
  // the time limit is that consumer's fetch_max_wait_ms.
  queue::PopResult Pop(const std::string& id, lang::Duration timeout) override;
  lang::error Close() override { return nullptr; }
  // End minus start offset, summed over the partitions.
  int64_t Depth(const std::string& id) override;
  // 0: librdkafka 2.0 cannot describe log directories (logged once per queue).
  uint64_t GetStorageSize(const std::string& id) override;
  // The topics with a topic client, then the cluster's other topics.
  std::vector<std::string> GetQueues() override;
  // Deletes the topic (a failure panics) and closes its topic client.
  lang::error Destroy(const std::string& id) override;

  // ---- AdvancedQueueAPI ----
  lang::Result<queue::ConsumerAPIPtr> AcquireConsumer(const queue::QueueConfigPtr& q,
                                                      const queue::ConsumerConfigPtr& c) override;
  // Forgets the consumer, releases the group lock and closes the consumer
  // (also when the release failed, whose error is returned).
  lang::error ReleaseConsumer(const queue::QueueConfigPtr& q, const queue::ConsumerConfigPtr& c,
                              const queue::ConsumerAPIPtr& consumer) override;
  lang::Result<queue::ProducerAPIPtr> AcquireProducer(const queue::QueueConfigPtr& q) override;
  lang::error ReleaseProducer(const queue::QueueConfigPtr&, const queue::ProducerAPIPtr&) override {
    return nullptr;
  }
  // The group's committed offset of partition 0, (0, o, 0).
  lang::Result<queue::Offset> GetOffset(const queue::QueueConfigPtr& q, const queue::ConsumerConfigPtr& c) override;
  // Through the live consumer of the group, else through the administration
  // client; either commits position o for partition s of (s, o, v).
  lang::Result<bool> CommitOffset(const queue::QueueConfigPtr& q, const queue::ConsumerConfigPtr& c,
                                  const queue::Offset& offset) override;
  lang::error DeleteOffset(const queue::QueueConfigPtr& q, const queue::ConsumerConfigPtr& c) override;
  // (0, end offset of partition 0, 0).
  queue::Offset LatestOffset(const queue::QueueConfigPtr& q) override;

  // The settings of the last Setup.
  const Config& config() const { return cfg_; }

  // Wraps the administration client made by Setup (tests and probes stand in
  // for calls a peer does not answer).
  void SetAdminWrapper(std::function<AdminPtr(AdminPtr)> wrap) { adminWrapper_ = std::move(wrap); }

 private:
  ClientPtr topicClient(const std::string& id);
  AdminPtr admin();

  Config cfg_;
  std::function<AdminPtr(AdminPtr)> adminWrapper_;

  std::mutex mu_;
  AdminPtr adminClient_;
  std::map<std::string, ClientPtr> q_;
  std::map<std::string, std::shared_ptr<Consumer>> consumers_;
  std::map<std::string, std::shared_ptr<Producer>> producers_;
  // Pop's consumer per queue, with its definitions, released at Stop.
  struct PopConsumer {
    queue::QueueConfigPtr q;
    queue::ConsumerConfigPtr c;
    queue::ConsumerAPIPtr consumer;
  };
  std::map<std::string, PopConsumer> popConsumers_;
  std::set<std::string> storageSizeLogged_;
};

// Registers the module "kafka_queue" as a system module.
void Register();

}  // namespace framework::plugins::queue::kafka_queue
