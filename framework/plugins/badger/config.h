// File: config.h
// Config: the `badger` section of the configuration, with the values that
// apply when the section is silent.
#pragma once

#include <cstdint>
#include <string>

#include "framework/core/lang/record.h"

namespace framework::plugins::badger {

struct Config {
  bool Enabled = true;
  // Stored keys are "bucket,key" (each bucket has its own store either way).
  bool SingleBucketMode = true;
  // Root of the stores; empty means "badger" in the data directory.
  std::string Path;
  // Everything in memory, nothing on disk.
  bool InMemory = false;
  bool SyncWrites = false;
  int64_t MemTableSize = 10 * 1024 * 1024;
  int64_t ValueLogFileSize = 1073741823;
  // Values of at least this many bytes go to blob files.
  int64_t ValueThreshold = 1048576;
  // Read for compatibility; RocksDB's blob files have no entry limit.
  uint32_t ValueLogMaxEntries = 1000000;
  int NumMemtables = 1;
  int NumLevelZeroTables = 1;
  int NumLevelZeroTablesStall = 2;
  bool ValueLogGCEnabled = true;
  double ValueLogGCDiscardRatio = 0.5;
  int ValueLogGCIntervalInSeconds = 120;
};
DESCRIBE_RECORD(Config, NO_BASES,
  (Enabled, R"(config:"enabled")"),
  (SingleBucketMode, R"(config:"single_bucket_mode")"),
  (Path, R"(config:"path")"),
  (InMemory, R"(config:"memory_mode")"),
  (SyncWrites, R"(config:"sync_writes")"),
  (MemTableSize, R"(config:"mem_table_size")"),
  (ValueLogFileSize, R"(config:"value_log_file_size")"),
  (ValueThreshold, R"(config:"value_threshold")"),
  (ValueLogMaxEntries, R"(config:"value_log_max_entries")"),
  (NumMemtables, R"(config:"num_mem_tables")"),
  (NumLevelZeroTables, R"(config:"num_level0_tables")"),
  (NumLevelZeroTablesStall, R"(config:"num_level0_tables_stall")"),
  (ValueLogGCEnabled, R"(config:"value_log_gc_enabled")"),
  (ValueLogGCDiscardRatio, R"(config:"value_log_gc_discard_ratio")"),
  (ValueLogGCIntervalInSeconds, R"(config:"value_log_gc_interval_in_seconds")"));

}  // namespace framework::plugins::badger
