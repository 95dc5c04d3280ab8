// The segment-event handlers of DiskQueue and the upload of completed
// segments to the object store.
#include <mutex>

#include "framework/core/kv/kv.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/s3/s3.h"
#include "framework/core/util/bytes.h"
#include "framework/core/util/files.h"
#include "framework/modules/queue/disk_queue/capacity.h"
#include "framework/modules/queue/disk_queue/module.h"
#include "framework/modules/queue/disk_queue/paths.h"

namespace framework::modules::queue::disk_queue {

namespace kv = framework::core::kv;
namespace s3 = framework::core::s3;
namespace util = framework::core::util;

namespace {

// One mutex for the whole process, shared by all queues. uploadToS3 holds it from before reading
// the last-upload mark until after writing it, so two handlers cannot start from the same mark.
std::mutex& UploadLock() {
  static std::mutex mu;
  return mu;
}

std::string EventText(const Event& e) { return lang::Sprintf("{%v %v %v}", e.Queue, e.Type, e.FileNum); }

}  // namespace

// Compression comes first because uploadToS3 looks for the .zstd file when segment compression is
// enabled. A panic in one step skips the later ones, so deletion is not reached when saving the
// upload mark fails.
void DiskQueue::onWriteComplete(const Event& e) {
  lang::RunGuarded(
      [&] {
        compressFiles(e.Queue, e.FileNum);
        uploadToS3(e.Queue, e.FileNum);
        (void)checkCapacity(*cfg);
        deleteUnusedFiles(e.Queue, e.FileNum);
      },
      [&](const lang::Panic& p) {
        LOG_ERRORF("error on handling write complete event [%v][%v]", p.Text(), EventText(e));
      });
}

void DiskQueue::onReadComplete(const Event& e) {
  lang::RunGuarded(
      [&] {
        if (cfg->PrepareFilesToRead) (void)prepareFilesToRead(e.Queue, e.FileNum);
        deleteUnusedFiles(e.Queue, e.FileNum);
      },
      [&](const lang::Panic& p) {
        LOG_ERRORF("error on handling read complete event [%v][%v]", p.Text(), EventText(e));
      });
}

// Catches up from the stored mark instead of sending one segment: with mark -1 (nothing uploaded)
// and segment 2 it tries 0, 1 and 2; with mark 2 and segment 2 it returns early.
void DiskQueue::uploadToS3(const std::string& queue_id, int64_t segment) {
  LOG_TRACEF("try uploaded id:%v,%v", queue_id, segment);
  std::lock_guard lock(UploadLock());
  if (!cfg->UploadToS3) return;
  // The mark stays where it is, so once the queue has a consumer a later event also tries the
  // segments skipped here.
  if (cfg->SkipZeroConsumers && GetEarlierOffsetByQueueID(queue_id).Consumers == 0) return;
  const int64_t last = GetLastS3UploadFileNum(queue_id);
  LOG_TRACEF("queue:%v, last upload:%v, fileNum:%v", queue_id, last, segment);
  if (last >= segment) return;
  LOG_TRACEF("%v last uploaded id:%v", queue_id, last);
  if (cfg->S3.Server.empty() || cfg->S3.Bucket.empty()) {
    LOG_ERRORF("invalid s3 config:%+v", cfg->S3);
    return;
  }
  for (int64_t k = last + 1; k <= segment; ++k) {
    LOG_TRACEF("%v upload id:%v", queue_id, k);
    std::string file = GetFileName(queue_id, k);
    if (cfg->Compress.Segment.Enabled) {
      // The suffix is added before getS3FileLocation, so the object key is built from the
      // compressed file's name.
      file += ".zstd";
      if (!util::FileExists(file)) {
        LOG_DEBUG("compressed file should exists, maybe is not yet ready, " + file);
        continue;
      }
    }
    const std::string key = getS3FileLocation(file);
    bool ok = false;
    lang::error failure;
    if (cfg->S3.Async) {
      failure = s3::AsyncUpload(file, cfg->S3.Server, cfg->S3.Location, cfg->S3.Bucket, key);
      ok = !failure;
    } else {
      auto r = s3::SyncUpload(file, cfg->S3.Server, cfg->S3.Location, cfg->S3.Bucket, key);
      if (!r) {
        failure = r.error();
      } else {
        // SyncUpload can also report false without an error; the failure log then ends with an
        // empty reason.
        ok = *r;
      }
    }
    if (failure) LOG_ERROR(failure);
    if (ok) {
      // Saved after each segment, so an interrupted run resumes behind the last one recorded.
      if (lang::error err = kv::AddValue(kLastUploadBucket, queue_id, util::Int64ToBytes(static_cast<uint64_t>(k)))) {
        throw lang::Panic(err);
      }
      LOG_DEBUGF("queue [%v][%v] uploaded to s3", queue_id, k);
    } else {
      LOG_DEBUGF("failed to upload queue [%v][%v] to s3, %v", queue_id, k, failure ? failure.Error() : "");
    }
  }
}

}  // namespace framework::modules::queue::disk_queue
