/*
 * Serves the queue layer from Kafka: topics are created on first use, records pushed and popped,
 * and consumers, producers and group offsets handed out or managed. Setup must come first, since
 * it makes the administration client that topic, offset and size queries go through. Topic
 * clients, producers and Pop's consumers are kept by queue identifier, live consumers by Kafka
 * group name. One mutex guards these tables; methods copy a handle out under it and call Kafka
 * after letting go. Many failures surface as panics rather than as returned errors.
 */
#include "framework/plugins/queue/kafka_queue/kafka.h"

#include "framework/core/env/env.h"
#include "framework/core/errors/errors.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/locker/locker.h"
#include "framework/core/util/uuid.h"

namespace framework::plugins::queue::kafka_queue {

namespace env = framework::core::env;
namespace errors = framework::core::errors;
namespace global = framework::core::global;
namespace locker = framework::core::locker;
namespace util = framework::core::util;

namespace {

// Bounds the administration calls and also the wait for a pushed record's acknowledgement.
constexpr auto kAdminLimit = lang::Duration::Seconds(60);
constexpr auto kGetOffsetLimit = lang::Duration::Seconds(1);
// How long the group lock lasts when a consumer is acquired; each fetch then renews it with the
// consumer's own ClientExpiredInSeconds.
constexpr auto kAcquireLockTime = lang::Duration::Seconds(60);

// Turns the error of a failed construction into a panic, so callers get a usable client or do not
// continue.
ClientPtr MustMake(ClientKind kind, const Properties& props) {
  auto client = Client::Make(kind, props);
  if (!client) throw lang::Panic(client.error());
  return *client;
}

}  // namespace

void Register() { module::RegisterSystemModule(std::make_shared<KafkaQueue>()); }

void KafkaQueue::Setup() {
  Config cfg;
  auto parsed = env::ParseConfig("kafka_queue", &cfg);
  // Without PanicOnConfigError a parse error is passed over, and setup goes on with `cfg` as
  // ParseConfig left it.
  if (!parsed && global::Env()->GetSystemConfig()->Configs.PanicOnConfigError) throw lang::Panic(parsed.error());
  SetupWith(std::move(cfg));
}

void KafkaQueue::SetupWith(Config cfg) {
  {
    // Emptied before the Enabled check, so a setup that disables the module also forgets the
    // earlier entries.
    std::lock_guard lock(mu_);
    q_.clear();
    consumers_.clear();
    producers_.clear();
  }
  cfg_ = std::move(cfg);
  if (!cfg_.Enabled) return;
  AdminPtr admin = NewAdmin(MustMake(ClientKind::kProducer, AdminProperties(cfg_, NodeID())));
  // Wrapped before it is stored, so every later admin() call gets the wrapped client.
  if (adminWrapper_) admin = adminWrapper_(std::move(admin));
  {
    std::lock_guard lock(mu_);
    adminClient_ = admin;
  }
  // Registered only after the administration client is stored: a caller that finds the backend
  // here can use admin() at once without its panic.
  queue::Register("kafka", shared_from_this());
  if (cfg_.Default) queue::RegisterDefaultHandler(shared_from_this());
}

lang::error KafkaQueue::Stop() {
  if (!cfg_.Enabled) return nullptr;
  std::map<std::string, PopConsumer> pops;
  AdminPtr admin;
  {
    std::lock_guard lock(mu_);
    // Taken out under the lock but released after it: ReleaseConsumer locks mu_ itself, and a
    // std::mutex locked twice by one thread would deadlock. The swap also leaves nothing for a
    // second Stop to release.
    pops.swap(popConsumers_);
    admin = adminClient_;
  }
  for (auto& [id, pop] : pops) (void)ReleaseConsumer(pop.q, pop.c, pop.consumer);
  if (admin) admin->Close();
  return nullptr;
}

// Hands out its own copy of the pointer, so the caller can run a long Kafka call without holding
// mu_.
AdminPtr KafkaQueue::admin() {
  std::lock_guard lock(mu_);
  if (!adminClient_) throw lang::Panic("kafka_queue is not set up");
  return adminClient_;
}

// Null means that this process has not set up the topic; it says nothing about whether the topic
// exists in the cluster.
ClientPtr KafkaQueue::topicClient(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = q_.find(id);
  return it == q_.end() ? nullptr : it->second;
}

lang::error KafkaQueue::Init(const std::string& id) {
  // Makes repeated calls cheap: a known identifier sends no request to the cluster.
  if (topicClient(id)) return nullptr;
  ClientPtr client = MustMake(ClientKind::kProducer, TopicProperties(cfg_));
  lang::error err = admin()->CreateTopic(id, static_cast<int32_t>(cfg_.NumOfPartition),
                                         static_cast<int16_t>(cfg_.NumOfReplica), kAdminLimit);
  LOG_TRACEF("create topic:%v, %v, %v, %v,%v", id, cfg_.NumOfPartition, cfg_.NumOfReplica, err == nullptr, err);
  bool placed = false;
  {
    std::lock_guard lock(mu_);
    // try_emplace keeps an entry that is already there and reports false, so `placed` tells
    // whether this call's client is the one in use.
    placed = q_.try_emplace(id, client).second;
  }
  // A concurrent Init placed its client first and pushes may already hold
  // it, so that one stays and this one ends.
  if (!placed) client->Close();
  if (lang::Is(err, ErrTopicAlreadyExists())) return nullptr;
  return err;
}

lang::error KafkaQueue::Push(const std::string& id, std::string_view data) {
  if (data.empty()) throw lang::Panic("invalid data");
  ClientPtr client = topicClient(id);
  if (!client) {
    if (lang::error err = Init(id)) throw lang::Panic(err);
    // Looked up again rather than taken from Init, because the client kept may be the one of a
    // concurrent call.
    client = topicClient(id);
  }
  // Can still be null when a Destroy of the same topic ran between Init and the lookup.
  if (!client) throw lang::Panic("invalid client");
  // The fresh UUID is the record's key, so with several partitions the pushes spread over them,
  // and Kafka keeps order only within one partition.
  auto written = client->ProduceSync({OutRecord{id, util::GetUUID(), data, NowMs()}}, kAdminLimit);
  for (const Written& w : written) {
    if (w.Err) return w.Err;
  }
  return nullptr;
}

queue::PopResult KafkaQueue::Pop(const std::string& id, lang::Duration) {
  // Pop does not create topics: until Init, Push or AcquireConsumer has made the topic client, it
  // returns at once as timed out.
  if (!topicClient(id)) return {"", true};
  queue::QueueConfigPtr q = queue::GetConfigByUUID(id);
  if (!q) q = queue::SmartGetConfig(id);
  if (!q) return {"", true};
  queue::ConsumerAPIPtr consumer;
  {
    std::lock_guard lock(mu_);
    auto it = popConsumers_.find(id);
    if (it != popConsumers_.end()) consumer = it->second.consumer;
  }
  if (!consumer) {
    queue::ConsumerConfigPtr c = queue::NewConsumerConfig(q->ID, "default", "default");
    // Set before AcquireConsumer, which builds the Kafka client's properties from this definition.
    c->AutoCommitOffset = true;
    // Done without holding mu_, since AcquireConsumer takes it several times itself.
    auto acquired = AcquireConsumer(q, c);
    if (!acquired) throw lang::Panic(acquired.error());
    consumer = *acquired;
    std::lock_guard lock(mu_);
    popConsumers_[id] = PopConsumer{q, c, consumer};
  }
  queue::Context ctx;
  // The context is new on each call and not kept; the position between pops lives in the
  // consumer's client.
  auto fetched = consumer->FetchMessages(ctx, 1);
  if (!fetched.Messages.empty()) return {std::move(fetched.Messages.front().Data), false};
  return {"", true};
}

int64_t KafkaQueue::Depth(const std::string& id) {
  auto offsets = admin()->ListOffsets(id, kAdminLimit);
  if (!offsets) throw lang::Panic(offsets.error());
  int64_t depth = 0;
  // Counts what the topic holds, whatever groups have read. Partitions with offsets 0 to 12 and 3
  // to 11 give 12 + 8 = 20.
  for (const auto& [partition, w] : *offsets) depth += w.End - w.Start;
  return depth;
}

queue::Offset KafkaQueue::LatestOffset(const queue::QueueConfigPtr& q) {
  auto offsets = admin()->ListOffsets(q->ID, kAdminLimit);
  if (!offsets) {
    LOG_ERROR(q->Name, ", error on get offset:", offsets.error());
    throw lang::Panic(offsets.error());
  }
  // Only partition 0 is reported, and 0 stands in when the answer has no entry for it.
  auto it = offsets->find(0);
  return queue::NewOffset(0, it == offsets->end() ? 0 : it->second.End);
}

uint64_t KafkaQueue::GetStorageSize(const std::string& id) {
  bool first = false;
  {
    std::lock_guard lock(mu_);
    // insert reports true only for a new identifier, so the message below appears once per queue.
    first = storageSizeLogged_.insert(id).second;
  }
  if (first) {
    LOG_ERRORF("get storage size for %v, error:%v", id,
               lang::NewError("describing log directories is not supported by this Kafka client"));
  }
  return 0;
}

std::vector<std::string> KafkaQueue::GetQueues() {
  std::vector<std::string> out;
  std::set<std::string> seen;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, client] : q_) {
      out.push_back(id);
      seen.insert(id);
    }
  }
  LOG_DEBUG("try to load from kafka");
  auto listed = admin()->ListTopics(kAdminLimit);
  // A failed listing is not an error here: the caller gets the topics this process knows.
  if (!listed) return out;
  LOG_TRACEF("load queues from kafka %v", *listed);
  for (const auto& name : *listed) {
    // `seen` already holds the local topics, so one known on both sides is listed once.
    if (seen.insert(name).second) out.push_back(name);
  }
  return out;
}

