// File: client.h
// The module's handle on librdkafka, kept behind small C++ types so that no
// librdkafka header reaches another package:
//  - Client: one librdkafka client (producer or consumer kind) made from
//    Properties, with a synchronous produce and, for consumer clients,
//    polling, consume positions and commits;
//  - Admin: the administration calls the module makes, an interface so a
//    test can stand in for the calls a peer does not answer.
//
//   auto client = Client::Make(ClientKind::kProducer, TopicProperties(cfg));
//   if (!client) return client.error();
//   auto written = (*client)->ProduceSync({{"q1", key, data, now_ms}}, limit);
//
// Every call takes a time limit counted from its start. A Client may be used
// from several threads, except that one consumer client is polled, sought
// and committed by one thread at a time (its holder); Close may come from
// another thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"
#include "framework/plugins/queue/kafka_queue/config.h"

struct rd_kafka_s;

namespace framework::plugins::queue::kafka_queue {

enum class ClientKind { kProducer, kConsumer };

// One record to write; TimestampMs in milliseconds since 1970.
struct OutRecord {
  std::string Topic;
  std::string Key;
  std::string_view Value;
  int64_t TimestampMs = 0;
};

// The result of one written record, in the order of the records given; the
// time stamp is the record's own.
struct Written {
  std::string Topic;
  int32_t Partition = -1;
  int64_t Offset = -1;
  int64_t TimestampMs = 0;
  lang::error Err;
};

// One record read by a consumer client.
struct InRecord {
  std::string Topic;
  int32_t Partition = 0;
  int64_t Offset = 0;
  int64_t TimestampMs = 0;
  std::string Key;
  std::string Value;
};

struct PollResult {
  std::optional<InRecord> Record;
  lang::error Err;
  bool Closed = false;
};

class Client {
 public:
  // A failure to make the client (a bad property included) is the error.
  static lang::Result<std::shared_ptr<Client>> Make(ClientKind kind, const Properties& props);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Writes the records and waits, at most `limit`, until each is
  // acknowledged or failed; records still open then fail with a time-out.
  std::vector<Written> ProduceSync(const std::vector<OutRecord>& records, lang::Duration limit);

  // ---- consumer clients ----
  lang::error Subscribe(const std::string& topic);
  // Waits at most `limit` for one record. Closed once Close has run.
  PollResult Poll(lang::Duration limit);
  // Consumes the partition from `offset` from now on: at once when it is
  // assigned, else when the group assigns it.
  lang::error SetOffset(const std::string& topic, int32_t partition, int64_t offset);
  // Commits `offset` for the partition, waiting at most `limit`.
  lang::error Commit(const std::string& topic, int32_t partition, int64_t offset, lang::Duration limit);
  // Leaves the group (consumer clients) and ends the client. Idempotent.
  void Close();
  bool Closed() const;

  // Runs `fn` on the librdkafka handle unless the client is closed (then
  // the error "kafka client is closed"); Close waits for it.
  lang::error WithHandle(const std::function<lang::error(rd_kafka_s*)>& fn) const;

  // Called by librdkafka on the polling thread (internal).
  void onRebalance(int err, void* partitions);

 private:
  Client() = default;

  rd_kafka_s* rk_ = nullptr;
  ClientKind kind_ = ClientKind::kProducer;
  // Shared while rk_ is used, exclusive for Close.
  mutable std::shared_mutex mu_;
  bool closed_ = false;
  // Guards the positions below (the rebalance callback runs inside Poll).
  std::mutex posMu_;
  std::map<std::pair<std::string, int32_t>, int64_t> pendingOffsets_;
  std::set<std::pair<std::string, int32_t>> assigned_;
};

using ClientPtr = std::shared_ptr<Client>;

// Start and end offset of one partition.
struct Watermarks {
  int64_t Start = 0;
  int64_t End = 0;
};

// The kinds of the Kafka errors the module decides on (lang::Is); the errors
// themselves keep the text "<NAME>: <reason>".
const lang::error& ErrTopicAlreadyExists();
const lang::error& ErrNotCoordinator();
const lang::error& ErrUnknownTopicOrPartition();

// The administration calls of the module.
class Admin {
 public:
  virtual ~Admin() = default;
  // An existing topic gives an error of the kind ErrTopicAlreadyExists().
  virtual lang::error CreateTopic(const std::string& name, int32_t partitions, int16_t replicas,
                                  lang::Duration limit) = 0;
  virtual lang::error DeleteTopics(const std::vector<std::string>& names, lang::Duration limit) = 0;
  virtual lang::Result<std::vector<std::string>> ListTopics(lang::Duration limit) = 0;
  // Every partition of the topic with its start and end offset.
  virtual lang::Result<std::map<int32_t, Watermarks>> ListOffsets(const std::string& topic,
                                                                  lang::Duration limit) = 0;
  // The group's committed offsets of those partitions (negative: none). An
  // error text starts with the Kafka error's name ("NOT_COORDINATOR: ..."),
  // and the errors above are of their kind.
  virtual lang::Result<std::map<int32_t, int64_t>> FetchGroupOffsets(const std::string& group,
                                                                     const std::string& topic,
                                                                     const std::vector<int32_t>& partitions,
                                                                     lang::Duration limit) = 0;
  // Commits without leader epoch.
  virtual lang::error CommitGroupOffset(const std::string& group, const std::string& topic, int32_t partition,
                                        int64_t offset, lang::Duration limit) = 0;
  // Deletes the group's committed offsets of every partition of the topic.
  virtual lang::error DeleteGroupOffsets(const std::string& group, const std::string& topic,
                                         lang::Duration limit) = 0;
  virtual void Close() = 0;
};

using AdminPtr = std::shared_ptr<Admin>;

// The administration calls over a client of the producer kind.
AdminPtr NewAdmin(ClientPtr client);

}  // namespace framework::plugins::queue::kafka_queue
