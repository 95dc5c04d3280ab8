// File: paths.h
// Where a disk queue keeps its files, and finding a segment file again when
// it is missing: restored from its ".zstd" archive, or downloaded from the
// object store (the S3 registry) when uploads are on.
//
//   <data dir>/queue/<queue id, lower case>/000000012.dat       segment 12
//   <data dir>/queue/<queue id, lower case>/000000012.dat.zstd  its archive
//   <data dir>/queue/<queue id, lower case>/meta.dat            positions
//
//   if (lang::error err = disk_queue::ValidateQueueID(id)) return err;
//   auto found = disk_queue::SmartGetFileName(*cfg, id, 12);
//   if (!found.Exists && util::FileExists(found.FileName)) ...   // just restored
//
// Queue identifiers become directory names, so every path builder expects
// one that passed ValidateQueueID. All functions may run on any thread.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "framework/core/lang/error.h"
#include "framework/modules/queue/common/data_dir.h"
#include "framework/modules/queue/disk_queue/config.h"

namespace framework::modules::queue::disk_queue {

// The data directory the queue paths start from (common/data_dir.h).
using common::GetDataDir;
using common::SetDataDir;

// "invalid queue id [%v]" for an identifier that cannot name a directory of
// its own below "queue": empty, "." or "..", or holding "/", "\" or NUL.
lang::error ValidateQueueID(const std::string& id);

// The data directory, "queue" and the identifier in lower case.
std::string GetDataPath(const std::string& queue);
// The queue's directory and the segment number as "%09d.dat".
std::string GetFileName(const std::string& queue, int64_t segment);

struct SmartFileName {
  std::string FileName;
  // The segment file existed before the call (a file restored by the call
  // counts as missing: callers look again).
  bool Exists = false;
  // The file of the following segment exists.
  bool NextExists = false;
};
// Finds the segment file, restoring a missing one from its archive (when
// compress.segment.enabled) and, with upload_to_s3 or always_download, from
// the object store. Raises (throws lang::Panic) a restore failure whose text
// contains "exists" and is not "unexpected EOF", a download failure (unless
// its text contains "exist" with always_download on: then the segment is
// reported missing), "s3 server [%v] was not found" when no object-store
// handler serves s3.server, and key-value read failures.
SmartFileName SmartGetFileName(const DiskQueueConfig& cfg, const std::string& queue, int64_t segment);

// The last segment uploaded to the object store: the 8-byte big-endian value
// of bucket "last_success_file_for_queue" under the queue identifier, -1 when
// there is none. A key-value failure is raised.
int64_t GetLastS3UploadFileNum(const std::string& queue);
// The bucket of those marks; the uploader writes them.
inline constexpr std::string_view kLastUploadBucket = "last_success_file_for_queue";

// The last segment archived as ".zstd": the 8-byte big-endian value of
// bucket "last_compress_file_for_queue" under the queue identifier, -1 when
// there is none. A key-value failure is raised.
int64_t GetLastCompressFileNum(const std::string& queue);
// Records `segment` as the queue's last archived segment.
lang::error SetLastCompressFileNum(const std::string& queue, int64_t segment);

// The object key of a local file: the node identifier joined with the path
// after the data directory (the whole path when it lies elsewhere).
std::string getS3FileLocation(const std::string& path);

// Serialises restoring segments from their archives, over all queues.
std::shared_mutex& RestoreLock();

}  // namespace framework::modules::queue::disk_queue
