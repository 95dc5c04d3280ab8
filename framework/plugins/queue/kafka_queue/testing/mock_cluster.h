// File: mock_cluster.h
// The peer of the kafka_queue tests and probe: librdkafka's in-process mock
// cluster of three brokers, and an administration client that answers on
// the mock's behalf the calls the mock does not serve (it has no topic
// creation or deletion and no OffsetDelete), recording each request.
//
//   testing::MockCluster cluster;                 // three brokers
//   cluster.CreateTopic("q1", 1);
//   kafkaQueue->SetAdminWrapper(cluster.AdminWrapper());
//   cfg.Brokers = {cluster.Bootstraps()};
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/plugins/queue/kafka_queue/client.h"

struct rd_kafka_s;
struct rd_kafka_mock_cluster_s;

namespace framework::plugins::queue::kafka_queue::testing {

// One request the stand-in answered.
struct AdminRequest {
  std::string Call;  // "CreateTopics", "DeleteTopics", "DeleteConsumerGroupOffsets"
  std::string Topic;
  std::string Group;
  int32_t Partitions = 0;
  int16_t Replicas = 0;
};

class MockCluster {
 public:
  explicit MockCluster(int brokers = 3);
  ~MockCluster();
  MockCluster(const MockCluster&) = delete;
  MockCluster& operator=(const MockCluster&) = delete;

  // "host:port,host:port,host:port".
  std::string Bootstraps() const;
  // The topic exists afterwards; an existing one stays as it is.
  void CreateTopic(const std::string& name, int partitions);
  bool HasTopic(const std::string& name);

  // Wraps a real administration client: topic creation makes the topic in
  // the mock (an existing one answers "Topic already exists"), deletion and
  // OffsetDelete are answered with success; all three are recorded.
  std::function<AdminPtr(AdminPtr)> AdminWrapper();
  std::vector<AdminRequest> Requests();

 private:
  friend class StandInAdmin;
  void record(AdminRequest r);

  rd_kafka_s* rk_ = nullptr;
  rd_kafka_mock_cluster_s* cluster_ = nullptr;
  std::mutex mu_;
  std::vector<std::string> topics_;
  std::vector<AdminRequest> requests_;
};

}  // namespace framework::plugins::queue::kafka_queue::testing
