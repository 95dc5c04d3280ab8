// File: consumer.h
// Consumer: an acquired reader of one disk queue that reads the segment files
// itself, keeps its own position, hands out batches of messages with the
// offset of each and commits the offset its caller has processed up to.
//
//   auto acquired = q->AcquireConsumer(qcfg, ccfg, committed);   // positioned
//   queue::Context ctx;
//   auto batch = acquired.Consumer->FetchMessages(ctx, 0);
//   ... process batch.Messages ...
//   acquired.Consumer->CommitOffset(ctx.NextOffset);
//   acquired.Consumer->Close();
//
// A consumer is used by one thread at a time and is not locked. It reads the
// queue's published write position, so a record the writer has not finished
// is never handed out: it is read again once it is complete.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "framework/core/queue/consumer.h"
#include "framework/modules/queue/disk_queue/config.h"
#include "framework/modules/queue/disk_queue/segment_file.h"

namespace framework::modules::queue::disk_queue {

namespace queue = framework::core::queue;

class DiskBasedQueue;

class Consumer final : public queue::ConsumerAPI {
 public:
  // All positions 0; the owner positions it with ResetOffset.
  Consumer(std::shared_ptr<DiskBasedQueue> q, queue::QueueConfigPtr qCfg, queue::ConsumerConfigPtr cCfg,
           int64_t version);
  ~Consumer() override;
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  // Reads a batch from the consumer's position and fills ctx (see the
  // fetch limits of the consumer configuration). Raises (lang::Panic) the
  // repositioning failures that are not "not found".
  FetchResult FetchMessages(queue::Context& ctx, int count) override;
  // The commit of the disk backend (offset_store.h): raises when the stored
  // offset is later.
  lang::error CommitOffset(const queue::Offset& offset) override;
  // Positions the consumer and opens the segment: "EOF" beyond the write
  // position; a missing segment answers its "not found" texts, restores it
  // from its archive or, with auto_skip_corrupted_file, moves on to the next
  // segment that has a file.
  lang::error ResetOffset(int64_t segment, int64_t position) override;
  // Leaves the segments-in-reading map and closes the open segment.
  lang::error Close() override;

  const std::string ID;

 private:
  enum class Step { kLoop, kReturn };
  Step endOfData(const lang::error& err, int32_t size, queue::Context& ctx, FetchResult& out, int& retry);
  Step badLength(int32_t size, queue::Context& ctx, FetchResult& out, int& retry);
  Step endOfFile(queue::Context& ctx, FetchResult& out, int& retry);
  int64_t getFileSize();
  void sleepEOFDelay() const;
  int64_t writeSegment() const;

  std::shared_ptr<DiskBasedQueue> diskQueue;
  DiskQueueConfigPtr mCfg;
  queue::QueueConfigPtr qCfg;
  queue::ConsumerConfigPtr cCfg;
  std::string fileName;
  int64_t maxBytesPerFileRead = 0;
  internal::RecordReader reader;
  internal::SegmentFile readFile;
  bool readerReady_ = false;
  std::string queue;
  int64_t segment = 0;
  int64_t readPos = 0;
  int64_t version = 0;
  int64_t lastFileSize = 0;
  bool fileLoadCompleted = false;
};

}  // namespace framework::modules::queue::disk_queue
