/*
 * Keeps each queue's consumers in the key-value store, tracks which client holds a consumer, and
 * passes consumer, producer and offset calls to the queue's advanced backend. The registry is one
 * encoded map per queue; a change loads, edits and rewrites that map under a single mutex. Holding
 * is separate and lives only in this process's memory: AcquireConsumer enters the client in a list
 * before asking the backend, and ReleaseConsumer takes it out again. The lag checks compare the
 * backend's latest offset with the offsets it reports for consumers.
 */
#include "framework/core/queue/consumer.h"

#include <chrono>
#include <unordered_map>

#include "framework/core/errors/errors.h"
#include "framework/core/kv/kv.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/json.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/stats/stats.h"
#include "framework/core/util/cert/crypto.h"

namespace framework::core::queue {

namespace {

constexpr std::string_view kConsumerBucket = "queue_consumers";
constexpr const char* kConsumerStats = "consumer";
// Queue id + consumer key -> client id holding it.
struct FightingList {
  // Guards `holders`. It is separate from the registry mutex, so claiming a consumer does not wait
  // for store access.
  std::mutex mu;
  std::unordered_map<std::string, std::string> holders;
};
FightingList& Fighting() {
  static FightingList list;
  return list;
}

// Serialises every access to the consumer bucket.
std::mutex& RegistryMutex() {
  static std::mutex mu;
  return mu;
}

void CountConsumer(const std::string& queue_id, const ConsumerConfig& c, const char* action) {
  stats::Increment(kConsumerStats, {queue_id, c.ID, action});
}

// The cast finds out whether the backend supports positioned reading. A backend that does not
// panics with the queue's name and type.
std::shared_ptr<AdvancedQueueAPI> AdvancedHandler(const QueueConfigPtr& q) {
  auto advanced = std::dynamic_pointer_cast<AdvancedQueueAPI>(internal::GetHandler(*q));
  if (!advanced) throw lang::Panic(errors::Errorf("no handler registered for queue [%v][%v]", q->Name, q->Type));
  return advanced;
}

// Reads and decodes the queue's consumer map; nullopt when the queue has no
// entry. The caller holds the registry lock.
lang::Result<std::optional<ConsumerMap>> LoadConsumers(const std::string& queue_id) {
  auto stored = kv::GetValue(kConsumerBucket, queue_id);
  if (!stored) return lang::Fail(stored.error());
  if (!stored->has_value()) return std::optional<ConsumerMap>{};
  ConsumerMap consumers;
  if (lang::error err = lang::json::Decode(**stored, consumers)) return lang::Fail(err);
  return std::optional<ConsumerMap>{std::move(consumers)};
}

// Treats a queue without an entry as having no consumers, but panics when the entry cannot be read
// or decoded. The difference protects RegisterConsumer: taking an unreadable entry for an empty
// map would overwrite the stored consumers with just the new one.
ConsumerMap MustLoadConsumers(const std::string& queue_id) {
  auto loaded = LoadConsumers(queue_id);
  if (!loaded) throw lang::Panic(loaded.error());
  return loaded->value_or(ConsumerMap{});
}

// Rewrites the queue's whole map, not one consumer. The caller must hold the registry lock from
// its load to this store, or a change made in between would be lost.
lang::error StoreConsumers(const std::string& queue_id, const ConsumerMap& consumers) {
  auto text = lang::json::Encode(consumers);
  if (!text) return text.error();
  return kv::AddValue(kConsumerBucket, queue_id, *text);
}

}  // namespace

// ---- records ----------------------------------------------------------------

void Context::UpdateInitOffset(int64_t segment, int64_t position, int64_t version) {
  InitOffset = Offset{segment, position, version};
}

void Context::UpdateNextOffset(int64_t segment, int64_t position) {
  // Only these two fields change; the version already in NextOffset is kept, whereas
  // UpdateInitOffset replaces all three.
  NextOffset.Segment = segment;
  NextOffset.Position = position;
}

std::string Context::String() const { return lang::Sprintf("%v->%v", InitOffset, NextOffset); }

std::string Message::String() const {
  // The timestamp counts nanoseconds and is cast to the clock's own unit, which drops any finer
  // remainder.
  lang::Time ts{std::chrono::duration_cast<lang::Time::duration>(std::chrono::nanoseconds(Timestamp))};
  return lang::Sprintf("timestamp:%v, offset:%v, next_offset:%v, size:%v, data:%v", lang::Value(ts), &Offset,
                       &NextOffset, Size, Data);
}

// Written by hand because the cached wait is read through load() rather than copied directly. A
// new field must be added to this list, or copies will silently get its default. CommitLocker is
// not listed, so a copy starts with a fresh one.
ConsumerConfig::ConsumerConfig(const ConsumerConfig& other)
    : orm::ORMObjectBase(other),
      Source(other.Source),
      Group(other.Group),
      Name(other.Name),
      AutoResetOffset(other.AutoResetOffset),
      AutoCommitOffset(other.AutoCommitOffset),
      SimpleSlicedGroup(other.SimpleSlicedGroup),
      FetchMinBytes(other.FetchMinBytes),
      FetchMaxBytes(other.FetchMaxBytes),
      FetchMaxMessages(other.FetchMaxMessages),
      FetchMaxWaitMs(other.FetchMaxWaitMs),
      ConsumeTimeoutInSeconds(other.ConsumeTimeoutInSeconds),
      EOFMaxRetryTimes(other.EOFMaxRetryTimes),
      EOFRetryDelayInMs(other.EOFRetryDelayInMs),
      ClientExpiredInSeconds(other.ClientExpiredInSeconds),
      fetch_max_wait_ns_(other.fetch_max_wait_ns_.load()) {}

// The registry's map key, for example "g-w1" for group "g" and name "w1". GetConsumerConfig builds
// the same text by hand, so the two must change together.
std::string ConsumerConfig::Key() const { return Group + "-" + Name; }

void ConsumerConfig::KeepActive() const { stats::Timestamp(kConsumerStats, ID + ".last_active", lang::Now()); }

std::optional<lang::Time> ConsumerConfig::GetLastActiveTime() const {
  return stats::GetTimestamp(kConsumerStats, {ID, "last_active"});
}

// Caches the wait in nanoseconds: 10000 ms is stored as 10,000,000,000. Once at least 1 ms is
// cached, later changes to FetchMaxWaitMs have no effect on this object. Smaller values, including
// zero, are worked out again on each call. Two threads may both fill the cache, which is harmless
// as they compute it from the same field.
lang::Duration ConsumerConfig::GetFetchMaxWaitMs() const {
  int64_t cached = fetch_max_wait_ns_.load();
  if (cached >= lang::Duration::Milliseconds(1).Nanoseconds()) return lang::Duration::Nanoseconds(cached);
  lang::Duration wait = lang::Duration::Milliseconds(FetchMaxWaitMs);
  fetch_max_wait_ns_.store(wait.Nanoseconds());
  return wait;
}

std::string ConsumerConfig::String() const {
  return lang::Sprintf("group:%v,name:%v,id:%v,source:%v, simple:%v", Group, Name, ID, Source, SimpleSlicedGroup);
}

// ---- consumer registry -------------------------------------------------------

ConsumerConfigPtr NewConsumerConfig(const std::string& queue_id, const std::string& group,
                                    const std::string& name) {
  auto c = std::make_shared<ConsumerConfig>();
  // The id is derived rather than random, so the same queue, group and name give the same id each
  // time. For "q1", "g" and "w1" the digest is taken over "q1_g_w1".
  c->ID = util::cert::MD5digest(lang::Sprintf("%v_%v_%v", queue_id, group, name));
  c->Source = "dynamic";
  c->Group = group;
  c->Name = name;
  c->FetchMinBytes = 1;
  // 20,971,520 bytes.
  c->FetchMaxBytes = 20 * 1024 * 1024;
  c->FetchMaxMessages = 500;
  c->FetchMaxWaitMs = 10000;
  c->ConsumeTimeoutInSeconds = 60;
  c->EOFMaxRetryTimes = 10;
  c->EOFRetryDelayInMs = 500;
  c->ClientExpiredInSeconds = 60;
  return c;
}

// A consumer with the same key is replaced. Failures are reported in two ways: an unreadable
// registry panics, while a failed write comes back as an error.
lang::Result<bool> RegisterConsumer(const std::string& queue_id, const ConsumerConfigPtr& consumer) {
  std::lock_guard lock(RegistryMutex());
  ConsumerMap consumers = MustLoadConsumers(queue_id);
  consumers[consumer->Key()] = consumer;
  if (lang::error err = StoreConsumers(queue_id, consumers)) return lang::Fail(err);
  return true;
}

lang::Result<bool> RemoveConsumer(const std::string& queue_id, const std::string& consumer_key) {
  std::lock_guard lock(RegistryMutex());
  auto loaded = LoadConsumers(queue_id);
  if (!loaded) return lang::Fail(loaded.error());
  if (!loaded->has_value()) return lang::Fail(errors::New("consumer not found"));
  ConsumerMap consumers = std::move(**loaded);
  // Erasing an unknown key changes nothing and still answers true. Only a queue with no stored
  // entry gives "consumer not found".
  consumers.erase(consumer_key);
  if (lang::error err = StoreConsumers(queue_id, consumers)) return lang::Fail(err);
  return true;
}

// The map is decoded anew on each call, so the returned object is the caller's own. Changes to it
// reach the registry only through RegisterConsumer.
ConsumerConfigPtr GetConsumerConfig(const std::string& queue_id, const std::string& group,
                                    const std::string& name) {
  std::lock_guard lock(RegistryMutex());
  ConsumerMap consumers = MustLoadConsumers(queue_id);
  auto it = consumers.find(group + "-" + name);
  return it == consumers.end() ? nullptr : it->second;
}

ConsumerMap GetConsumerConfigsByQueueID(const std::string& queue_id) {
  std::lock_guard lock(RegistryMutex());
  return MustLoadConsumers(queue_id);
}

// The map is keyed by group and name, so finding an id means walking all consumers of the queue.
// An unknown id gives null.
ConsumerConfigPtr GetConsumerConfigID(const std::string& queue_id, const std::string& consumer_id) {
  for (const auto& [key, c] : GetConsumerConfigsByQueueID(queue_id)) {
    if (c && c->ID == consumer_id) return c;
  }
  return nullptr;
}

ConsumerConfigPtr GetOrInitConsumerConfig(const std::string& queue_id, const std::string& group,
                                          const std::string& name) {
  // The lookup and the registration lock separately, so two callers may both miss and both
  // register. They derive the same id and key, and the later write replaces the earlier one.
  if (ConsumerConfigPtr found = GetConsumerConfig(queue_id, group, name)) return found;
  ConsumerConfigPtr c = NewConsumerConfig(queue_id, group, name);
  c->Source = "dynamic";
  (void)RegisterConsumer(queue_id, c);
  return c;
}

// Works on a snapshot of the consumers and stops at the first failure, leaving those already
// handled removed. The registry mutex cannot be held around the loop, because the calls inside
// take it themselves and std::mutex is not recursive.
lang::Result<bool> RemoveAllConsumers(const QueueConfigPtr& q) {
  internal::CheckQueueConfig(q);
  for (const auto& [key, c] : GetConsumerConfigsByQueueID(q->ID)) {
    auto removed = RemoveConsumer(q->ID, c->Key());
    if (!removed) {
      LOG_ERROR(removed.error());
      return removed;
    }
    if (lang::error err = DeleteOffset(q, c)) {
      auto text = lang::json::Encode(*c);
      LOG_ERRORF("delete consumer:%v %v, %v, %v, %v, %v", q->ID, c->Key(), *removed, err, key,
                 text ? *text : std::string());
      return lang::Fail(err);
    }
  }
  {
    // Removing the last consumer leaves an empty map stored under the queue's id. Deleting the key
    // clears that too, so CommitOffset's existence check then fails for this queue.
    std::lock_guard lock(RegistryMutex());
    if (lang::error err = kv::DeleteKey(kConsumerBucket, q->ID)) {
      LOG_ERROR(err);
      return lang::Fail(err);
    }
  }
  LOG_DEBUGF("success delete all consumers for queue:%v", q->ID);
  return true;
}

// ---- acquisition ---------------------------------------------------------------

const lang::error& ErrConsumerContended() {
  // Allocated once and never freed, so the reference stays valid even during static destruction at
  // exit.
  static const lang::error& err = *new lang::error(lang::NewError("the consumer is in fighting list"));
  return err;
}

// Claims the consumer in the fighting list, then asks the backend for it. A client that already
// holds the claim passes straight through to the backend; a different client is refused. The list
// lock is not held during the backend call, which is why a failure has to undo the claim
// afterwards.
lang::Result<ConsumerAPIPtr> AcquireConsumer(const QueueConfigPtr& q, const ConsumerConfigPtr& c,
                                             const std::string& client_id) {
  internal::CheckQueueConfig(q);
  if (!c) throw lang::Panic(errors::New("consumer can't be nil"));
  if (client_id.empty()) throw lang::Panic(errors::New("clientID can't be nil"));

  const std::string key = q->ID + c->Key();
  bool entered = false;  // this call put the entry in and must take it out on failure
  {
    auto& list = Fighting();
    std::lock_guard lock(list.mu);
    auto it = list.holders.find(key);
    if (it != list.holders.end() && it->second != client_id) {
      if (c->ConsumeTimeoutInSeconds > 0) {
        if (auto last = c->GetLastActiveTime()) {
          auto elapsed = lang::Now() - *last;
          auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
          // Whole seconds are compared: with a timeout of 60, an idle time of 60.9 s counts as 60
          // and is still contended, while 61 s has expired. Without a known last active time, or
          // with a timeout of 0 or less, the holder never expires here.
          if (c->ConsumeTimeoutInSeconds < whole) {
            // Only clears the stale claim; this call still fails. The caller must try again to
            // obtain the consumer, and another client may get there first.
            list.holders.erase(it);
            CountConsumer(q->ID, *c, "expired");
            double seconds = std::chrono::duration<double>(elapsed).count();
            return lang::Fail(errors::Errorf(
                "consumer:%v is already in fighting list, but expired in: %v, remove it from the fighting list",
                c->Key(), seconds));
          }
        }
      }
      CountConsumer(q->ID, *c, "contend");
      return lang::Fail(ErrConsumerContended());
    }
    if (it == list.holders.end()) {
      list.holders.emplace(key, client_id);
      entered = true;
    }
  }

  // Removes the claim only if this call created it, so a failed repeat by the current holder does
  // not cost it the earlier claim. The holder is compared again because the list was unlocked
  // meanwhile and the entry may now belong to another client.
  auto forget_entry = [&] {
    if (!entered) return;
    auto& list = Fighting();
    std::lock_guard lock(list.mu);
    auto it = list.holders.find(key);
    if (it != list.holders.end() && it->second == client_id) list.holders.erase(it);
  };

  lang::Result<ConsumerAPIPtr> acquired = lang::Fail(errors::New("consumer not acquired"));
  // AdvancedHandler and the backend can throw. The claim is dropped before the exception travels
  // on, otherwise other clients would stay shut out by a consumer nobody obtained.
  try {
    acquired = AdvancedHandler(q)->AcquireConsumer(q, c);
  } catch (...) {
    forget_entry();
    throw;
  }
  if (!acquired) {
    forget_entry();
    CountConsumer(q->ID, *c, "error_on_acquire");
    return acquired;
  }
  CountConsumer(q->ID, *c, "acquired");
  return acquired;
}

// The claim is dropped before the backend is called, so a backend error on release does not keep
// other clients out of the list.
lang::error ReleaseConsumer(const QueueConfigPtr& q, const ConsumerConfigPtr& c, const ConsumerAPIPtr& consumer) {
  internal::CheckQueueConfig(q);
  {
    auto& list = Fighting();
    std::lock_guard lock(list.mu);
    list.holders.erase(q->ID + c->Key());
  }
  CountConsumer(q->ID, *c, "released");
  return AdvancedHandler(q)->ReleaseConsumer(q, c, consumer);
}

lang::Result<ProducerAPIPtr> AcquireProducer(const QueueConfigPtr& q) {
  internal::CheckQueueConfig(q);
  auto advanced = std::dynamic_pointer_cast<AdvancedQueueAPI>(internal::GetHandler(*q));
  if (!advanced) throw lang::Panic(errors::New("handler is not registered"));
  return advanced->AcquireProducer(q);
}

// ---- offsets -------------------------------------------------------------------

lang::Result<Offset> GetOffset(const QueueConfigPtr& q, const ConsumerConfigPtr& c) {
  internal::CheckQueueConfig(q);
  return AdvancedHandler(q)->GetOffset(q, c);
}

lang::Result<bool> CommitOffset(const QueueConfigPtr& q, const ConsumerConfigPtr& c, const Offset& offset) {
  internal::CheckQueueConfig(q);
  {
    // The lock covers only the look at the registry and ends before the backend commits, so slow
    // commits do not block it.
    std::lock_guard lock(RegistryMutex());
    auto exists = kv::ExistsKey(kConsumerBucket, q->ID);
    if (!exists) return lang::Fail(exists.error());
    if (!*exists) return lang::Fail(errors::Errorf("consumer %v for queue %v was not found", c->Key(), q->ID));
  }
  return AdvancedHandler(q)->CommitOffset(q, c, offset);
}

lang::error DeleteOffset(const QueueConfigPtr& q, const ConsumerConfigPtr& c) {
  internal::CheckQueueConfig(q);
  return AdvancedHandler(q)->DeleteOffset(q, c);
}

Offset LatestOffset(const QueueConfigPtr& q) {
  internal::CheckQueueConfig(q);
  return AdvancedHandler(q)->LatestOffset(q);
}

namespace {
// Tries the text as an id first and as a key second, so an id wins if both would match. Returns a
// non-null configuration or panics.
QueueConfigPtr ResolveQueue(const std::string& text) {
  if (QueueConfigPtr q = GetConfigByUUID(text)) return q;
  if (QueueConfigPtr q = GetConfigByKey(text)) {
    if (lang::DebugMode()) {
      LOG_TRACEF("[%v] is not a valid uuid, found as key, continue as [%v]", text, q->ID);
    }
    return q;
  }
  throw lang::Panic(errors::Errorf("queue [%v] was not found", text));
}
}  // namespace

// Finds the offset furthest behind, comparing segments first and positions within a segment. From
// 2:10, 1:50 and 1:40 it picks 1:40.
ConsumerOffset GetEarlierOffsetByQueueID(const std::string& queue_id_or_name) {
  QueueConfigPtr q = ResolveQueue(queue_id_or_name);
  ConsumerMap consumers = GetConsumerConfigsByQueueID(q->ID);
  ConsumerOffset result;
  if (consumers.empty()) {
    if (lang::DebugMode()) LOG_DEBUGF("no consumer found for queue [%v]", q->ID);
    return result;
  }
  // Makes the first readable offset count whatever its value. Without it, the default offset in
  // `result` could win the comparison although no consumer is there.
  bool seeded = false;
  for (const auto& [key, c] : consumers) {
    auto offset = GetOffset(q, c);
    if (!offset) continue;
    if (!seeded || offset->Segment < result.Offset.Segment ||
        (offset->Segment == result.Offset.Segment && offset->Position < result.Offset.Position)) {
      result.Offset = *offset;
      seeded = true;
    }
  }
  // Counts all registered consumers, including those whose offset could not be read and was
  // skipped above.
  result.Consumers = static_cast<int>(consumers.size());
  return result;
}

Offset GetEarlierOffsetStrByQueueID(const std::string& queue_id_or_name) {
  return GetEarlierOffsetByQueueID(queue_id_or_name).Offset;
}

ConsumerOffset GetLatestOffsetByQueueID(const std::string& queue_id_or_name) {
  QueueConfigPtr q = ResolveQueue(queue_id_or_name);
  ConsumerMap consumers = GetConsumerConfigsByQueueID(q->ID);
  ConsumerOffset result;
  for (const auto& [key, c] : consumers) {
    auto offset = GetOffset(q, c);
    if (!offset) continue;
    // Compares in the same order as the earliest search but keeps the larger: 2:10 beats 1:50.
    // Only segment and position are handed on to the result.
    if (offset->Segment > result.Offset.Segment ||
        (offset->Segment == result.Offset.Segment && offset->Position > result.Offset.Position)) {
      result.Offset = NewOffset(offset->Segment, offset->Position);
    }
  }
  result.Consumers = static_cast<int>(consumers.size());
  return result;
}

// One slow consumer is enough: with the latest offset at 3:100 and consumers at 3:100 and 3:80,
// the earliest is 3:80 and the queue lags.
bool HasLag(const QueueConfigPtr& q) {
  internal::CheckQueueConfig(q);
  if (lang::DebugMode()) stats::Increment(internal::kQueueStats, {q->ID, "check_lag"});
  Offset latest = LatestOffset(q);
  Offset earliest = GetEarlierOffsetStrByQueueID(q->ID);
  LOG_TRACEF("latestProduceOffset: %v, offset: %v", &latest, &earliest);
  return !latest.Equals(earliest);
}

bool ConsumerHasLag(const QueueConfigPtr& q, const ConsumerConfigPtr& c) {
  internal::CheckQueueConfig(q);
  Offset latest = LatestOffset(q);
  auto offset = GetOffset(q, c);
  // Panics on an unreadable offset, unlike the queue-wide search, which skips such consumers.
  if (!offset) throw lang::Panic(offset.error());
  if (lang::DebugMode()) {
    LOG_DEBUGF("queue:%v,consumer:%v,latestProduceOffset: %v, offset: %v", q->Name, c->Key(), &latest, &*offset);
  }
  // Any difference counts as lag, in either direction and including the version alone.
  bool lag = latest.Segment != offset->Segment || latest.Position != offset->Position ||
             latest.Version != offset->Version;
  if (!lag && lang::DebugMode()) stats::Increment(internal::kQueueStats, {q->ID, "check_consumer_lag"});
  return lag;
}

uint64_t GetStorageSize(const std::string& queue_name_or_id) {
  if (queue_name_or_id.empty()) throw lang::Panic(errors::New("queue name can't be nil"));
  QueueConfigPtr q = SmartGetConfig(queue_name_or_id);
  // An unknown queue has size 0, while an empty name panics.
  if (!q) return 0;
  return AdvancedHandler(q)->GetStorageSize(q->ID);
}

namespace internal {
void ResetFightingListForTest() {
  auto& list = Fighting();
  std::lock_guard lock(list.mu);
  list.holders.clear();
}
}  // namespace internal

DESCRIBE_RECORD(Context, NO_BASES,
                (MessageCount, R"(config:"message_count" json:"message_count")"),
                (NextOffset, R"(config:"next_offset" json:"next_offset")"),
                (InitOffset, R"(config:"init_offset" json:"init_offset")"));

DESCRIBE_RECORD(Message, NO_BASES,
                (Timestamp, R"(json:"timestamp")"),
                (Offset, R"(json:"offset")"),
                (NextOffset, R"(json:"next_offset")"),
                (Size, R"(json:"size")"),
                (Data, R"(json:"data")"));

DESCRIBE_RECORD(ProduceRequest, NO_BASES,
                (Topic, R"(json:"topic")"), (Key, R"(json:"key")"), (Data, R"(json:"data")"));

DESCRIBE_RECORD(ProduceResponse, NO_BASES,
                (Topic, R"(json:"topic")"), (Partition, R"(json:"partition")"), (Offset, R"(json:"offset")"),
                (Timestamp, R"(json:"timestamp")"));

DESCRIBE_RECORD(CommitLock, NO_BASES);

// These json names are also the stored form of the registry, since StoreConsumers encodes this
// record. They differ from the field names in places: ConsumeTimeoutInSeconds is kept as
// "consume_timeout". Renaming one would leave entries already stored under the old name unmatched.
// The cached wait is not listed and so is not stored.
DESCRIBE_RECORD(ConsumerConfig, BASES(orm::ORMObjectBase),
                (Source, R"(config:"source" json:"source,omitempty")"),
                (Group, R"(config:"group" json:"group,omitempty")"),
                (Name, R"(config:"name" json:"name,omitempty")"),
                (AutoResetOffset, R"(config:"auto_reset_offset" json:"auto_reset_offset,omitempty")"),
                (AutoCommitOffset, R"(config:"auto_commit_offset" json:"auto_commit_offset,omitempty")"),
                (SimpleSlicedGroup, R"(config:"simple_sliced_group" json:"simple_sliced_group,omitempty")"),
                (FetchMinBytes, R"(config:"fetch_min_bytes" json:"fetch_min_bytes,omitempty")"),
                (FetchMaxBytes, R"(config:"fetch_max_bytes" json:"fetch_max_bytes,omitempty")"),
                (FetchMaxMessages, R"(config:"fetch_max_messages" json:"fetch_max_messages,omitempty")"),
                (FetchMaxWaitMs, R"(config:"fetch_max_wait_ms" json:"fetch_max_wait_ms,omitempty")"),
                (ConsumeTimeoutInSeconds, R"(config:"consume_timeout" json:"consume_timeout,omitempty")"),
                (EOFMaxRetryTimes, R"(config:"eof_max_retry_times" json:"eof_max_retry_times,omitempty")"),
                (EOFRetryDelayInMs, R"(config:"eof_retry_delay_in_ms" json:"eof_retry_delay_in_ms,omitempty")"),
                (ClientExpiredInSeconds,
                 R"(config:"client_expired_in_seconds" json:"client_expired_in_seconds,omitempty")"),
                (CommitLocker, R"(json:"CommitLocker")"));

}  // namespace framework::core::queue
