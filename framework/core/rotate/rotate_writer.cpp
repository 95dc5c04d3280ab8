/*
 * Appends elements to the current log file, moves it aside when the next element would not fit,
 * and lets a background thread tidy the backups. A write opens the file on demand and swaps it
 * through RotateLocked and OpenNew; both opening and rotating request maintenance. mu_ guards the
 * descriptor, the size and the worker's start state, and the private functions that change those
 * expect the caller to hold it. Locks nest as run_mu_, then mu_, then idle_mu_; another order
 * could deadlock.
 */
#include "framework/core/rotate/rotate_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "framework/core/lang/clock.h"
#include "framework/core/lang/fd_write.h"
#include "framework/core/lang/format.h"
#include "framework/core/rotate/backups.h"

namespace framework::core::rotate {

namespace {

constexpr int64_t kMegabyte = 1024 * 1024;
constexpr int64_t kDefaultMaxSize = 100;

}  // namespace

// The worker uses members that are destroyed before mill_, such as idle_cv_, so Close must join it
// before member destruction begins.
RotateWriter::~RotateWriter() { Close(); }

std::string RotateWriter::FilePath() const {
  if (!Filename.empty()) return Filename;
  return internal::JoinPath(internal::TempDir(), internal::ExecutableBaseName() + "-rotated.log");
}

int64_t RotateWriter::MaxBytes() const {
  return MaxFileSize == 0 ? kDefaultMaxSize * kMegabyte : MaxFileSize * kMegabyte;
}

int64_t RotateWriter::CurrentSize() {
  std::lock_guard lock(mu_);
  return fd_ >= 0 ? size_ : 0;
}

WriteResult RotateWriter::Write(std::string_view p) {
  return WriteBytesArray(std::span<const std::string_view>(&p, 1));
}

WriteResult RotateWriter::WriteBytesArray(std::span<const std::string_view> elements) {
  std::lock_guard lock(mu_);
  const int64_t max = MaxBytes();
  WriteResult result;
  // Elements that go to the current file are written together: [run, i).
  size_t run = 0;
  int64_t run_bytes = 0;
  // Writes the pending elements and adds them to size_. The early return also keeps an fd_ of -1
  // away from WriteAll when nothing is pending.
  auto write_run = [&](size_t end) {
    if (end == run) return;
    const lang::FdWrite w = lang::WriteAll(fd_, elements.subspan(run, end - run));
    size_ += w.n;
    result.n += static_cast<size_t>(w.n);
    result.err = w.errnum ? internal::PathError("write", FilePath(), w.errnum) : nullptr;
    run = end;
    run_bytes = 0;
  };
  for (size_t i = 0; i < elements.size(); ++i) {
    const int64_t len = static_cast<int64_t>(elements[i].size());
    if (len > max) {
      write_run(i);
      return {0, lang::Errorf("write length %d exceeds maximum file size %d", len, max)};
    }
    if (fd_ < 0) {
      if (lang::error err = OpenExistingOrNew(len)) return {0, err};
    }
    // run_bytes covers elements accepted but not yet written. With a limit of 1,048,576, size_
    // 1,000,000 and two elements of 30,000, the first gives 1,030,000 and waits; the second would
    // give 1,060,000, so the first is written, the file is rotated, and the second starts the new
    // one.
    if (size_ + run_bytes + len > max) {
      write_run(i);
      if (lang::error err = RotateLocked()) return {0, err};
    }
    run_bytes += len;
  }
  write_run(elements.size());
  return result;
}

lang::error RotateWriter::Rotate() {
  std::lock_guard lock(mu_);
  return RotateLocked();
}

lang::error RotateWriter::Close() {
  // Declared outside the block so that its destructor joins after mu_ is released. Joining under
  // mu_ could deadlock, since MaintenanceRun takes mu_ itself.
  std::jthread old_mill;
  lang::error err;
  {
    std::lock_guard lock(mu_);
    // The worker ends even when no file is open (an open that failed after
    // starting it), so shutdown leaves no thread behind.
    if (startMill_) {
      millCh_->Close();
      startMill_ = false;
      old_mill = std::move(mill_);
    }
    CloseFileLocked(&err);
  }
  // Joined outside the lock (on leaving): a running compression must not
  // hold up writes.
  return err;
}

void RotateWriter::CloseFileLocked(lang::error* err) {
  if (fd_ < 0) return;
  if (::close(fd_) != 0 && err) *err = internal::PathError("close", FilePath(), errno);
  fd_ = -1;
  size_ = 0;
}

lang::error RotateWriter::OpenExistingOrNew(int64_t write_len) {
  // Requested on open too, so backups left by an earlier process are handled without waiting for a
  // rotation.
  RequestMaintenance();
  const std::string path = FilePath();
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNew();
    return lang::Errorf("error getting log file info: %s", internal::PathError("stat", path, errno));
  }
  if (st.st_size + write_len >= MaxBytes()) return RotateLocked();
  const int fd = ::open(path.c_str(), O_APPEND | O_WRONLY | O_CLOEXEC);
  if (fd < 0) return OpenNew();
  fd_ = fd;
  size_ = st.st_size;
  return nullptr;
}

