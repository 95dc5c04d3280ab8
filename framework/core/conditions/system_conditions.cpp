// The kinds that ask the running system instead of the values: queue lag,
// consumer lag and cluster availability.
#include <string>
#include <utility>
#include <vector>

#include "framework/core/conditions/conditions.h"
#include "framework/core/conditions/internal.h"
#include "framework/core/elastic/metadata.h"
#include "framework/core/elastic/registry.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/queue/backend.h"
#include "framework/core/queue/consumer.h"
#include "framework/core/queue/queue_config.h"
#include "framework/core/util/strings.h"

namespace framework::core::conditions {

namespace {

// Segment, position and version all equal.
bool SameOffset(const queue::Offset& a, const queue::Offset& b) {
  // Stricter than the Offset::Equals used for a single consumer in ConsumerHasLag: here a
  // difference in version alone counts as lag.
  return a.Segment == b.Segment && a.Position == b.Position && a.Version == b.Version;
}

// Whether the earliest committed offset of the queue's consumers lags behind
// the queue's latest offset.
bool EarliestConsumerLags(const queue::QueueConfigPtr& q) {
  queue::Offset latest = queue::LatestOffset(q);
  queue::Offset earliest = queue::GetEarlierOffsetStrByQueueID(q->ID);
  // Any difference is a lag; no order between the two offsets is tested.
  bool lag = !SameOffset(latest, earliest);
  if (lang::DebugMode()) {
    LOG_DEBUGF("queue [%v] latest offset: %v, earliest consumer offset: %v, lag: %v", q->Name, latest.EncodeToString(),
               earliest.EncodeToString(), lag);
  }
  return lag;
}

// Each entry is "name" or "name>depth". Entries are tried in order until one decides; a queue with
// consumers is judged by offsets, one without by its depth.
class QueueHasLag : public Condition {
 public:
  explicit QueueHasLag(std::vector<std::string> queues) : queues_(std::move(queues)) {}

  bool Check(ValuesMap&) const override {
    for (const std::string& entry : queues_) {
      std::string name = util::TrimSpaces(entry);
      int64_t max_depth = 0;
      // The first '>' splits the entry: " q10 > 10 " gives the name "q10" and a maximum of 10.
      // Without it the maximum stays 0, so a single waiting message is a lag.
      if (size_t gt = entry.find('>'); gt != std::string::npos) {
        name = util::TrimSpaces(entry.substr(0, gt));
        max_depth = ParseDepth(util::TrimSpaces(entry.substr(gt + 1)));
      }
      // The result is used without a null check, so this needs the call that creates a missing
      // config, not a plain lookup.
      queue::QueueConfigPtr q = queue::GetOrInitConfig(name);
      // Returns either way: once an entry has consumers, its depth limit is unused and later
      // entries are not looked at.
      if (!queue::GetConsumerConfigsByQueueID(q->ID).empty()) return EarliestConsumerLags(q);
      int64_t depth = queue::Depth(q);
      if (lang::DebugMode()) LOG_DEBUGF("queue [%v] has no consumers, depth: %v, max depth: %v", name, depth, max_depth);
      // Strictly greater: with "q10>10", a depth of 10 is no lag and 11 is.
      if (depth > max_depth) return true;
    }
    return false;
  }
  std::string String() const override { return lang::Sprintf("queue_has_lag: %v", queues_); }

 private:
  // A number that does not read as an integer counts as 0.
  static int64_t ParseDepth(const std::string& text) {
    // stoll throws on text with no leading number and on a value out of range. It stops quietly at
    // trailing text, so used is compared with the length: "10k" reads 2 of 3 characters and gives
    // 0. A sign is accepted, and with "-1" a depth of 0 already counts as lag.
    try {
      size_t used = 0;
      long long n = std::stoll(text, &used, 10);
      return used == text.size() ? n : 0;
    } catch (const std::exception&) {
      return 0;
    }
  }

