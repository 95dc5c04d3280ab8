// File: module.h
// DiskQueue: the queue backend "disk" (its settings and the table of open
// queues, opened on first use and kept for the life of the process), the
// consumer-segment look-ups, and the segment upkeep that keeps a queue's
// directory small: finished segments become ".zstd" archives, uploaded to
// the object store when asked, segments every consumer has left behind are
// deleted, and archived segments are restored shortly before consumers reach
// them. The module that sets it up, starts the event thread and registers it
// with the queue facade is DiskQueueModule (disk_queue_module.h).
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
#include <string_view>
#include <vector>

#include "framework/core/queue/backend.h"
#include "framework/core/queue/consumer.h"
#include "framework/modules/queue/disk_queue/config.h"
#include "framework/modules/queue/disk_queue/disk_queue.h"
#include "framework/modules/queue/disk_queue/events.h"

namespace framework::modules::queue::disk_queue {

// The open queues by identifier. Identifiers differing only in letter case
// name one directory, so they share one entry (keyed in lower case): two
// queues must never work on the same files. Any thread.
class QueueTable {
 public:
  std::shared_ptr<DiskBasedQueue> Get(const std::string& id) const;
  void Put(const std::string& id, std::shared_ptr<DiskBasedQueue> q);
  void Remove(const std::string& id);
  // The identifiers the queues were opened under.
  std::vector<std::string> Names() const;
  std::vector<std::shared_ptr<DiskBasedQueue>> All() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<DiskBasedQueue>> queues_;
};

struct ConsumerSegment {
  int Consumers = 0;
  int64_t Segment = 0;
};

class DiskQueue : public queue::SimpleQueueAPI, public queue::AdvancedQueueAPI {
 public:
  explicit DiskQueue(DiskQueueConfigPtr c) : cfg(std::move(c)) {}
  DiskQueue(const DiskQueue&) = delete;
  DiskQueue& operator=(const DiskQueue&) = delete;

  // ---- the backend ----
  // Operations taking an identifier open the queue on first use, except
  // Close and Destroy. "queue [%v] not found" is raised (lang::Panic) when a
  // queue cannot be opened, as the facade expects.
  std::string Name() override { return "disk_queue"; }
  // Opens the queue (creating its directory) when it is not open.
  lang::error Init(const std::string& id) override;
  // "queue:%v, invalid message size: %v, should between: %v TO %v" outside
  // min_msg_size..max_msg_size (inclusive); otherwise the writer's answer,
  // given once the bytes went to the segment file.
  lang::error Push(const std::string& id, std::string_view data) override;
  std::vector<std::string> GetQueues() override;
  // The size of the files in the queue's directory.
  uint64_t GetStorageSize(const std::string& id) override;
  // Destroys an open queue (its directory goes) and forgets it; nothing for
  // one not open.
  lang::error Destroy(const std::string& id) override;
  // Closes every open queue; they stay in the table, refusing puts.
  lang::error Close() override;
  // Closes one open queue; "queue [%v] not found" is raised for another.
  lang::error Close(const std::string& id);
  int64_t Depth(const std::string& id) override;
  // The next message of the read stream; a timeout <= 0 waits without limit.
  queue::PopResult Pop(const std::string& id, lang::Duration timeout) override;
  lang::Channel<std::string>& ReadChan(const std::string& id);

  // "empty queue" for a queue never written.
  lang::Result<queue::ConsumerAPIPtr> AcquireConsumer(const queue::QueueConfigPtr& q,
                                                      const queue::ConsumerConfigPtr& c) override;
  lang::error ReleaseConsumer(const queue::QueueConfigPtr& q, const queue::ConsumerConfigPtr& c,
                              const queue::ConsumerAPIPtr& consumer) override;
  lang::Result<queue::ProducerAPIPtr> AcquireProducer(const queue::QueueConfigPtr& q) override;
  lang::error ReleaseProducer(const queue::QueueConfigPtr& q, const queue::ProducerAPIPtr& producer) override;
  lang::Result<queue::Offset> GetOffset(const queue::QueueConfigPtr& q, const queue::ConsumerConfigPtr& c) override;
  lang::Result<bool> CommitOffset(const queue::QueueConfigPtr& q, const queue::ConsumerConfigPtr& c,
                                  const queue::Offset& offset) override;
  lang::error DeleteOffset(const queue::QueueConfigPtr& q, const queue::ConsumerConfigPtr& c) override;
  queue::Offset LatestOffset(const queue::QueueConfigPtr& q) override;

  // ---- segment events (the module's event thread) ----
  // Compress, upload, check the capacity, delete consumed segments; a
  // failure is logged with the event and ends the handling of that event.
  void onWriteComplete(const Event& e);
  // Restore ahead (prepare_files_to_read), delete consumed segments.
  void onReadComplete(const Event& e);
  // Uploads the segments after the last uploaded one up to `segment` (their
  // archives when compress.segment.enabled), recording each success in
  // "last_success_file_for_queue". One upload at a time over all queues.
  void uploadToS3(const std::string& queue_id, int64_t segment);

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
  // The open queue, opening it when needed; null when that failed.
  std::shared_ptr<DiskBasedQueue> lookup(const std::string& id);
  std::shared_ptr<DiskBasedQueue> mustLookup(const std::string& id);

  std::mutex initLocker;

  mutable std::mutex settingsMu_;
};

// "queue:%v, invalid message size: %v, should between: %v TO %v" when `n`
// lies outside min_msg_size..max_msg_size (both inclusive).
lang::error CheckMessageSize(const DiskQueueConfig& cfg, const std::string& id, size_t n);

}  // namespace framework::modules::queue::disk_queue
