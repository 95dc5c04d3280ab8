// File: bytes.h
// Byte helpers: big-endian integer conversions, zero-copy views between text
// and bytes, replacement, prefix/suffix tests and the bounded search the bulk
// code uses on response bodies. Byte data travels as std::string_view /
// std::string (read-only) or std::span<uint8_t> (edited in place).
//
//   if (util::LimitedBytesSearch(body, "\"errors\":true", 64)) ...
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace framework::core::util {

// The bytes read as one big-endian number, low 32 bits kept (so of more than
// four bytes the last four count); 0 for empty input.
uint32_t BytesToUint32(std::string_view b);
// Writes `v` big-endian into the first four bytes (at least four needed).
void Uint32toBytes(std::span<uint8_t> b, uint32_t v);
// Eight new bytes, big-endian.
std::string Int64ToBytes(uint64_t v);
// 0 for empty input; otherwise the first eight bytes read big-endian
// (fewer than eight: those bytes read big-endian).
int64_t BytesToInt64(std::string_view b);

// Views sharing the argument's storage (no copy). The bytes must not change
// while a view is in use; an empty text gives an empty but present span.
std::string_view UnsafeBytesToString(std::span<const uint8_t> b);
std::span<const uint8_t> UnsafeStringToBytes(std::string_view s);

// New bytes: every non-overlapping occurrence of `old`, scanned from the
// left, replaced by `with` (Go's strings.Replace with n = -1).
std::string ReplaceByte(std::string_view data, std::string_view old, std::string_view with);

// False when data or prefix (suffix) is empty.
bool BytesHasPrefix(std::string_view data, std::string_view prefix);
bool BytesHasSuffix(std::string_view data, std::string_view suffix);

// A forward scan without backtracking over at most limit + 1 bytes: true
// when `term` is matched completely and the scan reaches the byte after the
// match within the data at a position not over `limit`. False for an empty term.
bool LimitedBytesSearch(std::string_view data, std::string_view term, int64_t limit);

// Replaces in place every byte equal to `old` by `with`.
void WalkBytesAndReplace(std::span<uint8_t> data, uint8_t old, uint8_t with);
void WalkBytesAndReplace(std::string& data, char old, char with);

}  // namespace framework::core::util
