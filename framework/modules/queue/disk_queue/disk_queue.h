// File: disk_queue.h
// DiskBasedQueue: one queue of the disk backend. Its directory holds
// append-only segment files ("%09d.dat": records of a 4-byte big-endian
// length and the payload, back to back) and "meta.dat" (metadata.h). The
// positions and the open segments belong to whichever thread holds the
// queue's I/O lock: its I/O thread, or a producer writing the queued records
// itself. Requests go through one FIFO; a Put finding the lock free writes
// its record, and the records queued behind it, on its own thread, so a
// lone producer costs a write(2) and no hand-off. The I/O thread takes what
// no producer writes (Empty, skips, records of producers gone to sleep) and
// reads a queue without registered consumers, in order, into ReadChan.
// Queues with consumers are read by Consumer objects (consumer.h) that open
// the segment files themselves.
//
//   auto q = disk_queue::NewDiskQueueByConfig("q1", disk_queue::GetDataPath("q1"), cfg);
//   if (!q) return q.error();
//   auto w = (*q)->Put("hello");          // w.Segment, w.Position: where the next record goes
//   std::optional<std::string> m = (*q)->ReadChan().Receive();
//   (*q)->Close();
//
// Durability: Put answers only after its bytes went to the segment file with
// write(2)/writev(2) (concurrent Puts may share one writev), so an
// acknowledged record survives a kill of the process; the file and
// "meta.dat" are flushed to the device every sync_every_records records,
// every sync_timeout_in_ms and when a segment is finished, by a flusher
// thread beside the writers (no Put waits for the device). "meta.dat" may
// thus be stale after a kill: on open, the complete records found behind its
// write position are counted in and a torn last record is cut off. Records handed out after the last flush
// may be handed out again (at least once, never lost).
//
// Threads: every public method may be called from any thread. Put, Empty
// and the consumer's skip are requests, handled one at a time in the order
// they were made; none holds a lock while it waits. Depth,
// LatestOffset and ReadContext read published values without waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "framework/core/lang/channel.h"
#include "framework/core/lang/error.h"
#include "framework/core/queue/consumer.h"
#include "framework/modules/queue/disk_queue/config.h"
#include "framework/modules/queue/disk_queue/metadata.h"
#include "framework/modules/queue/disk_queue/segment_file.h"

namespace framework::core::lang {
class Panic;
}

namespace framework::modules::queue::disk_queue {

namespace queue = framework::core::queue;

namespace internal {
struct Request;
}

// Where the record just written ends (the next record's place); the next
// segment and 0 when the record made the writer roll over.
struct WritePosition {
  int64_t Segment = 0;
  int64_t Position = 0;
};
// A write's place, or why the record was not written.
using WriteResponse = lang::Result<WritePosition>;

// A consumer together with the error of positioning it (the consumer is
// given even then).
struct AcquireConsumerResult {
  queue::ConsumerAPIPtr Consumer;
  lang::error Err;
};

class DiskBasedQueue : public std::enable_shared_from_this<DiskBasedQueue> {
 public:
  // Closes the queue when the owner has not.
  ~DiskBasedQueue();
  DiskBasedQueue(const DiskBasedQueue&) = delete;
  DiskBasedQueue& operator=(const DiskBasedQueue&) = delete;

  // Appends one record. Refused with "exiting" once Close (or Delete,
  // Destroy) has begun, "readonly" while the disk-full flag is set, and
  // "operation timed out: context deadline exceeded" when the I/O thread has
  // not taken the payload within write_timeout_in_ms. Write failures
  // (open, compression, "invalid message write size (%d) minMsgSize=%d
  // maxMsgSize=%d", the write itself) change no position.
  WriteResponse Put(std::string_view payload);
  // The payloads in write order, while no consumers are registered. After
  // Close, receivers get what was handed over and then fail.
  lang::Channel<std::string>& ReadChan() { return readChan_; }
  // Records written and not yet handed out through ReadChan.
  int64_t Depth() const { return depth_.load(); }
  // Where the next record will be written (version 0).
  queue::Offset LatestOffset() const;
  struct ReadContextResult {
    std::string FileName;  // the current write segment's file
    int64_t Segment = 0;
  };
  ReadContextResult ReadContext() const;
  std::string GetFileName(int64_t segment) const;
  const std::string& Name() const { return name_; }
  const DiskQueueConfigPtr& Config() const { return cfg_; }

