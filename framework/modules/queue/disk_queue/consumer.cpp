/*
 * Reads a queue's segment files record by record for one consumer and moves on from segment to
 * segment while a writer may still be appending. ResetOffset is the one place that opens a file
 * and positions the reader; FetchMessages loops over length, payload and checks, and hands the
 * awkward cases to endOfData, badLength and endOfFile. Those answer kLoop to go on reading or
 * kReturn to end the fetch with what has been gathered. All of them share segment, readPos, the
 * file size seen at opening and lastFileSize, so a file that grows is noticed by comparing sizes
 * and is read further by opening it again.
 */
#include "framework/modules/queue/disk_queue/consumer.h"

#include <fcntl.h>

#include "framework/core/errors/errors.h"
#include "framework/core/global/global.h"
#include "framework/core/lang/clock.h"
#include "framework/core/lang/error_kind.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/stats/stats.h"
#include "framework/core/util/byte_size.h"
#include "framework/core/util/files.h"
#include "framework/core/util/sequence.h"
#include "framework/core/util/strings.h"
#include "framework/core/util/zstd/zstd.h"
#include "framework/lib/briskhttp/io.h"
#include "framework/modules/queue/disk_queue/disk_queue.h"
#include "framework/modules/queue/disk_queue/events.h"
#include "framework/modules/queue/disk_queue/offset_store.h"
#include "framework/modules/queue/disk_queue/paths.h"

