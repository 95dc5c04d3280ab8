/*
 * Ties the fields of the disk queue's settings records to their keys in the configuration. A field
 * left out here has no key, so a new setting needs both its member in the struct and an entry in
 * this table.
 */
#include "framework/modules/queue/disk_queue/config.h"

namespace framework::modules::queue::disk_queue {

DESCRIBE_RECORD(CompressConfig, NO_BASES,
  (Enabled, R"(config:"enabled")"),
  (Level, R"(config:"level")"));

DESCRIBE_RECORD(RetentionConfig, NO_BASES,
  (MaxNumOfLocalFiles, R"(config:"max_num_of_local_files")"));

// Message and Segment are both CompressConfig records, so each has its own "enabled" and "level"
// under its key, for example compress.segment.level.
DESCRIBE_RECORD(DiskCompress, NO_BASES,
  (DeleteAfterCompress, R"(config:"delete_after_compress")"),
  (Message, R"(config:"message")"),
  (Segment, R"(config:"segment")"),
  (IdleThreshold, R"(config:"idle_threshold")"),
  (NumOfFilesDecompressAhead, R"(config:"num_of_files_decompress_ahead")"));

// Some keys differ from the field names and must be kept for existing configurations:
// CompressAndCleanupDuringInit is read from "cleanup_files_on_init", AutoSkipCorruptFile from
// "auto_skip_corrupted_file", and the channel buffers end in "_size".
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

}  // namespace framework::modules::queue::disk_queue
