/*
 * Stores, loads and resets the position a consumer has committed in a queue, as text in the
 * key-value store. saveOffset and deleteOffset go through the same steps under the consumer's
 * CommitLocker: check that the queue has consumers, load the stored offset, then write the new
 * one. Both call loadOffset with that lock already held.
 */
#include "framework/modules/queue/disk_queue/offset_store.h"

#include <mutex>

#include "framework/core/errors/errors.h"
#include "framework/core/kv/kv.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"

namespace framework::modules::queue::disk_queue {

namespace errors = framework::core::errors;
namespace kv = framework::core::kv;

namespace {
constexpr std::string_view kCommitBucket = "queue_consumer_commit_offset";
constexpr std::string_view kConsumersBucket = "queue_consumers";

// A failed lookup counts as no consumers, so commits and resets are refused while the store cannot
// answer.
bool HasConsumers(const queue::QueueConfigPtr& q) {
  auto exists = kv::ExistsKey(kConsumersBucket, q->ID);
  return exists && *exists;
}
}  // namespace

std::string getCommitKey(const queue::QueueConfigPtr& q, const queue::ConsumerConfigPtr& c) {
  return q->ID + "-" + c->Key();
}

queue::Offset loadOffset(const queue::QueueConfigPtr& q, const queue::ConsumerConfigPtr& c) {
  auto stored = kv::GetValue(kCommitBucket, getCommitKey(q, c));
  if (!stored) {
    LOG_ERROR(stored.error());
    return queue::Offset{};
  }
  // An empty text counts as nothing stored and never reaches DecodeFromString, which expects
  // comma-separated parts.
  if (!stored->has_value() || (*stored)->empty()) return queue::Offset{};
  return queue::DecodeFromString(**stored);
}

lang::Result<bool> saveOffset(const queue::QueueConfigPtr& q, const queue::ConsumerConfigPtr& c,
                              const queue::Offset& offset) {
  std::lock_guard lock(c->CommitLocker);
  if (!HasConsumers(q)) return lang::Fail(errors::Errorf("consumer %v for queue %v was not found", c->Key(), q->ID));
  if (lang::DebugMode()) {
    LOG_TRACEF("commit offset, queue [%v] [%v][%v] commit offset:%v", q->ID, c->Group, c->Name, offset);
  }
  // Read, compare and write happen under one lock, so two commits of this consumer cannot both
  // pass the check and leave the earlier offset stored.
  const queue::Offset current = loadOffset(q, c);
  if (current.LatestThan(offset)) {
    throw lang::Panic(errors::Errorf("consumer:%v, current offset(%v) is larger than committed value(%v)",
                                     c->String(), current, offset));
  }
  if (lang::error err = kv::AddValue(kCommitBucket, getCommitKey(q, c), offset.EncodeToString())) {
    return lang::Fail(err);
  }
  return true;
}

lang::error deleteOffset(const queue::QueueConfigPtr& q, const queue::ConsumerConfigPtr& c) {
  std::lock_guard lock(c->CommitLocker);
  if (!HasConsumers(q)) return errors::Errorf("consumer %v for queue %v was not found", c->Key(), q->ID);
  if (lang::DebugMode()) LOG_DEBUG("delete offset:", q->ID, c->ID);
  const queue::Offset current = loadOffset(q, c);
  // A stored 7,42,3 becomes 0,0,4; with nothing stored the result is 0,0,1.
  return kv::AddValue(kCommitBucket, getCommitKey(q, c),
                      queue::NewOffsetWithVersion(0, 0, current.Version + 1).EncodeToString());
}

}  // namespace framework::modules::queue::disk_queue
