// File: module.h
// DiskQueue: the disk backend's shared state (its settings and the table of
// open queues) and the consumer-segment look-ups that the segment clean-up
// and the uploads use. Its module operations come with the module itself.
//
//   disk_queue::DiskQueue dq(cfg);
//   dq.queues.Put("q1", *disk_queue::NewDiskQueueByConfig("q1", path, cfg));
//   auto earliest = dq.GetEarlierOffsetByQueueID("q1");   // {consumers, segment}
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "framework/modules/queue/disk_queue/config.h"
#include "framework/modules/queue/disk_queue/disk_queue.h"

namespace framework::modules::queue::disk_queue {

// The open queues by identifier. Any thread.
class QueueTable {
 public:
  std::shared_ptr<DiskBasedQueue> Get(const std::string& id) const;
  void Put(const std::string& id, std::shared_ptr<DiskBasedQueue> q);
  void Remove(const std::string& id);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<DiskBasedQueue>> queues_;
};

struct ConsumerSegment {
  int Consumers = 0;
  int64_t Segment = 0;
};

struct DiskQueue {
  explicit DiskQueue(DiskQueueConfigPtr c) : cfg(std::move(c)) {}

  // The earliest (latest) segment any consumer still needs: the committed
  // offsets of the queue's consumers and the segments its open consumers
  // read. A queue without consumers gives {0, 0}.
  ConsumerSegment GetEarlierOffsetByQueueID(const std::string& queue_id) const;
  ConsumerSegment GetLatestOffsetByQueueID(const std::string& queue_id) const;

  DiskQueueConfigPtr cfg;
  QueueTable queues;
};

}  // namespace framework::modules::queue::disk_queue
