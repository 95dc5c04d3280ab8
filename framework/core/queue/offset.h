// File: offset.h
// A position in a queue (segment, position, version) with its two text
// forms: String ("3,100", segment and position) and EncodeToString
// ("3,100,2", the form backends store committed offsets in). Formatting an
// Offset value with %v prints its fields ("{3 100 2}"); formatting a pointer
// to one prints its String form, as the read context and messages do.
//
//   queue::Offset o = queue::DecodeFromString("3,100,2");
//   if (o.LatestThan(committed)) ...
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/core/lang/format.h"
#include "framework/core/lang/record.h"

namespace framework::core::queue {

namespace lang = framework::core::lang;

struct Offset {
  int64_t Segment = 0;
  int64_t Position = 0;
  int64_t Version = 0;

  // Same segment and either the same position or both positions <= 0. The
  // version is not compared.
  bool Equals(const Offset& other) const;
  // Higher version first; with equal versions a higher segment, then a
  // higher position.
  bool LatestThan(const Offset& other) const;
  // "segment,position".
  std::string String() const;
  // "segment,position,version".
  std::string EncodeToString() const;
};
DECLARE_RECORD(Offset);

Offset NewOffset(int64_t segment, int64_t position);
Offset NewOffsetWithVersion(int64_t segment, int64_t position, int64_t version);

struct SegmentPosition {
  int64_t Segment = 0;
  int64_t Position = 0;
};
// Parses "segment,position[,version]". Empty text throws lang::Panic with
// "offset can't be empty"; a part count other than 2 or 3 throws
// "invalid offset: <text>". A part that is not a decimal integer reads as 0,
// one out of range as the int64 limit on its side.
Offset ExtendConvertOffset(std::string_view text);
SegmentPosition ConvertOffset(std::string_view text);
Offset DecodeFromString(std::string_view text);

// %v of an Offset prints its fields; %v of a pointer prints String().
lang::Value ToFormatArg(const Offset& offset);
lang::Value ToFormatArg(const Offset* offset);
inline lang::Value ToFormatArg(Offset* offset) { return ToFormatArg(static_cast<const Offset*>(offset)); }

}  // namespace framework::core::queue