  // The segment each open consumer reads (consumer id to segment).
  void UpdateSegmentConsumerInReading(const std::string& consumer_id, int64_t segment);
  void DeleteSegmentConsumerInReading(const std::string& consumer_id);
  std::map<std::string, int64_t> SegmentsInReading() const;

  // Deletes every segment from the read to the write segment and the
  // metadata file, and goes on in a fresh segment.
  lang::error Empty();
  // Leaves the rest of the write segment: writing and reading go on in a
  // fresh segment, files stay. A consumer asks for it when it meets a
  // damaged record with nowhere to go.
  lang::error SkipToNextRWFile();

  // Stops the I/O thread after it has answered every accepted payload,
  // flushes the write segment and writes the metadata.
  lang::error Close();
  // Stops the I/O thread; leaves files and metadata alone.
  lang::error Delete();
  // Close, then removes the queue's directory with everything in it (only a
  // directory that resolves inside the data directory's "queue").
  lang::error Destroy();

  // A consumer positioned at `offset` (consumer.h); the error is the one of
  // positioning it.
  AcquireConsumerResult AcquireConsumer(const queue::QueueConfigPtr& q, const queue::ConsumerConfigPtr& c,
                                        const queue::Offset& offset);

 private:
  friend lang::Result<std::shared_ptr<DiskBasedQueue>> NewDiskQueueByConfig(const std::string&, const std::string&,
                                                                            DiskQueueConfigPtr);
  DiskBasedQueue(std::string name, std::string dataPath, DiskQueueConfigPtr cfg);

  // ---- start-up ----
  lang::error retrieveMetaData();
  void recoverWriteSegment();

  // ---- requests ----
  // Put's work, unguarded.
  WriteResponse putRecord(std::string_view payload, std::chrono::steady_clock::time_point deadline);
  // Queues `req`, wakes the I/O thread and waits for the answer: the
  // request's error, "exiting", or the failure that ended the I/O thread.
  lang::error submit(internal::Request& req);
  lang::error exit(bool deleting);
  // Queues `req` (under mu_) and wakes the I/O thread when it waits.
  void enqueueLocked(internal::Request* req);
  void wakeLocked();
  // Waits for `req` to be done; false when it was not taken by `acceptBy`
  // (it is then withdrawn). A write request is written by the waiting
  // thread itself whenever it can take the I/O lock.
  bool await(internal::Request& req, std::optional<std::chrono::steady_clock::time_point> acceptBy);
  // Takes the I/O lock if it is free and writes the queued records; false
  // when another thread holds it.
  bool tryWriteQueued(const internal::Request& own);
  // Under the I/O lock: writes the records at the head of the FIFO, pass
  // after pass, until `own` is done and a few passes more, or none is left.
  void writeQueued(const internal::Request& own);
  // Answers every request with the panic that ended a writing pass, and
  // gives its error.
  lang::error ioFailed(const lang::Panic& p);
  // Wakes the I/O thread when it waits for records to hand to ReadChan.
  void notifyReader();
  // Under mu_: moves the leading write requests of the FIFO into batch_.
  void takeWritesLocked();
  // Moves `req` on to `state` (under mu_), waking its asker if it sleeps.
  static void markLocked(internal::Request* req, int state);
  // Under mu_: records why requests can no longer be handled and answers
  // every taken and queued one with it.
  void failAllLocked(const lang::error& err);

  // ---- the I/O thread ----
  void ioLoop();
  // One pass after another until the exit request.
  void runLoop();
  // Without the I/O lock: waits for a request, for the reader to take
  // `offer`, for a write after `seenWrites` (when `wantData`) or for
  // `until`. True when the offered record was taken.
  bool waitForWork(bool offer, bool wantData, uint64_t seenWrites, std::chrono::steady_clock::time_point until);
  // Handles the taken requests in order; true when the exit request was
  // among them.
  bool handle(std::vector<internal::Request*>& batch);
  // Hands a flush to the flusher when enough records went by or one is due.
  void syncIfDue();
  void writeRecords(std::span<internal::Request* const> writes);
  void answer(std::span<internal::Request* const> done);
  bool readingActive() const;
  lang::Result<std::string> readOne();
  void readMoveForward();
  void handleReadError();
  void checkTailCorruption(int64_t depth);
  lang::error skipToNextRWFile(bool del);
  lang::error deleteAllFiles();
  // Flushes the write segment and writes the metadata now, after any flush
  // handed to the flusher.
  lang::error sync();
  // The same, done by the flusher thread while writes go on: the segment
  // file open now (and any finished one not yet flushed) is fsynced and the
  // positions of now are written.
  void syncLater();
  void flushLoop();
  // Waits until the flusher holds no job; `dropPending` drops the positions
  // of the one not begun (the caller writes newer ones or removes the
  // files).
  void drainFlusher(bool dropPending);
  void stopFlusher();
  lang::error persistMetaData();
  lang::error persistMetaData(const internal::Metadata& m);
  void publishWritePosition();
  bool hasConsumers() const;

