// File: rotate_writer.h
// RotateWriter appends to one log file and, when a write would make the file
// larger than its size limit, moves the file aside under a time-stamped
// backup name and starts a new one. A maintenance thread of each writer
// removes backups beyond a count or an age and gzips the others.
//
//   auto w = rotate::GetFileHandler("/var/log/ruvo/app.log", /*compress=*/true,
//                                   /*maxAge=*/0, /*maxBackups=*/10, /*maxSize=*/100);
//   w->Write("one line\n");
//
// Backups of app.log are named app-2025-03-04T05-06-07.089.log (UTC unless
// LocalTime), app-2025-03-04T05-06-07.089.log.gz once compressed. Files of
// the directory that do not have that shape are never touched. Backup
// names and the age limit read the process clock (lang::Now).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "framework/core/lang/channel.h"
#include "framework/core/lang/duration.h"
#include "framework/core/lang/error.h"
#include "framework/core/lang/io_result.h"

namespace framework::core::rotate {

// Bytes written and the error of the write (Go's (n int, err error)).
using WriteResult = lang::IOResult;

// One writer serves any number of threads: every write, rotation and close
// holds the writer's mutex, so elements are never interleaved and a rotation
// never splits an element. Set the six settings before the first write and
// leave them alone afterwards. A writer must stay put (no copy, no move).
class RotateWriter {
 public:
  // Path of the log file; when empty, "<executable base name>-rotated.log"
  // in the system's temporary directory.
  std::string Filename;
  // Size limit in MiB; 0 means 100.
  int64_t MaxFileSize = 0;
  // Days to keep backups; 0 or less: no age limit.
  int64_t MaxFileAge = 0;
  // Number of backups to keep; 0 or less: no count limit.
  int64_t MaxRotationCount = 0;
  // Time stamps of backup names in local time instead of UTC.
  bool LocalTime = false;
  // Compress backups with gzip.
  bool Compress = false;

  RotateWriter() = default;
  RotateWriter(const RotateWriter&) = delete;
  RotateWriter& operator=(const RotateWriter&) = delete;
  // Closes the file and joins the maintenance thread.
  ~RotateWriter();

  // WriteBytesArray with one element.
  WriteResult Write(std::string_view p);
  // Writes the elements in order, each whole in one file: the elements
  // that go to one file are written together (one writev(2) where the kernel
  // takes them whole). An element longer than the size limit fails with
  // "write length %d exceeds maximum file size %d" and 0 bytes; a failure to
  // open or rotate returns its error with 0 bytes. Otherwise the result is
  // the sum of the bytes written and the error of the last file write.
  WriteResult WriteBytesArray(std::span<const std::string_view> elements);
  // Closes the current file and ends the maintenance thread. The writer
  // stays usable: the next write appends to the same file again.
  lang::error Close();
  // Moves the current file aside now and starts a new one.
  lang::error Rotate();

  // Waits until no maintenance run is queued or running (tests).
  void WaitForMaintenance();

  // The path written to (Filename or the default).
  std::string FilePath() const;
  // The size limit in bytes.
  int64_t MaxBytes() const;
  // Bytes in the current file (0 when none is open).
  int64_t CurrentSize();

 private:
  lang::error OpenExistingOrNew(int64_t write_len);
  lang::error OpenNew();
  lang::error RotateLocked();
  void CloseFileLocked(lang::error* err);
  void RequestMaintenance();
  void MaintenanceLoop(std::shared_ptr<lang::Channel<char>> ch);
  lang::error MaintenanceRun();
  std::string BackupName(lang::Time t) const;

  int64_t size_ = 0;
  int fd_ = -1;
  std::mutex mu_;  // held by every write, rotation and close
  std::shared_ptr<lang::Channel<char>> millCh_;  // maintenance requests, capacity 1
  bool startMill_ = false;
  std::jthread mill_;
  // Keeps maintenance runs one at a time, also across a Close and a reopen
  // whose new thread may start before the old one has finished.
  std::mutex run_mu_;
  std::mutex idle_mu_;
  std::condition_variable idle_cv_;
  int pending_ = 0;  // requests queued or running, under idle_mu_
};

// Returns the writer registered for `path`; the first call for a path makes
// and registers one with these settings (later calls ignore theirs). Any
// thread may call it. Writers live until the process ends.
std::shared_ptr<RotateWriter> GetFileHandler(const std::string& path, bool compress, int64_t maxAge,
                                             int64_t maxBackups, int64_t maxSize);

// Closes every registered writer (each logs "closing rotate writer: <path>"
// at trace level; a failure is logged at error level). Meant to run among
// the shutdown callbacks; writes after it reopen the files.
void Close();

}  // namespace framework::core::rotate
