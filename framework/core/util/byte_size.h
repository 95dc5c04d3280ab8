// File: byte_size.h
// Byte quantities as short texts for logs, stats and the queue APIs.
//
//   util::ByteSize(1536);          // "1.5K"
//   util::FormatBytes(1536, 2);    // "1.5kb"
#pragma once

#include <cstdint>
#include <string>

namespace framework::core::util {

// "0" for 0; otherwise the number in the largest unit of B, K, M, G, T
// (powers of 1024, nothing beyond T) it reaches, computed in single
// precision and printed with one decimal, a trailing ".0" removed: 1536 ->
// "1.5K", 1024 -> "1K", 500 -> "500B", 1048575 -> "1024K".
std::string ByteSize(uint64_t bytes);

// "0b" for sizes of 0 or less; otherwise the size in the largest unit of
// b, kb, mb, gb, tb, pb (powers of 1024; pb for anything larger) it reaches,
// truncated to `precision` decimals and printed in the shortest plain form:
// 1536 with precision 2 -> "1.5kb", 1000 -> "1000b".
std::string FormatBytes(double size, int precision);

}  // namespace framework::core::util
