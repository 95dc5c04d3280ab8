/*
 * Hosts a librdkafka mock cluster inside the process and wraps a real administration client, so
 * that topic creation, topic deletion and group offset deletion are answered locally while
 * listings, offset queries and commits still go to the real client. The wrapper reports its local
 * calls to the cluster object, which keeps the request log and the list of created topics under
 * one mutex. It holds a plain pointer to that object, so the cluster must outlive the clients it
 * has wrapped.
 */
#include "framework/plugins/queue/kafka_queue/testing/mock_cluster.h"

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <algorithm>

#include "framework/core/lang/error_kind.h"
#include "framework/core/lang/panic.h"

namespace framework::plugins::queue::kafka_queue::testing {

class StandInAdmin final : public Admin {
 public:
  StandInAdmin(MockCluster* cluster, AdminPtr real) : cluster_(cluster), real_(std::move(real)) {}

  lang::error CreateTopic(const std::string& name, int32_t partitions, int16_t replicas, lang::Duration) override {
    // Recorded before the existence check, so a refused creation appears in the log too. The
    // helpers called here each lock the cluster's mutex themselves, so it must not be held around
    // them.
    cluster_->record(AdminRequest{"CreateTopics", name, "", partitions, replicas});
    if (cluster_->HasTopic(name)) {
      return lang::NewErrorOfKind("TOPIC_ALREADY_EXISTS: Broker: Topic already exists", ErrTopicAlreadyExists());
    }
    cluster_->CreateTopic(name, partitions);
    return nullptr;
  }
  lang::error DeleteTopics(const std::vector<std::string>& names, lang::Duration) override {
    // One entry per name and nothing more: the topic stays in the mock, HasTopic still answers
    // true, and creating it again is refused.
    for (const auto& name : names) cluster_->record(AdminRequest{"DeleteTopics", name, "", 0, 0});
    return nullptr;
  }
  lang::Result<std::vector<std::string>> ListTopics(lang::Duration limit) override { return real_->ListTopics(limit); }
  lang::Result<std::map<int32_t, Watermarks>> ListOffsets(const std::string& topic, lang::Duration limit) override {
    return real_->ListOffsets(topic, limit);
  }
  lang::Result<std::map<int32_t, int64_t>> FetchGroupOffsets(const std::string& group, const std::string& topic,
                                                             const std::vector<int32_t>& partitions,
                                                             lang::Duration limit) override {
    return real_->FetchGroupOffsets(group, topic, partitions, limit);
  }
  lang::error CommitGroupOffset(const std::string& group, const std::string& topic, int32_t partition,
                                int64_t offset, lang::Duration limit) override {
    return real_->CommitGroupOffset(group, topic, partition, offset, limit);
  }
  lang::error DeleteGroupOffsets(const std::string& group, const std::string& topic, lang::Duration) override {
    cluster_->record(AdminRequest{"DeleteConsumerGroupOffsets", topic, group, 0, 0});
    return nullptr;
  }
  void Close() override { real_->Close(); }

 private:
  MockCluster* cluster_;
  AdminPtr real_;
};

MockCluster::MockCluster(int brokers) {
  char err[256];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  // The cluster's own handle only hosts the brokers; it never connects.
  rd_kafka_conf_set(conf, "log_level", "3", err, sizeof err);
  // On success the handle takes ownership of conf, which is why conf is not destroyed here.
  rk_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  if (!rk_) throw core::lang::Panic(std::string("mock cluster: ") + err);
  cluster_ = rd_kafka_mock_cluster_new(rk_, brokers);
  if (!cluster_) throw core::lang::Panic("mock cluster: cannot start");
}

MockCluster::~MockCluster() {
  // The cluster runs on the handle, so it has to go first.
  rd_kafka_mock_cluster_destroy(cluster_);
  rd_kafka_destroy(rk_);
}

std::string MockCluster::Bootstraps() const { return rd_kafka_mock_cluster_bootstraps(cluster_); }

void MockCluster::CreateTopic(const std::string& name, int partitions) {
  std::lock_guard lock(mu_);
  // A known name returns before librdkafka is called, so creating "q1" with 1 partition and then
  // with 3 leaves it with 1.
  if (std::find(topics_.begin(), topics_.end(), name) != topics_.end()) return;
  rd_kafka_mock_topic_create(cluster_, name.c_str(), partitions, 1);
  topics_.push_back(name);
}

bool MockCluster::HasTopic(const std::string& name) {
  std::lock_guard lock(mu_);
  return std::find(topics_.begin(), topics_.end(), name) != topics_.end();
}

std::function<AdminPtr(AdminPtr)> MockCluster::AdminWrapper() {
  return [this](AdminPtr real) -> AdminPtr { return std::make_shared<StandInAdmin>(this, std::move(real)); };
}

std::vector<AdminRequest> MockCluster::Requests() {
  std::lock_guard lock(mu_);
  // Returns a copy made under the lock, so the caller can read it while other threads go on
  // recording.
  return requests_;
}

void MockCluster::record(AdminRequest r) {
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(r));
}

}  // namespace framework::plugins::queue::kafka_queue::testing
