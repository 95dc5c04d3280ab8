/*
 * Keeps one process per data directory by means of a lock file holding a process id.
 * CheckInstanceLock takes a lock on the directory, then tries to create the file; if one is
 * already there, its content decides between removing it and trying again, accepting it, or ending
 * the process. The path and a "placed" flag live in one shared state, which ClearInstanceLock
 * reads later, so a file this process did not create is left alone.
 */
#include "framework/core/util/instance_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "framework/core/lang/console.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/util/numbers.h"

namespace framework::core::util {
namespace {

struct LockState {
  std::mutex mu;
  std::string path;
  // Set only after this process has created the file; accepting a parent's lock leaves it false.
  std::atomic<bool> placed{false};
};

LockState& State() {
  static LockState* s = new LockState;  // never destroyed: cleared late in shutdown
  return *s;
}

// Removes the lock file as ClearInstanceLock does, printing a failure.
void RemoveLockFile(const std::string& path) {
  // The error_code overload does not throw, and a file already gone is no error. An empty
  // directory at the path is removed too.
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec) lang::WriteConsole("remove " + path + ": " + ec.message() + "\n");
}

// The file's content; nullopt when it cannot be read.
std::optional<std::string> ReadLockFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    // A directory opens for reading but fails here, so it counts as unreadable.
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Creates the lock file exclusively and writes our id into it. EEXIST comes
// back as `exists`; every other failure as the error.
lang::error PlaceLockFile(const std::string& path, bool& exists) {
  exists = false;
  // O_EXCL makes the existence test and the creation one step.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) {
      exists = true;
      return nullptr;
    }
    return lang::Errorf("failed to create lock file %s: %s", path, std::strerror(errno));
  }
  const std::string pid = std::to_string(::getpid());
  size_t done = 0;
  int err = 0;
  while (done < pid.size()) {
    const ssize_t n = ::write(fd, pid.data() + done, pid.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 bytes sets no errno; EIO ends the loop instead of spinning.
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && err == 0) err = errno;
  // A partly written id could name some other process, so the file is removed.
  if (err != 0) {
    ::unlink(path.c_str());
    return lang::Errorf("failed to write lock file %s: %s", path, std::strerror(err));
  }
  return nullptr;
}

// Holds an advisory lock on the data directory while the lock file is
// checked and placed, so two processes starting together cannot both take it.
class DirectoryGuard {
 public:
  // A directory that cannot be opened leaves fd_ at -1 and nothing locked; PlaceLockFile then
  // reports the missing directory.
  explicit DirectoryGuard(const std::string& dir)
      : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~DirectoryGuard() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
  }
  // A copy would close the same descriptor twice.
  DirectoryGuard(const DirectoryGuard&) = delete;
  DirectoryGuard& operator=(const DirectoryGuard&) = delete;

 private:
  int fd_;
};

std::string AbsolutePath(std::string_view dir) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(dir), ec);
  // Normalising works on the text alone: "/data/x/.." becomes "/data/", and the loop below trims
  // it to "/data".
  std::string text = (ec ? std::filesystem::path(dir) : abs).lexically_normal().generic_string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

[[noreturn]] void ExitAlreadyRunning(const std::string& path, const std::string& content) {
  LOG_ERRORF(
      "lock file:%s exists, seems instance [%v] is already running, please remove it or set "
      "`allow_multi_instance` to `true`",
      path, content);
  // _Exit skips exit handlers and static destructors, so logs and stdio must be flushed by hand.
  lang::log::Flush();
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace

lang::error CheckInstanceLock(std::string_view dataDir) {
  LockState& s = State();
  std::string path =
      (std::filesystem::path(dataDir) / ".lock").lexically_normal().generic_string();
  {
    std::lock_guard lock(s.mu);
    s.path = path;
  }
  // Held until return, across read, remove and create. Otherwise two starters could read the same
  // stale id, and the slower one would delete the lock the faster one had just placed.
  DirectoryGuard guard{std::string(dataDir)};

  // A removed stale lock is replaced by ours; a lock that cannot be removed
  // keeps coming back, so give up after a few rounds.
  for (int round = 0; round < 3; ++round) {
    bool exists = false;
    if (lang::error err = PlaceLockFile(path, exists)) return err;
    if (!exists) {
      const pid_t pid = ::getpid();
      LOG_TRACE("lock placed at:", path, ", pid:", static_cast<int>(pid));
      s.placed = true;
      LOG_INFO("workspace: ", AbsolutePath(dataDir));
      return nullptr;
    }

    std::optional<std::string> content = ReadLockFile(path);
    if (!content || content->empty()) {
      RemoveLockFile(path);
      LOG_DEBUGF("missing pid in file [%v], remove the lock file and continue", path);
      continue;
    }
    const lang::Result<int64_t> pid = ToInt(*content);
    if (pid && *pid > 0) {
      lang::Result<bool> alive = PidExists(*pid);
      // Only a definite "gone" removes the file; an error from PidExists falls through to the
      // checks below.
      if (alive && !*alive) {
        RemoveLockFile(path);
        LOG_DEBUGF("pid [%v] exists, but process is gone, remove the lock file and continue", *pid);
        continue;
      }
      if (*pid == ::getpid() || *pid == ::getppid()) {
        LOG_DEBUGF("pid lock [%v] exists, but it's you, let's continue", *pid);
        return nullptr;
      }
    }
    // Reached for a live foreign process and for content that gives no positive id.
    ExitAlreadyRunning(path, *content);
  }
  return lang::Errorf("failed to place lock file %s: a stale lock file could not be removed", path);
}

void ClearInstanceLock() {
  LockState& s = State();
  // The exchange lets one call do the removal; repeated calls return here.
  if (!s.placed.exchange(false)) return;
  std::string path;
  {
    std::lock_guard lock(s.mu);
    path = s.path;
  }
  RemoveLockFile(path);
}

lang::Result<bool> PidExists(int64_t pid) {
  // kill() reads 0 and negative ids as process groups, so they must not reach it.
  if (pid <= 0) return lang::Fail(lang::Errorf("invalid pid %v", pid));
  // Checked before the cast: 4294967297 would narrow to 1 and test the wrong process.
  if (pid > INT_MAX) return false;  // no such process can exist
  // Signal 0 delivers nothing and only tests the target. A process that has ended but is not yet
  // reaped still counts as existing.
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  switch (errno) {
    case EPERM:
      return true;
    case ESRCH:
      return false;
    default:
      return lang::Fail(lang::NewError(std::strerror(errno)));
  }
}

bool CheckProcessExists(int64_t pid) {
  if (pid <= 0 || pid > INT_MAX) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace framework::core::util