  const std::string name_;
  const std::string dataPath_;
  const DiskQueueConfigPtr cfg_;
  const std::string metaPath_;

  // Held by the thread doing the queue's I/O: it owns the positions, the
  // open segments and the fields below them. Taken before mu_.
  std::mutex ioMu_;

  // Guards the request FIFO, exitFlag_, the hand-off waker and the flags
  // below.
  std::mutex mu_;
  std::condition_variable cv_;  // the I/O thread waits here
  std::deque<internal::Request*> requests_;
  std::atomic<int> spinningAskers_{0};  // askers in await's spin
  // A producer is writing queued records: it will see requests queued now.
  bool writingHere_ = false;
  // The I/O thread waits for records to hand to ReadChan (set under mu_).
  std::atomic<bool> ioWantsData_{false};
  // Counts the published write-position changes, so the I/O thread sees a
  // write that came while it went to sleep.
  std::atomic<uint64_t> writeGeneration_{0};
  std::atomic<bool> exitFlag_{false};  // set under mu_
  // Set while the I/O thread offers a record on ReadChan: a new request
  // stops that wait.
  std::optional<std::stop_source> handoff_;
  // Why the I/O thread ended early; requests are then refused with it.
  lang::error loopFailure_;
  // The requests the I/O thread has taken and not yet answered.
  std::deque<internal::Request*> inFlight_;

  std::mutex closeMu_;  // serialises Close, Delete and Destroy
  std::mutex metaLock;  // serialises persistMetaData

  // The write position as one consistent pair, for readers on other threads.
  mutable std::mutex positionMu_;
  int64_t publishedWriteSegment_ = 0;
  int64_t publishedWritePos_ = 0;

  std::atomic<int64_t> depth_{0};
  lang::Channel<std::string> readChan_;

  mutable std::mutex readingMu_;
  std::map<std::string, int64_t> consumersInReading_;

  // Owned by the holder of ioMu_ (and by the opening and closing threads
  // while the I/O thread does not run).
  int64_t writePos = 0;
  int64_t writeSegmentNum = 0;
  int64_t readPos = 0;
  int64_t readSegmentFileNum = 0;
  int64_t nextReadPos = 0;
  int64_t nextReadFileNum = 0;
  int64_t maxBytesPerFileRead = 0;
  bool needSync = false;
  bool consumerMode = false;
  int64_t recordsSinceSync_ = 0;  // written or handed out since the last flush
  internal::SegmentFile writeFile;
  internal::SegmentFile readFile;
  internal::RecordReader reader;
  std::string writeBuf;  // the length prefixes of one gathering write
  // Kept from pass to pass so that a write allocates nothing.
  std::vector<internal::Request*> batch_;
  std::vector<std::string_view> writeParts_;
  std::vector<size_t> writeChunk_;
  std::optional<std::string> readAhead_;

  // The flusher's one job: a newer one replaces one not yet begun.
  struct FlushJob {
    std::vector<std::string> segmentFiles;  // the open segment, and finished ones not yet flushed
    std::optional<internal::Metadata> meta;  // absent once newer positions were written
  };
  std::mutex flushMu_;
  std::condition_variable flushCv_;
  std::optional<FlushJob> flushJob_;
  bool flushBusy_ = false;
  bool flushStop_ = false;

  std::jthread flushThread_;
  std::jthread ioThread_;
};

// Opens the queue `name` in `dataPath` (which the caller has created) and
// starts its I/O thread: restores the metadata, counts in the records found
// behind its write position, and goes on in a new segment when the last one
// holds unread records. "invalid queue id [%v]" for a name ValidateQueueID
// refuses.
lang::Result<std::shared_ptr<DiskBasedQueue>> NewDiskQueueByConfig(const std::string& name,
                                                                   const std::string& dataPath,
                                                                   DiskQueueConfigPtr cfg);

}  // namespace framework::modules::queue::disk_queue