lang::error KafkaQueue::Destroy(const std::string& id) {
  // Deleted in the cluster first; if that panics, the topic client stays in the table and keeps
  // working.
  if (lang::error err = admin()->DeleteTopics({id}, kAdminLimit)) throw lang::Panic(err);
  ClientPtr forgotten;
  {
    std::lock_guard lock(mu_);
    auto it = q_.find(id);
    if (it != q_.end()) {
      // Moved out so that the entry goes under the lock while the closing happens after it.
      forgotten = std::move(it->second);
      q_.erase(it);
    }
  }
  if (forgotten) forgotten->Close();
  return nullptr;
}

// Makes sure the topic is set up, takes the group lock for this node, and only then creates and
// subscribes the client, so a node that is refused never joins the Kafka group. The consumer is
// then stored by group, where CommitOffset looks for it.
lang::Result<queue::ConsumerAPIPtr> KafkaQueue::AcquireConsumer(const queue::QueueConfigPtr& q,
                                                                const queue::ConsumerConfigPtr& c) {
  if (!topicClient(q->ID)) {
    if (lang::error err = Init(q->ID)) throw lang::Panic(err);
    if (!topicClient(q->ID)) throw lang::Panic(errors::Errorf("queue [%v] not found", q->Name));
  }
  std::string group = getGroupForKafka(c->Group, q->ID);
  auto held = locker::Hold(kTopicLockBucket, group, NodeID(), kAcquireLockTime, true);
  if (!held || !*held) {
    // A refusal carries no error of its own, so the text then ends with an empty one; a failed
    // lock call adds its error.
    throw lang::Panic(errors::Errorf("allocate consumer failed, consumer is already acquired by another node, "
                                     "key:%v err: %v",
                                     group, held ? lang::error() : held.error()));
  }
  ClientPtr client = MustMake(ClientKind::kConsumer, ConsumerProperties(cfg_, NodeID(), group, *c));
  if (lang::error err = client->Subscribe(q->ID)) throw lang::Panic(err);
  auto consumer = std::make_shared<Consumer>(q, c, client);
  {
    std::lock_guard lock(mu_);
    consumers_[group] = consumer;
  }
  if (DebugOn()) LOG_INFOF("acquired consumer:%v, %v, %v", q->Name, c->Key(), c->ID);
  return queue::ConsumerAPIPtr(consumer);
}

