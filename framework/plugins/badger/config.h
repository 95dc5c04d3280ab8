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
DECLARE_RECORD(Config);

}  // namespace framework::plugins::badger
