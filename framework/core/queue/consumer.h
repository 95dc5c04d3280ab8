// File: consumer.h
// Positioned reading of queues: the advanced backend interface, acquired
// consumers and producers, the read context and message records, consumer
// configurations kept in the key-value bucket "queue_consumers" (one JSON
// object per queue, keyed by consumer key "group-name"), and the fighting
// list that lets one client at a time hold a consumer.
//
//   auto consumer = queue::GetOrInitConsumerConfig(q->ID, "group", "name");
//   auto acquired = queue::AcquireConsumer(q, consumer, client_id);
//   if (!acquired) ...                        // held elsewhere, or backend error
//   ... fetch, commit, consumer->KeepActive() ...
//   queue::ReleaseConsumer(q, consumer, *acquired);
//
// The fighting list lives in memory. Checking it and entering the new holder
// is one step under its lock, made before the backend acquires the consumer,
// so two clients racing for one consumer never both get it; the entry is
// dropped again when the backend then fails. All functions may be called from
// any thread; the consumer registry serialises every access to the bucket.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"
#include "framework/core/orm/object_base.h"
#include "framework/core/queue/backend.h"
#include "framework/core/queue/offset.h"
#include "framework/core/queue/queue_config.h"

namespace framework::core::queue {

// Where an acquired consumer reads from.
struct Context {
  int64_t MessageCount = 0;
  Offset NextOffset;
  Offset InitOffset;

  void UpdateInitOffset(int64_t segment, int64_t position, int64_t version);
  // Leaves NextOffset.Version as it is.
  void UpdateNextOffset(int64_t segment, int64_t position);
  bool Valid() const { return MessageCount > 0; }
  // "{0 0 0}->{3 100 0}" (initial, then next offset).
  std::string String() const;
};
DECLARE_RECORD(Context);

struct Message {
  int64_t Timestamp = 0;  // nanoseconds since the Unix epoch
  queue::Offset Offset;
  queue::Offset NextOffset;
  int64_t Size = 0;
  std::string Data;

  std::string String() const;
};
DECLARE_RECORD(Message);

struct ProduceRequest {
  std::string Topic;
  std::string Key;
  std::string Data;
};
DECLARE_RECORD(ProduceRequest);

struct ProduceResponse {
  std::string Topic;
  int64_t Partition = 0;
  queue::Offset Offset;
  int64_t Timestamp = 0;
};
DECLARE_RECORD(ProduceResponse);

// The lock a backend holds while it writes or deletes a consumer's committed
// offset. Copies get a lock of their own; its JSON form is always {}.
struct CommitLock {
  CommitLock() = default;
  CommitLock(const CommitLock&) {}
  CommitLock& operator=(const CommitLock&) { return *this; }
  void lock() { mu_.lock(); }
  void unlock() { mu_.unlock(); }

 private:
  std::mutex mu_;
};
DECLARE_RECORD(CommitLock);

// A named reader of one queue. Shared by pointer.
struct ConsumerConfig : orm::ORMObjectBase {
  std::string Source;
  std::string Group;
  std::string Name;
  std::string AutoResetOffset;
  bool AutoCommitOffset = false;
  bool SimpleSlicedGroup = false;
  int64_t FetchMinBytes = 0;
  int64_t FetchMaxBytes = 0;
  int64_t FetchMaxMessages = 0;
  int64_t FetchMaxWaitMs = 0;
  int64_t ConsumeTimeoutInSeconds = 0;
  int64_t EOFMaxRetryTimes = 0;
  int64_t EOFRetryDelayInMs = 0;
  int64_t ClientExpiredInSeconds = 0;
  CommitLock CommitLocker;

  ConsumerConfig() = default;
  ConsumerConfig(const ConsumerConfig& other);
  ConsumerConfig& operator=(const ConsumerConfig&) = delete;

  // Group "-" Name.
  std::string Key() const;
  // Records now as the last activity (stats "consumer", "<id>.last_active").
  void KeepActive() const;
  std::optional<lang::Time> GetLastActiveTime() const;
  // FetchMaxWaitMs as a duration, computed once.
  lang::Duration GetFetchMaxWaitMs() const;
  // "group:%v,name:%v,id:%v,source:%v, simple:%v".
  std::string String() const;