lang::error KafkaQueue::ReleaseConsumer(const queue::QueueConfigPtr& q, const queue::ConsumerConfigPtr& c,
                                        const queue::ConsumerAPIPtr& consumer) {
  std::string group = getGroupForKafka(c->Group, q->ID);
  {
    std::lock_guard lock(mu_);
    // Forgotten first, so that a CommitOffset starting from now on goes through the administration
    // client and not through a consumer about to close.
    consumers_.erase(group);
  }
  lang::error released = locker::Release(kTopicLockBucket, group, NodeID());
  if (!consumer) return released;
  // Closed also when the lock stays behind: it expires on its own, and an
  // open client would keep its group membership for nothing.
  lang::error closed = consumer->Close();
  // When both steps fail, the lock's error is the one reported.
  return released ? released : closed;
}

// Each queue has one producer, shared by all who ask and kept when released. The first request
// also registers the queue's definition if it is not yet known.
lang::Result<queue::ProducerAPIPtr> KafkaQueue::AcquireProducer(const queue::QueueConfigPtr& q) {
  {
    std::lock_guard lock(mu_);
    auto it = producers_.find(q->ID);
    if (it != producers_.end()) return queue::ProducerAPIPtr(it->second);
  }
  if (!queue::GetConfigByUUID(q->ID)) {
    if (lang::error err = queue::RegisterConfig(q)) throw lang::Panic(err);
  }
  std::string id = util::GetUUID();
  auto producer = std::make_shared<Producer>(id, MustMake(ClientKind::kProducer, ProducerProperties(cfg_, NodeID())), q);
  {
    std::lock_guard lock(mu_);
    auto [it, added] = producers_.emplace(q->ID, producer);
    // Two first users at once: both get the one kept.
    if (!added) return queue::ProducerAPIPtr(it->second);
  }
  if (DebugOn()) LOG_INFOF("acquired producer:%v, %v, %v", q->Name, q->ID, id);
  return queue::ProducerAPIPtr(producer);
}

