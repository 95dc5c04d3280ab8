// File: safe_rotate.h
// Replacing a file by a freshly written one so that readers never see a
// half-written file, and flushing a directory entry to disk.
//
//   // write everything to path + ".new", then:
//   if (lang::error err = file::SafeFileRotate(path, path + ".new")) return err;
#pragma once

#include <string>

#include "framework/core/lang/error.h"

namespace framework::core::util::file {

namespace lang = framework::core::lang;

// Replaces the file at `path` with `tempfile`: a stale `path` + ".old" left by
// an earlier interrupted replacement is removed, the temporary file is synced
// to disk and renamed onto `path` in one step (the old content stays in place
// when the rename fails), then the directory is synced. Returns the first
// error of the sync of `tempfile`, the rename or the directory sync.
lang::error SafeFileRotate(const std::string& path, const std::string& tempfile);

// Flushes the directory that holds `path` to disk. A directory that cannot be
// opened is no error (nothing is done); sync and close failures are returned.
lang::error SyncParent(const std::string& path);

}  // namespace framework::core::util::file