std::string RotateWriter::BackupName(lang::Time t) const {
  const std::string path = FilePath();
  const int offset = LocalTime ? lang::LocalUtcOffset(t) : 0;
  return internal::JoinPath(internal::DirOf(path), internal::BackupFileName(path, t, offset));
}

lang::error RotateWriter::OpenNew() {
  const std::string path = FilePath();
  if (lang::error err = internal::MkdirAll(internal::DirOf(path), 0755)) {
    return lang::Errorf("can't make directories for new logfile: %s", err);
  }
  mode_t mode = 0600;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    // Two rotations within one millisecond would give the same name, and
    // the rename would silently replace the earlier backup: move the time
    // stamp on until the name is free.
    lang::Time t = lang::Now();
    std::string backup = BackupName(t);
    struct stat taken;
    // A taken ".gz" name counts as well, because compressing the new backup later would truncate
    // that file.
    for (int i = 0; i < 100000 && (::stat(backup.c_str(), &taken) == 0 ||
                                   ::stat((backup + ".gz").c_str(), &taken) == 0);
         ++i) {
      t += std::chrono::milliseconds(1);
      backup = BackupName(t);
    }
    if (::rename(path.c_str(), backup.c_str()) != 0) {
      return lang::Errorf("can't rename log file: %s", internal::LinkError("rename", path, backup, errno));
    }
  }
  // After the rename the path is free, so the new file is created with the old one's permission
  // bits, less the umask, or from 0600 when there was no old file.
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, mode);
  if (fd < 0) {
    return lang::Errorf("can't open new logfile: %s", internal::PathError("open", path, errno));
  }
  fd_ = fd;
  size_ = 0;
  return nullptr;
}

// Also works with no file open: closing is then a no-op, and OpenNew still moves an existing file
// aside.
lang::error RotateWriter::RotateLocked() {
  lang::error err;
  CloseFileLocked(&err);
  if (err) return err;
  if (lang::error open_err = OpenNew()) return open_err;
  RequestMaintenance();
  return nullptr;
}

void RotateWriter::RequestMaintenance() {
  if (!startMill_) {
    auto ch = std::make_shared<lang::Channel<char>>(1);
    try {
      // The thread keeps its own reference to this channel, since Close and a reopen can replace
      // millCh_ while the old thread is still running.
      mill_ = std::jthread([this, ch] { MaintenanceLoop(ch); });
    } catch (const std::system_error&) {
      return;  // no thread to be had: the next request tries again
    }
    millCh_ = std::move(ch);
    startMill_ = true;
  }
  // Held across the send and the count, so the worker cannot decrement pending_ before it is
  // incremented. A full queue drops the request without loss: the queued run has yet to list the
  // directory and will see the new backup.
  std::lock_guard idle(idle_mu_);
  if (millCh_->TrySend(1)) ++pending_;
}

void RotateWriter::MaintenanceLoop(std::shared_ptr<lang::Channel<char>> ch) {
  while (ch->Receive()) {
    {
      std::lock_guard run(run_mu_);
      MaintenanceRun();  // failures are dropped; the next run tries again
    }
    std::lock_guard idle(idle_mu_);
    --pending_;
    idle_cv_.notify_all();
  }
}

void RotateWriter::WaitForMaintenance() {
  std::unique_lock idle(idle_mu_);
  idle_cv_.wait(idle, [&] { return pending_ == 0; });
}

lang::error RotateWriter::MaintenanceRun() {
  if (MaxRotationCount <= 0 && MaxFileAge <= 0 && !Compress) return nullptr;
  const std::string path = FilePath();
  std::vector<internal::fileInfo> files;
  if (lang::error err = internal::OldLogFiles(path, &files)) return err;
  lang::Time now;
  {
    std::lock_guard lock(mu_);
    now = lang::Now();
  }
  const internal::MaintenancePlan plan =
      internal::PlanMaintenance(files, MaxRotationCount, MaxFileAge, Compress, now);
  const std::string dir = internal::DirOf(path);
  lang::error first;
  for (const std::string& name : plan.remove) {
    const std::string p = internal::JoinPath(dir, name);
    // A backup that is already gone is no failure. Other errors do not stop the remaining work,
    // and the first one is returned.
    if (::unlink(p.c_str()) != 0 && errno != ENOENT && !first) first = internal::PathError("remove", p, errno);
  }
  for (const std::string& name : plan.compress) {
    const std::string p = internal::JoinPath(dir, name);
    lang::error err = internal::CompressLogFile(p, p + ".gz");
    if (err && !first) first = err;
  }
  return first;
}

}  // namespace framework::core::rotate