lang::Result<queue::Offset> KafkaQueue::GetOffset(const queue::QueueConfigPtr& q, const queue::ConsumerConfigPtr& c) {
  std::string group = getGroupForKafka(c->Group, q->ID);
  auto offsets = admin()->FetchGroupOffsets(group, q->ID, {0}, kGetOffsetLimit);
  if (!offsets) {
    // These two errors are read as "nothing committed yet" and answered with the start of the
    // partition; other errors panic.
    if (lang::Is(offsets.error(), ErrNotCoordinator()) || lang::Is(offsets.error(), ErrUnknownTopicOrPartition())) {
      if (DebugOn()) LOG_DEBUGF("err on get offset %v %v", q->ID, offsets.error());
      return queue::NewOffset(0, 0);
    }
    throw lang::Panic(offsets.error());
  }
  auto it = offsets->find(0);
  // A partition without a commit can come back as a negative number, which max turns into 0, while
  // a committed 50 stays 50.
  int64_t position = it == offsets->end() ? 0 : std::max<int64_t>(it->second, 0);
  queue::Offset result = queue::NewOffset(0, position);
  if (DebugOn()) {
    std::string response;
    for (const auto& [partition, committed] : *offsets) {
      response += lang::Sprintf("%s%v:%v", response.empty() ? "" : " ", partition, committed);
    }
    LOG_DEBUGF("get offset %v, %v, %v, %v, %v", q->ID, &result, lang::error(), position, "map[" + response + "]");
  }
  return result;
}

lang::Result<bool> KafkaQueue::CommitOffset(const queue::QueueConfigPtr& q, const queue::ConsumerConfigPtr& c,
                                            const queue::Offset& offset) {
  std::string group = getGroupForKafka(c->Group, q->ID);
  std::shared_ptr<Consumer> live;
  {
    std::lock_guard lock(mu_);
    auto it = consumers_.find(group);
    // The shared pointer keeps the consumer object alive even if it is released while the commit
    // runs.
    if (it != consumers_.end()) live = it->second;
  }
  // A group with active members accepts commits only from a member, so the live consumer goes
  // first and the administration client serves idle groups.
  if (live) {
    if (lang::error err = live->CommitOffset(offset)) throw lang::Panic(err);
    return true;
  }
  // No leader epoch: librdkafka 2.0 has none in its offset calls.
  lang::error err =
      admin()->CommitGroupOffset(group, q->ID, static_cast<int32_t>(offset.Segment), offset.Position, kAdminLimit);
  if (err) {
    LOG_ERROR(err);
    throw lang::Panic(err);
  }
  return true;
}

// Commits 0 before asking for deletion, so the group reads from the start even where the deletion
// fails. A commit that fails panics, and the deletion is then not requested.
lang::error KafkaQueue::DeleteOffset(const queue::QueueConfigPtr& q, const queue::ConsumerConfigPtr& c) {
  (void)CommitOffset(q, c, queue::NewOffset(0, 0));
  return admin()->DeleteGroupOffsets(getGroupForKafka(c->Group, q->ID), q->ID, kAdminLimit);
}

}  // namespace framework::plugins::queue::kafka_queue
