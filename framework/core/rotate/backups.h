// File: backups.h
// The pieces of RotateWriter that do not need its lock: operating-system
// errors in Go's wording, backup names, listing the backups of a log file,
// deciding what a maintenance run removes and compresses, and gzip.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"

namespace framework::core::rotate::internal {

// Go's *PathError text: "<op> <path>: <message>" for an errno value, the
// message as Go writes it ("no such file or directory").
lang::error PathError(std::string_view op, std::string_view path, int errnum);
// Go's *LinkError text: "<op> <from> <to>: <message>".
lang::error LinkError(std::string_view op, std::string_view from, std::string_view to, int errnum);

// filepath.Dir / filepath.Base / filepath.Join of two parts.
std::string DirOf(std::string_view path);
std::string BaseOf(std::string_view path);
std::string JoinPath(std::string_view dir, std::string_view name);

// mkdir -p with `mode` for every directory made.
lang::error MkdirAll(const std::string& dir, unsigned mode);

// The time stamp layout of backup names.
inline constexpr std::string_view kBackupTimeFormat = "2006-01-02T15-04-05.000";

// The name parts of a log file: "app.log" gives prefix "app-" and ext ".log".
struct NameParts {
  std::string prefix;
  std::string ext;
};
NameParts SplitName(std::string_view filename);

// The backup file name (no directory) for a rotation at `t` shown at
// `utc_offset_seconds` (0 for UTC).
std::string BackupFileName(std::string_view filename, lang::Time t, int utc_offset_seconds);

// One backup of a log file.
struct fileInfo {
  lang::Time timestamp;
  std::string name;  // directory entry name
};

// The time stamp of `name` when it is a backup of a log file with these
// parts (plain or ".gz"); false otherwise.
bool ParseBackupTime(std::string_view name, const NameParts& parts, lang::Time* out);

// The backups of `filename` in its directory, newest time stamp first.
// Failure: "can't read log file directory: %s".
lang::error OldLogFiles(const std::string& filename, std::vector<fileInfo>* out);

// What one maintenance run does with the backups (newest first).
struct MaintenancePlan {
  std::vector<std::string> remove;    // names
  std::vector<std::string> compress;  // names
};
MaintenancePlan PlanMaintenance(const std::vector<fileInfo>& newest_first, int64_t max_count,
                                int64_t max_age_days, bool compress, lang::Time now);

// Gzips `src` into `dst` (default level) and removes `src`. On failure the
// target is removed and `src` stays; the error reads "failed to ... %v".
lang::error CompressLogFile(const std::string& src, const std::string& dst);

// Go's os.TempDir: $TMPDIR, else "/tmp".
std::string TempDir();
// Base name of the running executable.
std::string ExecutableBaseName();

}  // namespace framework::core::rotate::internal
