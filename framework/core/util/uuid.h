// File: uuid.h
// GetUUID: globally unique, sortable identifiers for records, tasks, pipeline
// contexts and queue messages, 20 characters of "0"-"9" and "a"-"v".
//
//   std::string id = util::GetUUID();  // e.g. "cq0g2ar6ohsag7l5dq10"
#pragma once

#include <cstdint>
#include <string>

namespace framework::core::util {

// A new identifier: 12 bytes written as 20 base-32 hexadecimal digits
// (lower case). The bytes are 4 of creation time in seconds, 3 of machine
// identity, 2 of process identifier and 3 of a counter that starts at a
// random value, all big-endian, so identifiers made in a later second on the
// same machine sort after earlier ones. Safe to call from any thread.
std::string GetUUID();

namespace internal {
// GetUUID with the creation time given (seconds since the Unix epoch); a
// negative time means now.
std::string NewUUIDAt(int64_t unix_seconds);
}  // namespace internal

}  // namespace framework::core::util
