// File: module.h
// DiskQueue: the disk backend's shared state (its settings and the table of
// open queues), the consumer-segment look-ups, and the segment upkeep that
// keeps a queue's directory small: finished segments become ".zstd"
// archives, segments every consumer has left behind are deleted, and
// archived segments are restored shortly before consumers reach them. Its
// other module operations come with the module itself.
//
//   disk_queue::DiskQueue dq(cfg);
//   dq.queues.Put("q1", *disk_queue::NewDiskQueueByConfig("q1", path, cfg));
//   auto earliest = dq.GetEarlierOffsetByQueueID("q1");   // {consumers, segment}
//   dq.compressFiles("q1", 9);       // after segment 9 was written to its end
//   dq.deleteUnusedFiles("q1", 9);
//   dq.prepareFilesToRead("q1", 4);  // after a consumer left segment 4
//
// The upkeep operations are meant to run one at a time (the module's event
// thread); they read the consumers' offsets, which change concurrently.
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

class DiskQueue {
 public:
  explicit DiskQueue(DiskQueueConfigPtr c) : cfg(std::move(c)) {}
  DiskQueue(const DiskQueue&) = delete;
  DiskQueue& operator=(const DiskQueue&) = delete;

  // The earliest (latest) segment any consumer still needs: the committed
  // offsets of the queue's consumers and the segments its open consumers
  // read. A queue without consumers gives {0, 0}.
  ConsumerSegment GetEarlierOffsetByQueueID(const std::string& queue_id) const;
  ConsumerSegment GetLatestOffsetByQueueID(const std::string& queue_id) const;

  // Archives the segments from the one after the last archived segment up to
  // `segment` minus compress.idle_threshold (5 is written back when the
  // setting is below 1), each only once the file of the segment after it
  // exists, and records each one (GetLastCompressFileNum). Nothing when
  // compress.segment.enabled is off, or with skip_zero_consumers and no
  // consumer. A segment the compressor refuses is logged and not recorded.
  // With compress.delete_after_compress, the file of an archived segment
  // lying more than the idle threshold before the earliest or after the
  // latest consumer segment is deleted. Key-value failures are raised.
  void compressFiles(const std::string& queue_id, int64_t segment);

  // Deletes the files and archives of the segments from D down to 0, where D
  // is `segment` minus retention.max_num_of_local_files, or the earliest
  // consumer segment minus it when that lies below; the earliest consumer
  // segment is never deleted. A queue without consumers is left alone. With
  // upload_to_s3 nothing is deleted before the first upload, and D stays
  // below the last uploaded segment. Stops at the first deletion failure.
  void deleteUnusedFiles(const std::string& queue_id, int64_t segment);

  // Restores at most one missing segment among the
  // compress.num_of_files_decompress_ahead segments after `segment`, through
  // SmartGetFileName. Returns -1 when compress.segment.enabled is off,
  // `segment` when one was missing, else the last segment looked at (0 when
  // none was).
  int64_t prepareFilesToRead(const std::string& queue_id, int64_t segment);

  DiskQueueConfigPtr cfg;
  QueueTable queues;

 private:
  // compress.idle_threshold read under settingsMu_; the first form replaces
  // a value below 1 with 5 in the shared settings.
  int64_t defaultedIdleThreshold();
  int64_t idleThreshold() const;

  mutable std::mutex settingsMu_;
};

}  // namespace framework::modules::queue::disk_queue
