// File: sequence.h
// Named auto-increment counters that survive restarts through the file
// ".sequences" in the node's data directory.
//
//   util::RestorePersistID(data_dir);                 // during set-up
//   uint32_t n = util::GetIncrementID("consumer");    // 1, 2, ...
//   util::SnapshotPersistID();                        // at shutdown
//
// Counters are created on first use and live until the process ends. Every
// function here may run on any thread, except RestorePersistID, which runs
// early in set-up before other threads use counters.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace framework::core::util {

// One named counter. The 32-bit and 64-bit sequences are independent; a name
// used through both kinds of operation shares one record.
struct AtomicID {
  std::mutex l;
  uint32_t Sequence = 0;
  uint32_t MaxSequence = 0;  // 0: the limit 2147483647
  uint64_t Sequence64 = 0;
  uint64_t MaxSequence64 = 0;  // 0: the limit 9223372036854775807

  // The next value: 1, 2, ..., the limit, then 0, then 1 again.
  uint32_t Increment();
  uint64_t Increment64();
};

// The registry's counter of that name; a missing one is created with
// Sequence = start and MaxSequence = max (for an existing one the other
// arguments are ignored). The pointer stays valid even when a restore later
// replaces the registry's counter of that name.
std::shared_ptr<AtomicID> GetAutoIncrement32ID(std::string_view name, uint32_t start, uint32_t max);
std::shared_ptr<AtomicID> GetAutoIncrement64ID(std::string_view name, uint64_t start, uint64_t max);

// Increment / Increment64 of the named counter (created with start 0, max 0).
uint32_t GetIncrementID(std::string_view name);
uint64_t GetIncrementID64(std::string_view name);

// Remembers "<dataDir>/.sequences" and loads it when it exists: each counter
// in the file replaces the registry's counter of that name; others stay.
// A file that cannot be read or decoded throws lang::Panic with the error.
void RestorePersistID(std::string_view dataDir);

// Writes every counter to the remembered file (owner read/write only),
// replacing it whole; does nothing before RestorePersistID. A failure is
// logged with the path and throws lang::Panic with the error.
void SnapshotPersistID();

}  // namespace framework::core::util
