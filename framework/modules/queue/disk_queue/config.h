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
DESCRIBE_RECORD(CompressConfig, NO_BASES,
  (Enabled, R"(config:"enabled")"),
  (Level, R"(config:"level")"));

struct RetentionConfig {
  int64_t MaxNumOfLocalFiles = 5;
};
DESCRIBE_RECORD(RetentionConfig, NO_BASES,
  (MaxNumOfLocalFiles, R"(config:"max_num_of_local_files")"));

struct DiskCompress {
  bool DeleteAfterCompress = false;
  // Payloads stored as zstd frames.
  CompressConfig Message;
  // Finished segments kept as ".zstd" archives (level accepted, not used).
  CompressConfig Segment{.Enabled = true, .Level = 11};
  int64_t IdleThreshold = 3;
  int64_t NumOfFilesDecompressAhead = 3;
};
DESCRIBE_RECORD(DiskCompress, NO_BASES,
  (DeleteAfterCompress, R"(config:"delete_after_compress")"),
  (Message, R"(config:"message")"),
  (Segment, R"(config:"segment")"),
  (IdleThreshold, R"(config:"idle_threshold")"),
  (NumOfFilesDecompressAhead, R"(config:"num_of_files_decompress_ahead")"));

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
DESCRIBE_RECORD(DiskQueueConfig, NO_BASES,
  (Enabled, R"(config:"enabled")"),
  (Default, R"(config:"default")"),
  (MinMsgSize, R"(config:"min_msg_size")"),
  (MaxMsgSize, R"(config:"max_msg_size")"),
  (MaxBytesPerFile, R"(config:"max_bytes_per_file")"),
  (SyncEveryRecords, R"(config:"sync_every_records")"),
  (SyncTimeoutInMS, R"(config:"sync_timeout_in_ms")"),
  (NotifyChanBuffer, R"(config:"notify_chan_buffer_size")"),
  (ReadChanBuffer, R"(config:"read_chan_buffer_size")"),
  (WriteChanBuffer, R"(config:"write_chan_buffer_size")"),
  (CheckDiskCapacityRetryDelayInMs,
   R"(config:"check_capacity_retry_delay_in_ms" json:"check_capacity_retry_delay_in_ms,omitempty")"),
  (WriteTimeoutInMS, R"(config:"write_timeout_in_ms" json:"write_timeout_in_ms,omitempty")"),
  (EOFRetryDelayInMs, R"(config:"eof_retry_delay_in_ms" json:"eof_retry_delay_in_ms,omitempty")"),
  (MaxUsedBytes, R"(config:"max_used_bytes")"),
  (WarningFreeBytes, R"(config:"warning_free_bytes")"),
  (ReservedFreeBytes, R"(config:"reserved_free_bytes")"),
  (AutoSkipCorruptFile, R"(config:"auto_skip_corrupted_file")"),
  (UploadToS3, R"(config:"upload_to_s3")"),
  (AlwaysDownload, R"(config:"always_download")"),
  (PrepareFilesToRead, R"(config:"prepare_files_to_read")"),
  (CompressAndCleanupDuringInit, R"(config:"cleanup_files_on_init")"),
  (SkipZeroConsumers, R"(config:"skip_zero_consumers")"),
  (Compress, R"(config:"compress")"),
  (Retention, R"(config:"retention")"),
  (S3, R"(config:"s3")"));

using DiskQueueConfigPtr = std::shared_ptr<DiskQueueConfig>;

}  // namespace framework::modules::queue::disk_queue
