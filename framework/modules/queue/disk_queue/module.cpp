/*
 * Keeps the open queues in a mutex-guarded table and works out which segments their consumers
 * still need. The look-ups start from the committed offsets and widen them with the segments that
 * consumers of an open queue are reading at the moment.
 */
#include "framework/modules/queue/disk_queue/module.h"

#include <algorithm>

#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/lang/strings.h"

namespace framework::modules::queue::disk_queue {

std::shared_ptr<DiskBasedQueue> QueueTable::Get(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = queues_.find(lang::ToLower(id));
  return it == queues_.end() ? nullptr : it->second;
}

void QueueTable::Put(const std::string& id, std::shared_ptr<DiskBasedQueue> q) {
  std::lock_guard lock(mu_);
  queues_[lang::ToLower(id)] = std::move(q);
}

void QueueTable::Remove(const std::string& id) {
  std::lock_guard lock(mu_);
  queues_.erase(lang::ToLower(id));
}

std::vector<std::string> QueueTable::Names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  // Keys are lower-cased, so the name comes from the queue itself; a null entry has only its key.
  for (const auto& [key, q] : queues_) names.push_back(q ? q->Name() : key);
  return names;
}

// Returns shared pointers, so callers can use the queues after the lock is released, even if an
// entry is removed meanwhile.
std::vector<std::shared_ptr<DiskBasedQueue>> QueueTable::All() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<DiskBasedQueue>> all;
  for (const auto& [key, q] : queues_) all.push_back(q);
  return all;
}

namespace {
// With 5 committed and open consumers reading 3 and 7, the earliest is 3 and the latest 7.
ConsumerSegment Combine(const QueueTable& queues, const std::string& queue_id, const queue::ConsumerOffset& committed,
                        bool earliest) {
  ConsumerSegment r{committed.Consumers, committed.Offset.Segment};
  auto q = queues.Get(queue_id);
  // A queue that is not open is not opened here; the committed values stand alone.
  if (!q) return r;
  const auto reading = q->SegmentsInReading();
  for (const auto& [consumer, segment] : reading) {
    if (earliest && segment < r.Segment) {
      if (lang::DebugMode()) LOG_DEBUG(lang::Sprintf("%v,%v < %v use:%v", queue_id, segment, r.Segment, segment));
      r.Segment = segment;
    } else if (!earliest && segment > r.Segment) {
      LOG_TRACE(lang::Sprintf("%v,%v > %v use:%v", queue_id, segment, r.Segment, segment));
      r.Segment = segment;
    }
  }
  // The larger count, not the sum, because one consumer may have both a committed offset and an
  // open reader: 2 committed and 3 reading give 3.
  r.Consumers = std::max(r.Consumers, static_cast<int>(reading.size()));
  return r;
}
}  // namespace

ConsumerSegment DiskQueue::GetEarlierOffsetByQueueID(const std::string& queue_id) const {
  return Combine(queues, queue_id, queue::GetEarlierOffsetByQueueID(queue_id), true);
}

ConsumerSegment DiskQueue::GetLatestOffsetByQueueID(const std::string& queue_id) const {
  return Combine(queues, queue_id, queue::GetLatestOffsetByQueueID(queue_id), false);
}

}  // namespace framework::modules::queue::disk_queue