  // Kept as written and split again on each Check, so String prints the original entries.
  std::vector<std::string> queues_;
};

// With queue, group and consumer all given, it compares that consumer's committed offset with the
// latest one. Otherwise it falls back to the earliest offset of the queue's consumers.
class ConsumerHasLag : public Condition {
 public:
  ConsumerHasLag(std::string queue, std::string group, std::string consumer)
      : Queue(std::move(queue)), Group(std::move(group)), Consumer(std::move(consumer)) {}

  bool Check(ValuesMap&) const override {
    // No queue name, an unknown queue and an unknown consumer all mean no lag, not an error.
    if (Queue.empty()) return false;
    queue::QueueConfigPtr q = queue::SmartGetConfig(Queue);
    if (!q) return false;
    // Both parts are needed to find a consumer, so a group given alone is ignored.
    if (Group.empty() || Consumer.empty()) return EarliestConsumerLags(q);
    queue::ConsumerConfigPtr c = queue::GetConsumerConfig(q->ID, Group, Consumer);
    if (!c) return false;
    queue::Offset latest = queue::LatestOffset(q);
    auto committed = queue::GetOffset(q, c);
    // An offset that cannot be read is raised, since returning false would look like a consumer
    // that has caught up.
    if (!committed) throw lang::Panic(committed.error());
    bool lag = !latest.Equals(*committed);
    if (lang::DebugMode()) {
      LOG_DEBUGF("queue [%v] consumer [%v][%v] latest offset: %v, committed offset: %v, lag: %v", Queue, Group,
                 Consumer, latest.EncodeToString(), committed->EncodeToString(), lag);
    }
    return lag;
  }
  std::string String() const override { return lang::Sprintf("[%v][%v] on [%v]", Group, Consumer, Queue); }

  std::string Queue;
  std::string Group;
  std::string Consumer;
};

// Every listed cluster must be available, and the first that is not ends the check. An empty list
// gives true.
class ClusterAvailable : public Condition {
 public:
  explicit ClusterAvailable(std::vector<std::string> clusters) : clusters_(std::move(clusters)) {}

  bool Check(ValuesMap&) const override {
    for (const std::string& id : clusters_) {
      // An empty identifier names no cluster; the registry would raise on it.
      std::shared_ptr<elastic::ElasticsearchMetadata> meta = id.empty() ? nullptr : elastic::GetMetadata(id);
      // An identifier without metadata counts as unavailable; the null test must come first.
      bool available = meta != nullptr && meta->IsAvailable();
      if (lang::DebugMode()) LOG_DEBUGF("checking cluster [%v] health [%v]", id, available);
      if (!available) return false;
    }
    return true;
  }
  std::string String() const override { return lang::Sprintf("cluster_available: %v", clusters_); }

 private:
  std::vector<std::string> clusters_;
};

// The text under `key`, "" when absent or not a text.
std::string TextOf(const Fields& fields, const char* key) {
  // A value of the wrong type is treated as absent, so a number under "group" sends ConsumerHasLag
  // to its earliest-offset path without an error.
  auto it = fields.fields.find(key);
  return it != fields.fields.end() && it->second.IsString() ? it->second.AsString() : std::string();
}

}  // namespace

// Entries are neither parsed nor looked up here, so a queue may be named before it exists.
lang::Result<ConditionPtr> NewQueueHasLagCondition(const std::vector<std::string>& queues) {
  return internal::Make<QueueHasLag>(queues);
}

// The consumer is read from the key "name", not "consumer".
lang::Result<ConditionPtr> NewConsumerHasLagCondition(const Fields& fields) {
  return internal::Make<ConsumerHasLag>(TextOf(fields, "queue"), TextOf(fields, "group"), TextOf(fields, "name"));
}

lang::Result<ConditionPtr> NewClusterAvailableCondition(const std::vector<std::string>& clusters) {
  return internal::Make<ClusterAvailable>(clusters);
}

}  // namespace framework::core::conditions
