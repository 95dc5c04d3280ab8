// File: config.h
// The `kafka_queue` section and the client settings made from it. Each of
// the module's four kinds of client (administration, topic, consumer,
// producer) gets the base settings (brokers, compression, TLS and SASL) and
// then those of its kind, as librdkafka properties:
//
//   kafka_queue::Config cfg;                            // the defaults
//   kafka_queue::Properties p = kafka_queue::ConsumerProperties(cfg, node_id, group, *consumer);
//   p.values["group.id"];                               // "g_q1"
//
// The functions only build settings; they may run on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "framework/core/lang/record.h"
#include "framework/core/queue/consumer.h"
#include "framework/lib/cfgtree/secret_string.h"

namespace framework::plugins::queue::kafka_queue {

namespace lang = framework::core::lang;
namespace queue = framework::core::queue;

struct Config {
  bool Enabled = false;
  bool Default = false;
  // Off: every client sends producer batches uncompressed.
  bool Compression = false;
  int NumOfPartition = 1;
  int NumOfReplica = 1;
  // Accepted; topic names carry no prefix.
  std::string Prefix;
  int32_t ProducerBatchMaxBytes = 50 * 1024 * 1024;
  int MaxBufferedRecords = 10000;
  // Producers made for queues send only when flushed (or when a
  // synchronous produce flushes its own records).
  bool ManualFlushing = false;
  std::vector<std::string> Brokers;
  // Empty: neither SASL nor TLS.
  std::string Username;
  framework::lib::cfgtree::SecretString Password;
  bool TLS = true;
  // "SCRAM-SHA-256" or "SCRAM-SHA-512" exactly; anything else is PLAIN.
  std::string Mechanism;
};
DECLARE_RECORD(Config);

// librdkafka properties of one client; the keys in `secrets` hold
// credentials and are never printed.
struct Properties {
  std::map<std::string, std::string> values;
  std::set<std::string> secrets;

  void Set(const std::string& key, std::string value) { values[key] = std::move(value); }
  void SetSecret(const std::string& key, std::string value) {
    values[key] = std::move(value);
    secrets.insert(key);
  }
  // A JSON object with sorted keys, secrets as "******".
  std::string MaskedJSON() const;
};

// The Kafka consumer group of a framework consumer group on a queue: group
// "_" queue identifier.
std::string getGroupForKafka(const std::string& group, const std::string& queue_id);

// Brokers, compression ("none" on every client when it is off; a consumer
// only logs that it ignores it), TLS and SASL. With TLS on and no username the
// client stays in plaintext, and that is logged once per process as a warning.
Properties BaseProperties(const Config& cfg);
// The administration client: its client identifier is the node identifier.
Properties AdminProperties(const Config& cfg, const std::string& node_id);
// The client that writes a topic's records for Push.
Properties TopicProperties(const Config& cfg);
// The client of one acquired consumer of `group` (the Kafka group name).
// The broker holds a fetch at most min(fetch_max_wait_ms, 500 ms), so that a
// reset offset is not held up behind a waiting fetch.
Properties ConsumerProperties(const Config& cfg, const std::string& node_id, const std::string& group,
                              const queue::ConsumerConfig& c);
// The client of a queue's producer.
Properties ProducerProperties(const Config& cfg, const std::string& node_id);

namespace internal {
// Lets the next TLS warning be logged again (tests).
void ResetTLSWarningForTest();
}  // namespace internal

}  // namespace framework::plugins::queue::kafka_queue
