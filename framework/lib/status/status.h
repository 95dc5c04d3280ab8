// File: status.h
// Disk space and directory sizes, and listing or deleting files below the
// node's data directory (the stats endpoints and the disk queue use these).
//
//   auto tree = status::ListDiskFs(data_dir, "queue");
//   if (!tree) return tree.error();
//   std::string json = *lang::json::Encode(*tree);
//
// The data directory is passed in by the caller (the process environment's
// GetDataDir). All functions may run on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/core/lang/error.h"
#include "framework/core/lang/record.h"

namespace framework::lib::status {

namespace lang = framework::core::lang;

struct DiskStatus {
  uint64_t All = 0;
  uint64_t Used = 0;
  uint64_t Free = 0;
  uint64_t Available = 0;
};
DECLARE_RECORD(DiskStatus);

// 1 for a directory, 0 for anything else.
using DiskFsType = int;
inline constexpr DiskFsType DiskFsTypeFile = 0;
inline constexpr DiskFsType DiskFsTypeDir = 1;

// One node of a directory tree; Children is null for a file.
struct DiskFs {
  std::string Name;
  DiskFsType Type = DiskFsTypeFile;
  uint64_t Size = 0;
  lang::Time CreateTime{};
  std::optional<std::vector<std::shared_ptr<DiskFs>>> Children;
};
DECLARE_RECORD(DiskFs);

// (total, used, free, available) bytes of the partition holding `path`;
// available equals free. A failure logs "status.DiskPartitionUsage, err: %v"
// and gives four zeros.
DiskStatus DiskPartitionUsage(const std::string& path);

// Total size of all non-directory entries below `path`. Entries that cannot
// be read are skipped; a failure on `path` itself is returned.
lang::Result<uint64_t> DirSize(const std::string& path);

// The tree of `relative` (blank: the whole data directory) below `data_dir`,
// as a list holding its root node. A path outside the data directory gives
// "invalid operator file: %s, outside of path: %v".
lang::Result<std::vector<std::shared_ptr<DiskFs>>> ListDiskFs(const std::string& data_dir, const std::string& relative);

// Deletes one queue segment file: `path` (relative to the data directory)
// must name a regular ".dat" file inside "<data_dir>/queue". Symbolic links
// are refused, as is anything that resolves outside that directory.
lang::error DeleteDataFile(const std::string& data_dir, const std::string& path);

}  // namespace framework::lib::status
