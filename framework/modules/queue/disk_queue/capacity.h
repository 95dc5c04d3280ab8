// File: capacity.h
// The capacity check of the data directory and the process-wide disk-full
// flag that turns writing off: while the flag is set, every Put runs the
// check again and refuses with "readonly"; a check that finds the disk fine
// again clears it.
//
//   if (lang::error err = disk_queue::checkCapacity(*cfg)) return err;   // module start
//
// Any thread may call these; the flag is atomic.
#pragma once

#include "framework/core/lang/error.h"
#include "framework/modules/queue/disk_queue/config.h"

namespace framework::modules::queue::disk_queue {

// Measures the data directory, when the process-wide limiter ("disk_queue",
// "check_capacity": check_capacity_retry_delay_in_ms checks a second, 10000
// when the setting is below 1, which is then written back) allows and one of
// max_used_bytes, reserved_free_bytes and warning_free_bytes is set:
//   total size >= max_used_bytes       flag set, "disk usage [%v] > threshold [%v]"
//   free bytes <= reserved_free_bytes  flag set, "disk free space [%v] < threshold [%v]"
//   free bytes <= warning_free_bytes   warning (once a second), flag cleared
//   otherwise                          flag cleared
// Outside debug mode a failure while measuring is logged as "error during
// checking disk capacity [%v]" and the flag is left as it was.
lang::error checkCapacity(DiskQueueConfig& cfg);

// The disk-full flag.
bool IsDiskFull();

namespace internal {
void SetDiskFullForTest(bool full);
}  // namespace internal

}  // namespace framework::modules::queue::disk_queue
