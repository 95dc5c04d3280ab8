// File: instance_lock.h
// The instance lock: the file ".lock" in the data directory, holding the
// owning process's decimal id, that keeps a second process from running on
// the same data. Also the process-existence tests it relies on.
//
//   if (lang::error err = util::CheckInstanceLock(data_dir)) ...;  // at start
//   util::ClearInstanceLock();                                     // at shutdown
//
// CheckInstanceLock and ClearInstanceLock run once each, on the starting and
// the shutting-down thread; PidExists and CheckProcessExists on any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "framework/core/lang/error.h"

namespace framework::core::util {

// Takes the instance lock of `dataDir`. When another live process holds it
// (or the lock file holds something that is not a process id), logs
// "lock file:<path> exists, seems instance [<content>] is already running,
// please remove it or set `allow_multi_instance` to `true`", flushes the logs
// and ends the process with exit code 1. A lock file that is empty,
// unreadable or names a process that is gone is removed and replaced by this
// process's own. A lock naming this process or its parent is left as it is
// (and is not removed at shutdown). The lock file is created exclusively;
// failing to create or write it is returned as the error. Concurrent starts
// on one directory are serialised through an advisory lock on the directory.
lang::error CheckInstanceLock(std::string_view dataDir);

// Removes the lock file when this process placed it; a failure is printed on
// the standard output.
void ClearInstanceLock();

// Whether a process with that id exists: an error "invalid pid %v" for ids of
// 0 or less, the signal error for failures other than "no such process".
// A process owned by another user exists.
lang::Result<bool> PidExists(int64_t pid);

// Whether the system knows a process with that id (signal 0 succeeds or is
// refused for lack of permission).
bool CheckProcessExists(int64_t pid);

}  // namespace framework::core::util
