/*
 * Turns a queue identifier and a segment number into local paths and object keys, and brings a
 * segment file back when it is not on disk. SmartGetFileName looks for the local file first, then
 * for its archive, then in the object store, where the upload mark decides whether asking is
 * worthwhile. The upload and compress marks are numbers in the key-value store, both read through
 * ReadSegmentMark. Restores share one process-wide lock.
 */
#include "framework/modules/queue/disk_queue/paths.h"

#include <filesystem>
#include <mutex>

#include "framework/core/errors/errors.h"
#include "framework/core/global/global.h"
#include "framework/core/kv/kv.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"
#include "framework/core/lang/strings.h"
#include "framework/core/s3/s3.h"
#include "framework/core/util/bytes.h"
#include "framework/core/util/files.h"
#include "framework/core/util/strings.h"
#include "framework/core/util/zstd/zstd.h"

namespace framework::modules::queue::disk_queue {

namespace errors = framework::core::errors;
namespace global = framework::core::global;
namespace kv = framework::core::kv;
namespace s3 = framework::core::s3;
namespace util = framework::core::util;
namespace zstd = framework::core::util::zstd;

namespace {

constexpr std::string_view kLastCompressBucket = "last_compress_file_for_queue";

// A segment number kept as 8 big-endian bytes; -1 when there is none.
int64_t ReadSegmentMark(std::string_view bucket, const std::string& queue) {
  // A read failure is raised instead of answered with -1, because -1 means "nothing recorded yet"
  // and makes compressFiles start again at segment 0.
  auto stored = kv::GetValue(bucket, queue);
  if (!stored) throw lang::Panic(stored.error());
  if (!stored->has_value() || (*stored)->empty()) return -1;
  return util::BytesToInt64(**stored);
}

// Joined with "/" and cleaned as a slash-separated path.
std::string CleanJoin(std::initializer_list<std::string_view> parts) {
  std::string p = std::filesystem::path(util::JoinPath(parts)).lexically_normal().generic_string();
  // lexically_normal keeps a trailing slash ("a/b/" stays as it is), so it is cut here; the root
  // "/" is left alone.
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// Restores `file` from `archive`. A failure whose text contains "exists"
// (and is not "unexpected EOF") is raised; any other is passed over, and
// callers look for the file again.
void RestoreFromArchive(const std::string& archive, const std::string& file) {
  LOG_TRACEF("decompress file: %v", archive);
  lang::error err = zstd::DecompressFile(RestoreLock(), archive, file);
  if (err && err.Error() != "unexpected EOF" && util::ContainStr(err.Error(), "exists")) throw lang::Panic(err);
}

}  // namespace

lang::error ValidateQueueID(const std::string& id) {
  // The explicit length 3 keeps the NUL in the searched set; built from the bare literal, the view
  // would end before it.
  if (id.empty() || id == "." || id == ".." || id.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
    return errors::Errorf("invalid queue id [%v]", id);
  }
  return nullptr;
}

std::string GetDataPath(const std::string& queue) {
  // Identifiers that differ only in case share one directory: "Orders" and "orders" both give
  // "orders".
  return CleanJoin({GetDataDir(), "queue", framework::core::lang::ToLower(queue)});
}

std::string GetFileName(const std::string& queue, int64_t segment) {
  return CleanJoin({GetDataPath(queue), lang::Sprintf("%09d.dat", segment)});
}

std::shared_mutex& RestoreLock() {
  static std::shared_mutex lock;
  return lock;
}

SmartFileName SmartGetFileName(const DiskQueueConfig& cfg, const std::string& queue, int64_t segment) {
  SmartFileName r;
  r.FileName = GetFileName(queue, segment);
  // Looked up before any restore and only on the local disk; an archive of the next segment does
  // not count.
  r.NextExists = util::FileExists(GetFileName(queue, segment + 1));
  if (util::FileExists(r.FileName)) {
    r.Exists = true;
    return r;
  }
  const std::string archive = r.FileName + ".zstd";
  // Exists stays false even when this succeeds, which is how prepareFilesToRead notices that a
  // restore was attempted.
  if (cfg.Compress.Segment.Enabled && util::FileExists(archive)) RestoreFromArchive(archive, r.FileName);

  if (cfg.UploadToS3 || cfg.AlwaysDownload) {
    // Without AlwaysDownload, only segments up to the upload mark are requested: with mark 6,
    // segment 6 is fetched and 7 is not, and mark -1 rules out segment 0 too.
    if (cfg.AlwaysDownload || GetLastS3UploadFileNum(queue) >= segment) {
      // With compression on, the archive is what gets downloaded, so it has to be unpacked
      // afterwards.
      const std::string target = cfg.Compress.Segment.Enabled ? archive : r.FileName;
      auto downloaded =
          s3::SyncDownload(target, cfg.S3.Server, cfg.S3.Location, cfg.S3.Bucket, getS3FileLocation(target));
      if (!downloaded) {
        if (util::ContainStr(downloaded.error().Error(), "exist") && cfg.AlwaysDownload) return r;
        throw lang::Panic(downloaded.error());
      }
      if (cfg.Compress.Segment.Enabled) RestoreFromArchive(archive, r.FileName);
    }
  }
  return r;
}

int64_t GetLastS3UploadFileNum(const std::string& queue) { return ReadSegmentMark(kLastUploadBucket, queue); }

int64_t GetLastCompressFileNum(const std::string& queue) { return ReadSegmentMark(kLastCompressBucket, queue); }

lang::error SetLastCompressFileNum(const std::string& queue, int64_t segment) {
  // Must stay the same 8-byte form that ReadSegmentMark decodes.
  return kv::AddValue(kLastCompressBucket, queue, util::Int64ToBytes(static_cast<uint64_t>(segment)));
}

// With data directory "/data" and node identifier "n1", "/data/queue/q/000000012.dat" becomes
// "n1/queue/q/000000012.dat"; CleanJoin folds the double slash left by the cut prefix.
std::string getS3FileLocation(const std::string& path) {
  const std::string data = GetDataDir();
  std::string_view rest = path;
  if (!data.empty() && rest.starts_with(data)) rest.remove_prefix(data.size());
  return CleanJoin({global::Env()->GetSystemConfig()->NodeConfig.ID, rest});
}

}  // namespace framework::modules::queue::disk_queue