 private:
  mutable std::atomic<int64_t> fetch_max_wait_ns_{0};
};
DECLARE_RECORD(ConsumerConfig);

using ConsumerConfigPtr = std::shared_ptr<ConsumerConfig>;
using ConsumerMap = std::map<std::string, ConsumerConfigPtr>;

// An acquired consumer.
class ConsumerAPI {
 public:
  virtual ~ConsumerAPI() = default;
  struct FetchResult {
    std::vector<Message> Messages;
    bool TimedOut = false;
    lang::error Err;
  };
  // Reads from ctx.NextOffset and advances ctx.
  virtual FetchResult FetchMessages(Context& ctx, int count) = 0;
  virtual lang::error CommitOffset(const Offset& offset) = 0;
  virtual lang::error ResetOffset(int64_t segment, int64_t position) = 0;
  virtual lang::error Close() = 0;
};
using ConsumerAPIPtr = std::shared_ptr<ConsumerAPI>;

// An acquired producer.
class ProducerAPI {
 public:
  virtual ~ProducerAPI() = default;
  virtual lang::error Produce(std::vector<ProduceRequest>& requests, std::vector<ProduceResponse>& responses) = 0;
  virtual lang::error Close() = 0;
};
using ProducerAPIPtr = std::shared_ptr<ProducerAPI>;

class AdvancedQueueAPI : public virtual QueueAPI {
 public:
  virtual lang::Result<ConsumerAPIPtr> AcquireConsumer(const QueueConfigPtr& q, const ConsumerConfigPtr& c) = 0;
  virtual lang::error ReleaseConsumer(const QueueConfigPtr& q, const ConsumerConfigPtr& c,
                                      const ConsumerAPIPtr& consumer) = 0;
  virtual lang::Result<ProducerAPIPtr> AcquireProducer(const QueueConfigPtr& q) = 0;
  virtual lang::error ReleaseProducer(const QueueConfigPtr& q, const ProducerAPIPtr& producer) = 0;
  // The committed offset (zero when none).
  virtual lang::Result<Offset> GetOffset(const QueueConfigPtr& q, const ConsumerConfigPtr& c) = 0;
  virtual lang::Result<bool> CommitOffset(const QueueConfigPtr& q, const ConsumerConfigPtr& c,
                                          const Offset& offset) = 0;
  virtual lang::error DeleteOffset(const QueueConfigPtr& q, const ConsumerConfigPtr& c) = 0;
  virtual Offset LatestOffset(const QueueConfigPtr& q) = 0;
};

// ---- consumer registry ---------------------------------------------------

// A consumer with the defaults of consumers created on demand; its ID is the
// MD5 hex of "<queue id>_<group>_<name>". Registers nothing.
ConsumerConfigPtr NewConsumerConfig(const std::string& queue_id, const std::string& group, const std::string& name);
// The registered consumer, or a new "dynamic" one, registered.
ConsumerConfigPtr GetOrInitConsumerConfig(const std::string& queue_id, const std::string& group,
                                          const std::string& name);
// Store and decoding errors while reading panic; a write error is returned.
lang::Result<bool> RegisterConsumer(const std::string& queue_id, const ConsumerConfigPtr& consumer);
// "consumer not found" when the queue has no entry; other errors returned.
lang::Result<bool> RemoveConsumer(const std::string& queue_id, const std::string& consumer_key);
// Removes every consumer and its committed offset, then the queue's entry.
lang::Result<bool> RemoveAllConsumers(const QueueConfigPtr& q);
// Null when not registered. Store and decoding errors panic.
ConsumerConfigPtr GetConsumerConfig(const std::string& queue_id, const std::string& group, const std::string& name);
ConsumerConfigPtr GetConsumerConfigID(const std::string& queue_id, const std::string& consumer_id);
// The queue's consumers by key (empty when none).
ConsumerMap GetConsumerConfigsByQueueID(const std::string& queue_id);

// ---- acquisition and offsets ----------------------------------------------

// The refusal of a consumer another client holds ("the consumer is in
// fighting list"); tell it with lang::Is.
const lang::error& ErrConsumerContended();

// Acquires the consumer for `client_id`. Held by another client:
// ErrConsumerContended(), or, when the holder has been inactive longer
// than ConsumeTimeoutInSeconds (whole seconds), the entry is removed and the
// "already in fighting list, but expired in" error answered, so the next
// attempt proceeds. Null queue, consumer or client id panic.
lang::Result<ConsumerAPIPtr> AcquireConsumer(const QueueConfigPtr& q, const ConsumerConfigPtr& c,
                                             const std::string& client_id);
// Drops the fighting-list entry (whoever holds it) and releases in the backend.
lang::error ReleaseConsumer(const QueueConfigPtr& q, const ConsumerConfigPtr& c, const ConsumerAPIPtr& consumer);
lang::Result<ProducerAPIPtr> AcquireProducer(const QueueConfigPtr& q);

lang::Result<Offset> GetOffset(const QueueConfigPtr& q, const ConsumerConfigPtr& c);
// False and "consumer %v for queue %v was not found" when the queue has no
// registered consumer at all (the backend is not called).
lang::Result<bool> CommitOffset(const QueueConfigPtr& q, const ConsumerConfigPtr& c, const Offset& offset);
lang::error DeleteOffset(const QueueConfigPtr& q, const ConsumerConfigPtr& c);
Offset LatestOffset(const QueueConfigPtr& q);

struct ConsumerOffset {
  int Consumers = 0;
  queue::Offset Offset;
};
// Earliest and latest committed offsets over the queue's consumers; the text
// is an identifier or a name ("queue [%v] was not found" panics otherwise).
// The latest carries no version.
ConsumerOffset GetEarlierOffsetByQueueID(const std::string& queue_id_or_name);
Offset GetEarlierOffsetStrByQueueID(const std::string& queue_id_or_name);
ConsumerOffset GetLatestOffsetByQueueID(const std::string& queue_id_or_name);
bool HasLag(const QueueConfigPtr& q);
bool ConsumerHasLag(const QueueConfigPtr& q, const ConsumerConfigPtr& c);
uint64_t GetStorageSize(const std::string& queue_name_or_id);

namespace internal {
// Empties the fighting list (tests only).
void ResetFightingListForTest();
}  // namespace internal

}  // namespace framework::core::queue
