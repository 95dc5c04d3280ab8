// File: metadata.h
// The metadata file "meta.dat" of a queue: the depth on the first line, the
// read position (segment,position) on the second and the write position on
// the third, each line ended by a line feed ("3\n2,40\n4,17\n"). It is
// replaced whole: written to "meta.dat.<random>.tmp", flushed to the
// device, then renamed over the old one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/core/lang/error.h"

namespace framework::modules::queue::disk_queue::internal {

namespace lang = framework::core::lang;

struct Metadata {
  int64_t depth = 0;
  int64_t readSegmentFileNum = 0;
  int64_t readPos = 0;
  int64_t writeSegmentNum = 0;
  int64_t writePos = 0;
};

// "%d\n%d,%d\n%d,%d\n".
std::string FormatMetadata(const Metadata& m);
// Reads the five numbers in order. On a failure the positions read before
// it keep their new values; depth is set only when all five were read.
lang::error ParseMetadata(std::string_view text, Metadata& m);

// Writes `m` to `path` through a temporary file beside it (mode 0600).
lang::error WriteMetadataFile(const std::string& path, const Metadata& m);
// Reads and parses the file (the open error as it comes: a missing file
// answers lang::Is(err, util::ErrNotExist())).
lang::error ReadMetadataFile(const std::string& path, Metadata& m);

}  // namespace framework::modules::queue::disk_queue::internal
