// File: config.h
// DiskQueueConfig: the `disk_queue` section, with the values that apply when
// the section is silent. One record is shared (by pointer) by the module,
// every on-disk queue and every consumer; it is filled before the queues
// open and only read afterwards, except check_capacity_retry_delay_in_ms,
// which the capacity check replaces once when it is below 1 (capacity.h).
#pragma once

#include <cstdint>
#include <memory>

#include "framework/core/config/system_config.h"
#include "framework/core/lang/record.h"

namespace framework::modules::queue::disk_queue {

namespace config = framework::core::config;
namespace lang = framework::core::lang;

struct CompressConfig {
  bool Enabled = false;
  int Level = 3;
};
DECLARE_RECORD(CompressConfig);

struct RetentionConfig {
  int64_t MaxNumOfLocalFiles = 5;
};
DECLARE_RECORD(RetentionConfig);

struct DiskCompress {
  bool DeleteAfterCompress = false;
  // Payloads stored as zstd frames.
  CompressConfig Message;
  // Finished segments kept as ".zstd" archives (level accepted, not used).
  CompressConfig Segment{.Enabled = true, .Level = 11};
  int64_t IdleThreshold = 3;
  int64_t NumOfFilesDecompressAhead = 3;
};
DECLARE_RECORD(DiskCompress);

struct DiskQueueConfig {
  bool Enabled = true;
  // The disk backend is the queue facade's default handler.
  bool Default = true;
  // Smallest and largest stored record length, both inclusive.
  int32_t MinMsgSize = 1;
  int32_t MaxMsgSize = 104857600;
  // A segment is left once its write position reaches this.
  int64_t MaxBytesPerFile = 104857600;
  // Flush segment and metadata after this many records, and every
  // SyncTimeoutInMS when something happened since the last flush.
  int64_t SyncEveryRecords = 1000;
  int SyncTimeoutInMS = 1000;
  int NotifyChanBuffer = 100;
  int ReadChanBuffer = 0;
  int WriteChanBuffer = 0;
  int CheckDiskCapacityRetryDelayInMs = 0;
  // How long Put waits for the I/O thread to take a payload.
  int64_t WriteTimeoutInMS = 1000;
  // Accepted; consumers use the consumer setting of the same name.
  int64_t EOFRetryDelayInMs = 500;
  uint64_t MaxUsedBytes = 0;
  uint64_t WarningFreeBytes = 10737418240ULL;
  uint64_t ReservedFreeBytes = 5368709120ULL;
  bool AutoSkipCorruptFile = true;
  bool UploadToS3 = false;
  bool AlwaysDownload = false;
  bool PrepareFilesToRead = true;
  bool CompressAndCleanupDuringInit = false;
  bool SkipZeroConsumers = false;
  DiskCompress Compress;
  RetentionConfig Retention;
  config::S3BucketConfig S3;
};
DECLARE_RECORD(DiskQueueConfig);

using DiskQueueConfigPtr = std::shared_ptr<DiskQueueConfig>;

}  // namespace framework::modules::queue::disk_queue
