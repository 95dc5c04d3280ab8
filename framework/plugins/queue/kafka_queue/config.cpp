#include "framework/plugins/queue/kafka_queue/config.h"

#include <algorithm>
#include <atomic>

#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"

namespace framework::plugins::queue::kafka_queue {

DESCRIBE_RECORD(Config, NO_BASES,
  (Enabled, R"(config:"enabled")"),
  (Default, R"(config:"default")"),
  (Compression, R"(config:"compression")"),
  (NumOfPartition, R"(config:"num_of_partition")"),
  (NumOfReplica, R"(config:"num_of_replica")"),
  (Prefix, R"(config:"prefix")"),
  (ProducerBatchMaxBytes, R"(config:"producer_batch_max_bytes")"),
  (MaxBufferedRecords, R"(config:"max_buffered_records")"),
  (ManualFlushing, R"(config:"manual_flushing")"),
  (Brokers, R"(config:"brokers")"),
  (Username, R"(config:"username")"),
  (Password, R"(config:"password")"),
  (TLS, R"(config:"tls")"),
  (Mechanism, R"(config:"mechanism")"));

namespace {

// Session, heartbeat and retry limits of the consumer clients.
constexpr int kConsumerSessionTimeoutMs = 60000;
constexpr int kHeartbeatIntervalMs = 10000;
// Producer retry and transaction limits.
constexpr int kProducerRetryTimeoutMs = 10000;
constexpr int kProducerTransactionTimeoutMs = 10000;
// What "send only when flushed" becomes: librdkafka's longest linger.
constexpr int kManualFlushLingerMs = 900000;
// The longest a broker may hold a fetch at the end of a partition. librdkafka
// keeps one fetch in flight per broker, so a seek (a reset offset) takes
// effect only once the held fetch returns; the consumer waits out the rest
// of fetch_max_wait_ms by polling.
constexpr int64_t kBrokerFetchWaitMaxMs = 500;

std::atomic<bool> tlsWarned{false};

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ",";
    out += item;
  }
  return out;
}

}  // namespace

std::string Properties::MaskedJSON() const {
  lang::Map object;
  for (const auto& [key, value] : values) {
    object[key] = lang::Value(secrets.contains(key) ? std::string("******") : value);
  }
  std::string out;
  (void)lang::json::Write(out, lang::Value(std::move(object)));
  return out;
}

std::string getGroupForKafka(const std::string& group, const std::string& queue_id) {
  return group + "_" + queue_id;
}

Properties BaseProperties(const Config& cfg) {
  Properties p;
  p.Set("bootstrap.servers", Join(cfg.Brokers));
  if (!cfg.Compression) p.Set("compression.codec", "none");
  if (cfg.Username.empty()) {
    // tls defaults to on: honouring it without a user would move every plain
    // broker connection to TLS.
    if (cfg.TLS && !tlsWarned.exchange(true)) {
      LOG_WARN("kafka_queue: tls is ignored without username, connecting in plaintext");
    }
    return p;
  }
  p.Set("security.protocol", cfg.TLS ? "SASL_SSL" : "SASL_PLAINTEXT");
  bool scram = cfg.Mechanism == "SCRAM-SHA-256" || cfg.Mechanism == "SCRAM-SHA-512";
  p.Set("sasl.mechanisms", scram ? cfg.Mechanism : "PLAIN");
  p.Set("sasl.username", cfg.Username);
  p.SetSecret("sasl.password", cfg.Password.Get());
  return p;
}

Properties AdminProperties(const Config& cfg, const std::string& node_id) {
  Properties p = BaseProperties(cfg);
  if (!node_id.empty()) p.Set("client.id", node_id);
  return p;
}

Properties TopicProperties(const Config& cfg) { return BaseProperties(cfg); }

Properties ConsumerProperties(const Config& cfg, const std::string& node_id, const std::string& group,
                              const queue::ConsumerConfig& c) {
  Properties p = BaseProperties(cfg);
  if (!c.ID.empty()) p.Set("group.instance.id", c.ID);
  p.Set("session.timeout.ms", std::to_string(kConsumerSessionTimeoutMs));
  p.Set("heartbeat.interval.ms", std::to_string(kHeartbeatIntervalMs));
  // The rebalance limit of 10 s maps here; librdkafka wants it at least as
  // long as the session time-out.
  p.Set("max.poll.interval.ms", std::to_string(kConsumerSessionTimeoutMs));
  if (!node_id.empty()) p.Set("client.id", node_id);
  p.Set("group.id", group);
  p.Set("allow.auto.create.topics", "true");
  p.Set("fetch.min.bytes", std::to_string(c.FetchMinBytes));
  p.Set("fetch.max.bytes", std::to_string(c.FetchMaxBytes));
  p.Set("fetch.wait.max.ms", std::to_string(std::min(c.FetchMaxWaitMs, kBrokerFetchWaitMaxMs)));
  if (c.AutoResetOffset == "earliest" || c.AutoResetOffset == "latest") {
    p.Set("auto.offset.reset", c.AutoResetOffset);
  } else {
    // librdkafka would start at the end; a group without offset starts at
    // the earliest record.
    p.Set("auto.offset.reset", "earliest");
  }
  p.Set("enable.auto.commit", c.AutoCommitOffset ? "true" : "false");
  return p;
}

Properties ProducerProperties(const Config& cfg, const std::string& node_id) {
  Properties p = BaseProperties(cfg);
  p.Set("allow.auto.create.topics", "true");
  p.Set("batch.size", std::to_string(cfg.ProducerBatchMaxBytes));
  p.Set("queue.buffering.max.messages", std::to_string(cfg.MaxBufferedRecords));
  p.Set("delivery.timeout.ms", std::to_string(kProducerRetryTimeoutMs));
  p.Set("transaction.timeout.ms", std::to_string(kProducerTransactionTimeoutMs));
  if (!node_id.empty()) p.Set("client.id", node_id);
  if (cfg.ManualFlushing) p.Set("queue.buffering.max.ms", std::to_string(kManualFlushLingerMs));
  return p;
}

namespace internal {
void ResetTLSWarningForTest() { tlsWarned.store(false); }
}  // namespace internal

}  // namespace framework::plugins::queue::kafka_queue
