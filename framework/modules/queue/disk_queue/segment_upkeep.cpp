// Archiving, deleting and restoring ahead the segments of a disk queue.
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/util/files.h"
#include "framework/core/util/zstd/zstd.h"
#include "framework/modules/queue/disk_queue/module.h"
#include "framework/modules/queue/disk_queue/paths.h"

namespace framework::modules::queue::disk_queue {

namespace util = framework::core::util;
namespace zstd = framework::core::util::zstd;

namespace {

// Used when the configured threshold is below 1.
constexpr int64_t kDefaultIdleThreshold = 5;
// Must match the suffix SmartGetFileName looks for, or archived segments would not be found again.
constexpr std::string_view kArchiveSuffix = ".zstd";

}  // namespace

// Writes the default back into the shared settings under settingsMu_, so later callers of
// idleThreshold see it too. idleThreshold itself returns the value as configured, which may be
// below 1 until this has run.
int64_t DiskQueue::defaultedIdleThreshold() {
  std::lock_guard lock(settingsMu_);
  if (cfg->Compress.IdleThreshold < 1) cfg->Compress.IdleThreshold = kDefaultIdleThreshold;
  return cfg->Compress.IdleThreshold;
}

int64_t DiskQueue::idleThreshold() const {
  std::lock_guard lock(settingsMu_);
  return cfg->Compress.IdleThreshold;
}

void DiskQueue::compressFiles(const std::string& queue_id, int64_t segment) {
  if (!cfg->Compress.Segment.Enabled) {
    LOG_TRACEF("segment compress for queue %v was not enabled, skip", queue_id);
    return;
  }
  const int64_t idle = defaultedIdleThreshold();
  const ConsumerSegment earliest = GetEarlierOffsetByQueueID(queue_id);
  const int64_t last = GetLastCompressFileNum(queue_id);
  // Segments closer than the threshold to the triggering one are left alone: segment 9 with
  // threshold 3 archives up to 6.
  const int64_t end = segment - idle;
  if (lang::DebugMode()) {
    LOG_DEBUGF("fileNum:%v, files start to compress:%v, last compress:%v, consumers:%v, last consumed file:%v",
               segment, end, last, earliest.Consumers, earliest.Segment);
  }
  // Nothing is archived until end reaches 1: segment 3 with threshold 3 gives 0 and stops here,
  // and segment 0 is picked up by a later call. A mark at or past end means there is nothing new.
  if (end < 1 || (cfg->SkipZeroConsumers && earliest.Consumers == 0) || last >= end) {
    LOG_DEBUGF("skip compress %v", queue_id);
    return;
  }
  LOG_DEBUG(queue_id, " start to compress:", last, "->", end, ",consumers:", earliest.Consumers,
            ",segment:", earliest.Segment);

  // With no mark recorded last is -1, so the walk begins at segment 0.
  for (int64_t s = last + 1; s <= end; ++s) {
    const std::string file = GetFileName(queue_id, s);
    // A segment is finished only once the writer has started the next one.
    if (!util::FileExists(file) || !util::FileExists(GetFileName(queue_id, s + 1))) {
      LOG_TRACEF("file %v not found or next file is not ready, skip compress %v", file, s);
      // Stops instead of skipping: the mark does not move, so a later call comes back to this
      // segment.
      break;
    }
    LOG_DEBUG("start compress queue file:", file);
    const std::string archive = file + std::string(kArchiveSuffix);
    // The archive can be there already when an earlier call wrote it but failed to store the mark;
    // it is kept and only the mark moves on.
    if (util::FileExists(archive)) {
      LOG_DEBUGF("queue [%v][%v] already compressed, skip", queue_id, s);
    } else if (lang::error err = zstd::CompressFile(file, archive)) {
      LOG_ERROR(err);
      // The segment is passed over and keeps its file. Once a later one succeeds, the mark lies
      // beyond it and compressFiles does not return to it.
      continue;
    } else {
      LOG_DEBUGF("queue [%v][%v] compressed", queue_id, s);
    }
    // Stored before the original may be deleted; a failure is raised, so the file is still there.
    if (lang::error err = SetLastCompressFileNum(queue_id, s)) throw lang::Panic(err);

    if (cfg->Compress.DeleteAfterCompress) {
      // Read again for each segment, because consumers may commit while archiving runs.
      const int64_t first = GetEarlierOffsetByQueueID(queue_id).Segment;
      const int64_t latest = GetLatestOffsetByQueueID(queue_id).Segment;
      LOG_TRACEF("try to delete original file: %v, file:%v,earliest:%v,latest:%v", s, file, first, latest);
      // The original goes when it lies more than the threshold before the earliest consumer or
      // after the latest one. With threshold 3 and the earliest at 9, segment 5 goes (9 - 5 = 4)
      // and 6 stays (9 - 6 = 3).
      if (first - s > idle || s - latest > idle) {
        LOG_DEBUGF("start to delete original file: %v, file:%v,earliest:%v,latest:%v", s, file, first, latest);
        if (lang::error err = util::FileDelete(file)) {
          LOG_ERROR(err);
          break;
        }
      }
    }
  }
}

// Works out the highest segment that may go, then deletes from there down to 0. The limit starts
// at segment - keep and is lowered for the upload mark and for the earliest consumer. For segment
// 20 and keep 5 it starts at 15; with the earliest consumer in 12 it becomes 12 - 5 = 7.
void DiskQueue::deleteUnusedFiles(const std::string& queue_id, int64_t segment) {
  const ConsumerSegment earliest = GetEarlierOffsetByQueueID(queue_id);
  const int consumers = earliest.Consumers;
  const int64_t keep = cfg->Retention.MaxNumOfLocalFiles;
  int64_t upto = segment - keep;
  if (upto <= 0 || consumers <= 0 || earliest.Segment < 0) {
    LOG_DEBUGF("queue: %v, no consumers or consumer/s3 already ahead of this file, %v, %v, %v", queue_id, upto,
               consumers, earliest.Segment);
    return;
  }

  if (cfg->UploadToS3) {
    const int64_t idle = idleThreshold();
    const int64_t uploaded = GetLastS3UploadFileNum(queue_id);
    LOG_TRACE("disk, delete ", queue_id, ",", segment, ",", consumers, ",", earliest.Segment, ",", upto, ",",
              uploaded, upto < uploaded);
    // Uploads are on but none is recorded, so the local files may be the sole copies.
    if (uploaded < 0) return;
    if (lang::DebugMode()) {
      LOG_DEBUGF("disk, files start to delete:%v, consumer_on:%v, last_saved:%v", upto, earliest.Segment, uploaded);
    }
    // Keeps deletion below what was uploaded: limit 15 with mark 6 and threshold 3 becomes 3.
    if (upto >= uploaded) upto = uploaded - idle;
    const int64_t latest = GetLatestOffsetByQueueID(queue_id).Segment;
    // latest feeds this trace line only and does not change what is deleted.
    if (uploaded - latest > idle) LOG_TRACEF("disk, files start to saved:%v, latest:%v", uploaded, latest);
  }
  if (earliest.Segment > 0 && earliest.Segment < upto) upto = earliest.Segment - keep;
  // The limit must end up below the earliest consumer's segment; a consumer in 4 with keep 5 gives
  // -1, and nothing is deleted.
  if (upto <= 0 || upto >= earliest.Segment) {
    LOG_DEBUGF("skip delete, queue:%v, consumers:%v, fileID:%v, file start to delete:%v , segment num:%v", queue_id,
               consumers, segment, upto, earliest.Segment);
    return;
  }

  LOG_TRACE(queue_id, " start to delete:", upto, ",consumers:", consumers, ",consumer_on:", earliest.Segment);
  // Walks down to 0 and passes over numbers that have no files. A failed delete ends the call, and
  // a later call that gets this far covers the older segments again.
  for (int64_t s = upto; s >= 0; --s) {
    const std::string file = GetFileName(queue_id, s);
    const std::string archive = file + std::string(kArchiveSuffix);
    LOG_TRACE(queue_id, " start to delete:", file);
    bool found = false;
    for (const auto& [path, text] : {std::pair{&file, "delete queue file:"},
                                     std::pair{&archive, "delete compressed queue file:"}}) {
      if (!util::FileExists(*path)) continue;
      found = true;
      LOG_TRACE(text, *path);
      if (lang::error err = util::FileDelete(*path)) {
        LOG_ERROR(err);
        return;
      }
    }
    if (!found) LOG_TRACE("continue further delete, missing queue file:", file);
  }
}

// Returns -1 with segment compression off, `segment` itself when a following file was not there (a
// restore may just have been tried), and otherwise the last segment checked. With nothing to look
// ahead at it returns 0.
int64_t DiskQueue::prepareFilesToRead(const std::string& queue_id, int64_t segment) {
  if (!cfg->Compress.Segment.Enabled) {
    LOG_TRACEF("segment compress for queue %v was not enabled, skip", queue_id);
    return -1;
  }
  int64_t last = 0;
  for (int64_t i = 1; i <= cfg->Compress.NumOfFilesDecompressAhead; ++i) {
    // At most one restore per call, so a consumer's event costs one
    // decompression.
    if (!SmartGetFileName(*cfg, queue_id, segment + i).Exists) return segment;
    last = segment + i;
  }
  return last;
}

}  // namespace framework::modules::queue::disk_queue