namespace framework::modules::queue::disk_queue {

namespace briskhttp = framework::lib::briskhttp;
namespace errors = framework::core::errors;
namespace global = framework::core::global;
namespace stats = framework::core::stats;
namespace util = framework::core::util;
namespace zstd = framework::core::util::zstd;

namespace {
// What ResetOffset answers (besides its texts) for a segment that is not on
// disk: the fetch then ends quietly instead of failing.
const lang::error& ErrSegmentMissing() {
  // Allocated once and not freed, so the reference stays valid even while other statics are being
  // destroyed. Callers recognise it by kind, whatever text is wrapped around it.
  static const lang::error& err = *new lang::error(lang::Immortal(lang::NewError("segment not found")));
  return err;
}

bool SegmentMissing(const lang::error& err) { return lang::Is(err, ErrSegmentMissing()); }

// The end of the bytes written so far: at a record's start (EOF) or inside it.
bool EndOfData(const lang::error& err) {
  return lang::Is(err, briskhttp::ErrEOF()) || lang::Is(err, briskhttp::ErrUnexpectedEOF());
}

// Exists can be false while the file is on disk, as ResetOffset also allows for, so the disk is
// asked as a second source.
bool FileThere(const SmartFileName& f) { return f.Exists || util::FileExists(f.FileName); }
}  // namespace

// Opens no file; ResetOffset does that. Members are initialised in the order of their declaration,
// so diskQueue must be declared before mCfg and queue, which are taken from it. The ID comes from
// a process-wide sequence and is the key under which the queue tracks the segment being read.
Consumer::Consumer(std::shared_ptr<DiskBasedQueue> q, queue::QueueConfigPtr qc, queue::ConsumerConfigPtr cc,
                   int64_t v)
    : ID(std::to_string(util::GetIncrementID("consumer"))),
      diskQueue(std::move(q)),
      mCfg(diskQueue->Config()),
      qCfg(std::move(qc)),
      cCfg(std::move(cc)),
      queue(diskQueue->Name()),
      version(v) {}

// Repeats what Close does, so a consumer dropped without Close does not stay listed as reading a
// segment.
Consumer::~Consumer() { diskQueue->DeleteSegmentConsumerInReading(ID); }

// Asks the queue anew on each call, since the writer may change segments between two calls.
int64_t Consumer::writeSegment() const { return diskQueue->LatestOffset().Segment; }

void Consumer::sleepEOFDelay() const {
  if (cCfg->EOFRetryDelayInMs > 0) lang::Sleep(lang::Duration::Milliseconds(cCfg->EOFRetryDelayInMs));
}

// Answers -1 on failure. In endOfData and endOfFile any readPos is then past the size, so the file
// counts as not grown; in badLength the test for growth fails likewise.
int64_t Consumer::getFileSize() {
  auto size = internal::FileSize(fileName);
  if (!size) {
    LOG_ERRORF("%v,%v", writeSegment(), size.error());
    return -1;
  }
  return *size;
}

// Moves the consumer to a position and reopens the file there. A null answer does not promise a
// reader: it is also given when nothing has been written yet and when the write segment has no
// file so far, so callers depend on readerReady_. The reader is marked ready only after open, size
// and seek have all succeeded.
lang::error Consumer::ResetOffset(int64_t seg, int64_t pos) {
  if (lang::DebugMode()) LOG_DEBUGF("reset offset: %v,%v, file: %v, queue:%v", seg, pos, fileName, queue);
  const queue::Offset w = diskQueue->LatestOffset();
  // Returns before anything is changed, so segment, readPos and an open file stay as they were.
  if (w.Segment == 0 && w.Position == 0) return nullptr;
  if (seg > w.Segment) {
    LOG_ERRORF("reading segment [%v] is greater than writing segment [%v]", seg, w.Segment);
    return briskhttp::ErrEOF();
  }
  // Standing exactly at the write position is allowed, as that is where a consumer waits. With the
  // writer at 3,100, a request for 3,100 goes on and 3,101 is refused.
  if (seg == w.Segment && pos > w.Position) {
    LOG_ERRORF("reading position [%v] is greater than writing position [%v]", pos, w.Position);
    return briskhttp::ErrEOF();
  }
  if (seg != segment) {
    if (lang::DebugMode()) {
      LOG_DEBUGF("start to switch segment, previous:%v,%v, now: %v,%v", segment, readPos, seg, pos);
    }
  }
  // Whatever happens below, the old file is not read again.
  (void)readFile.Close();
  reader.Reset(nullptr);
  readerReady_ = false;

  // The position is taken over before the file is found, so after a failure below the consumer
  // stands at the new offset without a reader.
  segment = seg;
  readPos = pos;
  maxBytesPerFileRead = 0;
  diskQueue->UpdateSegmentConsumerInReading(ID, segment);

  SmartFileName found = SmartGetFileName(*mCfg, queue, segment);
  // The write segment's file appears with its first message; FetchMessages
  // opens it then.
  if (!found.Exists && segment == w.Segment && w.Position == 0 && !util::FileExists(found.FileName)) return nullptr;
  if (!found.Exists) {
    if (util::FileExists(found.FileName)) {
      return lang::NewErrorOfKind(
          lang::Sprintf("current file: %v not found, and next_file_exists: %v.", found.FileName, found.NextExists),
          ErrSegmentMissing());
    }
    if (!mCfg->AutoSkipCorruptFile) {
      return lang::NewErrorOfKind(found.FileName + " not found and auto_skip_corrupt_file not enabled.",
                                  ErrSegmentMissing());
    }
    // Looks for the next segment that is there, stopping short of the write segment. With segment
    // 2 missing and the writer in 5, it tries 3 and 4 and gives up at 5; with 4 missing it gives
    // up at once.
    int64_t candidate = segment + 1;
    if (candidate > w.Segment) {
      return lang::NewErrorOfKind(
          lang::Sprintf("%v not found and next segment(%v) greater than current write segment(%v)", found.FileName,
                        candidate, w.Segment),
          ErrSegmentMissing());
    }
    LOG_WARNF("queue:%v,%v, consumer:%v, offset:%v,%v, file missing: %v, auto skip to next file", qCfg->Name,
              qCfg->ID, cCfg->Key(), segment, readPos, found.FileName);
    for (;; ++candidate) {
      if (candidate >= w.Segment) {
        return lang::NewErrorOfKind(found.FileName + " not found, next segment greater than current write segment",
                                    ErrSegmentMissing());
      }
      found = SmartGetFileName(*mCfg, queue, candidate);
      if (FileThere(found)) break;
      LOG_DEBUGF("retry skip to next file: %v, not exists", found.FileName);
    }
    LOG_DEBUGF("retry skip to next file: %v, exists", found.FileName);
    // The position in the missing segment means nothing in another file, so reading begins at 0,
    // and the queue is told the segment actually used.
    segment = candidate;
    readPos = 0;
    diskQueue->UpdateSegmentConsumerInReading(ID, segment);
  }
  // True when the file should get no more bytes. Testing the requested seg is enough after a skip
  // too, because skipping happens only for a seg below the write segment.
  fileLoadCompleted = found.NextExists || seg < w.Segment;

  auto f = internal::SegmentFile::Open(found.FileName, O_RDONLY);
  if (!f) {
    LOG_ERROR(f.error());
    return f.error();
  }
  auto size = f->Size();
  if (!size) {
    LOG_ERROR(size.error());
    return size.error();
  }
  if (readPos > 0) {
    if (lang::error err = f->Seek(readPos)) {
      LOG_ERROR(err);
      return err;
    }
  }
  readFile = std::move(*f);
  // The size is a snapshot: bytes appended later count as readable only after another ResetOffset,
  // which is why the end-of-data paths reopen the file.
  maxBytesPerFileRead = *size;
  reader.Reset(&readFile);
  readerReady_ = true;
  fileName = found.FileName;
  return nullptr;
}

// Gathers records until a limit, the end of the available data or an error. Messages already
// gathered stay in the result beside an error, and no messages without an error means that there
// is nothing to read now. ctx.NextOffset follows the records handed out, so it is the place to
// resume from.
queue::ConsumerAPI::FetchResult Consumer::FetchMessages(queue::Context& ctx, int count) {
  FetchResult out;
  ctx.MessageCount = 0;
  ctx.UpdateInitOffset(segment, readPos, version);
  ctx.NextOffset = ctx.InitOffset;
  if (segment > writeSegment()) {
    out.Err = errors::New("segment not found");
    return out;
  }
  const size_t maxMessages = cCfg->FetchMaxMessages > 0 ? static_cast<size_t>(cCfg->FetchMaxMessages) : 1;
  int retry = 0;
  int64_t totalBytes = 0;
  std::string payload;
  for (;;) {
    if (global::ShuttingDown()) {
      out.Err = errors::New("shutting down");
      return out;
    }
    // retry counts reopenings of a file that had grown and returns to 0 on a move to another
    // segment. With EOFMaxRetryTimes 3 the third reopening in a row ends the fetch; 0 sets no
    // limit.
    if (retry > 0) {
      if (cCfg->EOFMaxRetryTimes > 0 && retry >= cCfg->EOFMaxRetryTimes) {
        out.Err = errors::New("too many retry times");
        return out;
      }
      if (retry > 10) LOG_WARN(lang::Sprintf("still retry:%v,%v > %v, retry times:%v", queue, lastFileSize, readPos, retry));
    }
    if (!readerReady_ && segment == writeSegment()) {
      // The write segment's file appears with its first message (a queue
      // reopened with a partly written segment writes on in a new one):
      // open it once it is there; until then there is nothing to read.
      if (lang::error err = ResetOffset(segment, readPos)) {
        out.Err = err;
        return out;
      }
      if (!readerReady_) {
        sleepEOFDelay();
        return out;
      }
    }
    // Without a reader on a segment other than the write segment, waiting would not help, so this
    // is an error instead of an empty answer.
    if (!readerReady_) {
      out.Err = errors::New("reader is nil");
      return out;
    }
    auto n = reader.ReadLength();
    if (!n) {
      if (endOfData(n.error(), 0, ctx, out, retry) == Step::kLoop) continue;
      return out;
    }
    if (lang::DebugMode()) LOG_DEBUGF("queue:%v, offset:%v,%v, msgSize:%v", queue, segment, readPos, *n);
    // Such a length means that the bytes here are damaged or not fully written; badLength tells
    // the two apart by looking at the file size. readPos still points at the length prefix.
    if (*n < mCfg->MinMsgSize || *n > mCfg->MaxMsgSize) {
      if (badLength(*n, ctx, out, retry) == Step::kLoop) continue;
      return out;
    }
    const int64_t start = readPos;
    // The 4 is the length prefix: a 3-byte payload starting at 0 ends at 7, where the next record
    // begins.
    const int64_t end = start + *n + 4;
    // readPos has not moved yet, but the stream is already past the prefix and perhaps part of the
    // payload. Going back to start therefore takes a ResetOffset.
    if (lang::error err = reader.ReadPayload(payload, static_cast<size_t>(*n))) {
      // A cut record is never handed out: it is read again from its start.
      if (!EndOfData(err)) {
        LOG_ERROR(err);
        out.Err = err;
        return out;
      }
      if (fileLoadCompleted && end > maxBytesPerFileRead) {
        // The finished segment ends inside the record: nothing more comes.
        LOG_DEBUGF("EOF, relocate to next file: %v,%v", segment, start);
        if (endOfFile(ctx, out, retry) == Step::kLoop) continue;
        return out;
      }
      (void)ResetOffset(segment, start);
      return out;
    }
    readPos = end;
    const queue::Offset w = diskQueue->LatestOffset();
    // A record must lie within the size seen at opening and, in the write segment, within the
    // position the writer has reported. With the writer at 100, a record ending at 120 is refused
    // even if the file already holds those bytes.
    const bool valid = end <= maxBytesPerFileRead && (segment != w.Segment || end <= w.Position);
    if (!valid) {
      stats::Increment("consumer", {qCfg->ID, cCfg->ID, "invalid_message_read"});
      if (fileLoadCompleted && end > maxBytesPerFileRead) {
        out.TimedOut = true;
        out.Err = errors::Errorf("the read position(%v,%v) exceed max_bytes_to_read: %v, current_write:(%v,%v)",
                                 segment, end, maxBytesPerFileRead, w.Segment, w.Position);
        readPos = start;
        (void)ResetOffset(segment, start);
        return out;
      }
      if (segment == w.Segment) {
        // Gives the writer time to finish the record before the segment is opened again.
        lang::Sleep(lang::Duration::Milliseconds(100));
        LOG_DEBUGF("invalid message size detected. this might be due to a dirty read as the file was being written "
                   "while open. reloading segment: %d",
                   segment);
      } else {
        LOG_DEBUGF("invalid message size detected. this might be due to a partial file load. reloading segment: %d",
                   segment);
      }
      // Takes back the advance made above, so the refused record is read again and not lost.
      readPos = start;
      stats::Increment("consumer", {qCfg->ID, cCfg->ID, "reload_partial_file"});
      if (end < maxBytesPerFileRead || !fileLoadCompleted) {
        (void)ResetOffset(segment, readPos);
        return out;
      }
      // Larger ends were dealt with above, so what arrives here is a finished file whose record
      // ends exactly at its known size.
      if (endOfFile(ctx, out, retry) == Step::kLoop) continue;
      return out;
    }
    std::string data;
    if (mCfg->Compress.Message.Enabled) {
      if (lang::DebugMode()) LOG_DEBUGF("decompress message: %v %v", segment, start);
      auto plain = zstd::ZSTDDecompress(std::string(), payload);
      if (!plain) {
        LOG_ERRORF("decompress message error: %v %v,%v %v", fileName, segment, readPos, plain.error());
        // The offset moves past the record that can't be unpacked, as readPos already has, so the
        // next fetch does not stop at the same record again.
        ctx.UpdateNextOffset(segment, end);
        out.Err = plain.error();
        return out;
      }
      data = std::move(*plain);
    } else {
      // Copied and not moved, because payload is the buffer reused for the next record.
      data = payload;
    }
    queue::Message m;
    m.Offset = queue::NewOffsetWithVersion(segment, start, version);
    m.NextOffset = queue::NewOffsetWithVersion(segment, end, version);
    // Counts the bytes on disk, prefix included; with compression on, this is not the length of
    // Data.
    m.Size = *n + 4;
    m.Data = std::move(data);
    out.Messages.push_back(std::move(m));
    ctx.UpdateNextOffset(segment, end);
    ctx.MessageCount++;

    // The smaller limit wins, and a count of 0 or less sets none: count 10 with FetchMaxMessages
    // 500 stops at 10.
    if (out.Messages.size() >= maxMessages || (count > 0 && out.Messages.size() >= static_cast<size_t>(count))) {
      LOG_TRACEF("queue:%v, consumer:%v, total messages count(%v)>=max message count(%v)", queue, cCfg->Key(),
                 out.Messages.size(), maxMessages);
      return out;
    }
    totalBytes += *n + 4;
    // Tested after the record has been added, so a batch can exceed the limit by its last record.
    // With a limit of 100 and records of 60 bytes, the second brings the total to 120 and both are
    // returned.
    if (cCfg->FetchMaxBytes > 0 && totalBytes > cCfg->FetchMaxBytes) {
      LOG_TRACEF("queue:%v, consumer:%v, total messages size(%v)>=max message size(%v)", queue, cCfg->Key(),
                 util::ByteSize(static_cast<uint64_t>(totalBytes)),
                 util::ByteSize(static_cast<uint64_t>(cCfg->FetchMaxBytes)));
      return out;
    }
    if (lang::DebugMode()) LOG_DEBUGF("load queue file: %v/%v, read at: %v", queue, segment, readPos);
    if (readPos < maxBytesPerFileRead) continue;
    if (endOfFile(ctx, out, retry) == Step::kLoop) continue;
    return out;
  }
}

// Handles a length that could not be read; readPos still marks the start of that record. A closed
// file is treated like the end of the data. It then moves to the next segment, waits for new data,
// or reopens a file that has grown.
Consumer::Step Consumer::endOfData(const lang::error& err, int32_t size, queue::Context& ctx, FetchResult& out,
                                   int& retry) {
  if (!EndOfData(err) && !lang::Is(err, internal::ErrClosed())) {
    LOG_ERRORF("[%v] err:%v,msgSizeDataRead:%v,maxPerFileRead:%v,msg:%v", fileName, err, size, maxBytesPerFileRead,
               out.Messages.size());
    out.Err = err;
    return Step::kReturn;
  }
  // A segment that is not on disk ends the fetch quietly with the messages gathered so far; other
  // failures to reopen are raised as a panic.
  auto failed = [&](const lang::error& rerr) {
    if (SegmentMissing(rerr)) return Step::kReturn;
    throw lang::Panic(rerr);
  };
  const int64_t fileSize = getFileSize();
  // lastFileSize is the size at the last reload. With readPos 500 and a file of 800, the first
  // pass stores 800 and reopens; if the end is met again at 800, the file is taken as exhausted.
  if (fileSize == lastFileSize || readPos >= fileSize) {
    if (fileLoadCompleted) {
      SmartFileName next = SmartGetFileName(*mCfg, queue, segment + 1);
      if (next.Exists) {
        if (lang::DebugMode()) LOG_DEBUG("EOF, continue read:", next.FileName);
        // Sent before ResetOffset, while segment still names the finished one.
        Notify(queue, ReadComplete, segment);
        ctx.UpdateNextOffset(segment, readPos);
        if (lang::error rerr = ResetOffset(segment + 1, 0)) return failed(rerr);
        // Read from the members, since ResetOffset may have skipped further than segment + 1. Had
        // it failed, the offset would remain at the end of the finished segment.
        ctx.UpdateNextOffset(segment, readPos);
        retry = 0;
        return Step::kLoop;
      }
    }
    if (lang::DebugMode()) {
      LOG_DEBUGF("EOF, but next file [%v] not exists, pause and waiting for new data, messages count: %v, readPos: "
                 "%d, newFile:%v",
                 GetFileName(queue, segment + 1), out.Messages.size(), readPos, fileName);
    }
    const int64_t w = writeSegment();
    // The next file is not reported as existing although the writer is further on. ResetOffset is
    // tried all the same, as it can skip over missing segments, and reading resumes there with the
    // next fetch.
    if (fileLoadCompleted && segment < w) {
      Notify(queue, ReadComplete, segment);
      ctx.UpdateNextOffset(segment, readPos);
      LOG_DEBUGF("EOF, but current read segment_id [%v] is less than current write segment_id [%v], increase ++",
                 segment, w);
      if (lang::error rerr = ResetOffset(segment + 1, 0)) {
        if (SegmentMissing(rerr)) return Step::kReturn;
        LOG_ERRORF("queue:%v,offset:%v,%v, invalid message size: %v, should between: %v TO %v, error: %v", queue,
                   segment, readPos, size, mCfg->MinMsgSize, mCfg->MaxMsgSize, rerr);
        throw lang::Panic(rerr);
      }
      ctx.UpdateNextOffset(segment, readPos);
      return Step::kReturn;
    }
    // A length prefix the writer has not finished is read again from its start.
    if (err != briskhttp::ErrEOF()) (void)ResetOffset(segment, readPos);
    // Messages in hand are delivered at once; the delay is for an empty fetch, so that a polling
    // caller does not spin.
    if (!out.Messages.empty()) return Step::kReturn;
    LOG_TRACEF("no message found in queue: %v, at offset: %v,%v, sleep %v ms", queue, segment, readPos,
               cCfg->EOFRetryDelayInMs);
    sleepEOFDelay();
    return Step::kReturn;
  }
  // The file has grown since it was last looked at, so it is opened again at the same position to
  // take in the new size.
  lastFileSize = fileSize;
  LOG_DEBUG(lang::Sprintf("current file have changes, reload:%v,%v > %v", queue, fileSize, readPos));
  sleepEOFDelay();
  ctx.UpdateNextOffset(segment, readPos);
  if (lang::error rerr = ResetOffset(segment, readPos)) return failed(rerr);
  retry++;
  return Step::kLoop;
}

// Decides what to do with a length outside the allowed range: read again if the file has grown,
// fail if skipping is off, otherwise leave the rest of the segment and go on in the next file that
// is there.
Consumer::Step Consumer::badLength(int32_t size, queue::Context& ctx, FetchResult& out, int& retry) {
  const int64_t fileSize = getFileSize();
  // The reader may have met a prefix that was still being written. Growth beyond the size seen at
  // opening earns one reload, and remembering the size keeps the same bytes from causing another.
  if (fileSize != lastFileSize && fileSize > maxBytesPerFileRead) {
    lastFileSize = fileSize;
    lang::error err = ResetOffset(segment, readPos);
    if (err) {
      LOG_ERRORF("queue:%v,offset:%v,%v, invalid message size: %v, should between: %v TO %v, error: %v", queue,
                 segment, readPos, size, mCfg->MinMsgSize, mCfg->MaxMsgSize, err);
    }
    out.Err = err;
    return Step::kReturn;
  }
  if (!mCfg->AutoSkipCorruptFile) {
    out.Err = errors::Errorf("queue:%v,offset:%v,%v, invalid message size: %v, should between: %v TO %v", queue,
                             segment, readPos, size, mCfg->MinMsgSize, mCfg->MaxMsgSize);
    return Step::kReturn;
  }
  LOG_WARNF("queue:%v, offset:%v,%v, invalid message size: %v, should between: %v TO %v, offset: %v,%v", queue,
            segment, readPos, size, mCfg->MinMsgSize, mCfg->MaxMsgSize, segment, readPos);
  // Unlike the search in ResetOffset, this one may settle on the write segment, because a file is
  // looked for before the bound is tested. From segment 3 with the writer in 6 it tries 4, 5 and
  // 6, and if 6 is not there either, it turns to the queue and ends the fetch.
  int64_t candidate = segment + 1;
  for (;; ++candidate) {
    SmartFileName f = SmartGetFileName(*mCfg, queue, candidate);
    const bool there = FileThere(f);
    LOG_DEBUGF("retry skip to next file: %v, exists: %v", f.FileName, there);
    if (there) break;
    const int64_t w = writeSegment();
    if (candidate >= w) {
      LOG_DEBUGF("need to skip to next file, but next file not exists, current write segment:%v, current read "
                 "segment:%v",
                 w, segment);
      (void)diskQueue->SkipToNextRWFile();
      return Step::kReturn;
    }
    LOG_DEBUGF("fetch messages move to next file: %v", candidate + 1);
  }
  lang::error err = ResetOffset(candidate, 0);
  Notify(queue, ReadComplete, segment);
  if (!err) {
    ctx.UpdateNextOffset(candidate, 0);
    retry = 0;
    return Step::kLoop;
  }
  if (SegmentMissing(err)) return Step::kReturn;
  LOG_ERRORF("queue:%v,offset:%v,%v, invalid message size: %v, should between: %v TO %v, error: %v", queue, segment,
             readPos, size, mCfg->MinMsgSize, mCfg->MaxMsgSize, err);
  throw lang::Panic(err);
}

// Called when the known bytes are used up or a finished segment stops inside a record. A segment
// that may still grow is reopened to learn its new size, and the fetch returns what it has; a
// finished one gives way to its successor.
Consumer::Step Consumer::endOfFile(queue::Context& ctx, FetchResult& /*out*/, int& retry) {
  if (!fileLoadCompleted) {
    if (lang::DebugMode()) LOG_DEBUGF("file was load completed: %v, reload", fileName);
    (void)ResetOffset(segment, readPos);
    return Step::kReturn;
  }
  if (lang::DebugMode()) LOG_DEBUG(lang::Sprintf("try to relocate to next file: %v,%v", segment, readPos));
  SmartFileName next = SmartGetFileName(*mCfg, queue, segment + 1);
  // Without a successor there is nowhere to go: the position is kept and the next fetch tries
  // again.
  if (!FileThere(next)) return Step::kReturn;
  auto failed = [&](const lang::error& rerr) {
    if (SegmentMissing(rerr)) return Step::kReturn;
    throw lang::Panic(rerr);
  };
  const int64_t fileSize = getFileSize();
  if (fileSize == lastFileSize || readPos >= fileSize) {
    if (lang::DebugMode()) LOG_DEBUG("EOF, continue read:", next.FileName);
    Notify(queue, ReadComplete, segment);
    // Marks the end of the finished segment; the first record read from the next one moves the
    // offset on.
    ctx.UpdateNextOffset(segment, readPos);
    if (lang::error rerr = ResetOffset(segment + 1, 0)) return failed(rerr);
    retry = 0;
    return Step::kLoop;
  }
  // Even a segment taken as finished may have grown since the last look, so its remaining bytes
  // are read before it is left.
  lastFileSize = fileSize;
  if (lang::DebugMode()) LOG_DEBUG(lang::Sprintf("current file have changes, reload:%v,%v", segment, readPos));
  ctx.UpdateNextOffset(segment, readPos);
  if (lang::error rerr = ResetOffset(segment, readPos)) return failed(rerr);
  sleepEOFDelay();
  retry++;
  return Step::kLoop;
}

// Passes on failures only; the value saveOffset gives on success is dropped.
lang::error Consumer::CommitOffset(const queue::Offset& offset) {
  auto committed = saveOffset(qCfg, cCfg, offset);
  if (!committed) return committed.error();
  return nullptr;
}

// The reading entry is removed first, so that happens even when no file is open or closing fails.
// A file that was already closed is not treated as a fault, though that error is still returned;
// other errors panic.
lang::error Consumer::Close() {
  diskQueue->DeleteSegmentConsumerInReading(ID);
  if (!readFile.IsOpen()) return nullptr;
  lang::error err = readFile.Close();
  if (err && !lang::Is(err, internal::ErrClosed())) {
    LOG_ERROR(err);
    throw lang::Panic(err);
  }
  // The reader refers to readFile, so it is detached once that is closed, and a later fetch sees
  // that it has no reader.
  reader.Reset(nullptr);
  readerReady_ = false;
  return err;
}

}  // namespace framework::modules::queue::disk_queue
