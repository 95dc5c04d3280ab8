/*
 * Opens files of the operating system below a folder and hands them out behind the File interface.
 * OpenLocal cleans the name, opens the path and then asks the kernel where the descriptor really
 * points, before a localFile takes the descriptor over and closes it in the end. Reads, seeks and
 * stats go straight to that descriptor, while a listing opens a second one. A descriptor of -1
 * marks a closed file, and each operation tests for it first. There is no locking around this
 * state.
 */
#include "framework/core/vfs/local_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "framework/core/lang/format.h"
#include "framework/core/util/files.h"
#include "framework/core/util/url.h"

namespace framework::core::vfs {

namespace httpserver = framework::lib::httpserver;
namespace util = framework::core::util;

namespace {

class localInfo final : public FileInfo {
 public:
  localInfo(std::string name, const struct stat& st) : name_(std::move(name)), st_(st) {}
  std::string Name() const override { return name_; }
  int64_t Size() const override { return static_cast<int64_t>(st_.st_size); }
  uint32_t Mode() const override {
    // Keeps the nine permission bits and drops the file type, setuid, setgid and sticky bits; a
    // folder is marked with kModeDir instead. A regular file with st_mode 0100644 gives 0644.
    return static_cast<uint32_t>(st_.st_mode & 0777) | (S_ISDIR(st_.st_mode) ? kModeDir : 0);
  }
  lang::Time ModTime() const override {
    // Seconds and nanoseconds are added before the cast, so the fraction survives as far as
    // lang::Time can hold it.
    return lang::Time(std::chrono::duration_cast<lang::Time::duration>(std::chrono::seconds(st_.st_mtim.tv_sec) +
                                                                       std::chrono::nanoseconds(st_.st_mtim.tv_nsec)));
  }
  bool IsDir() const override { return S_ISDIR(st_.st_mode); }
  std::any Sys() const override { return st_; }

 private:
  std::string name_;
  struct stat st_;
};

// Trailing slashes go first, so "/srv/www/" gives "www". The loop stops at one character, which
// keeps "/" as "/"; a path without a slash is returned whole.
std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1));
}

class localFile final : public File {
 public:
  localFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~localFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would be a second owner, and both would close the same descriptor.
  localFile(const localFile&) = delete;
  localFile& operator=(const localFile&) = delete;

  briskhttp::IOResult Read(std::span<char> p) override {
    if (fd_ < 0) return {0, closedError("read")};
    // Must come before the read: asking for zero bytes returns 0, which would be taken for the end
    // of the file below.
    if (p.empty()) return {};
    // Loops only while a signal interrupts the read (EINTR). A short read is returned as it is, so
    // a caller has to go on until ErrEOF.
    for (;;) {
      const ssize_t n = ::read(fd_, p.data(), p.size());
      if (n > 0) return {static_cast<size_t>(n), nullptr};
      if (n == 0) return {0, briskhttp::ErrEOF()};
      if (errno != EINTR) return {0, util::PathError("read", path_, errno)};
    }
  }

  lang::Result<int64_t> Seek(int64_t offset, Whence whence) override {
    if (fd_ < 0) return lang::Fail(closedError("seek"));
    const int how = whence == SeekCurrent ? SEEK_CUR : whence == SeekEnd ? SEEK_END : SEEK_SET;
    const off_t at = ::lseek(fd_, static_cast<off_t>(offset), how);
    if (at < 0) return lang::Fail(util::PathError("seek", path_, errno));
    return static_cast<int64_t>(at);
  }

  lang::error Close() override {
    if (fd_ < 0) return closedError("close");
    const int rc = ::close(fd_);
    // The descriptor is given up even when close fails: Linux has released the number by then, and
    // closing it again could hit a file opened elsewhere in the meantime.
    fd_ = -1;
    return rc == 0 ? nullptr : util::PathError("close", path_, errno);
  }

  lang::Result<FileInfos> Readdir(int count) override {
    if (fd_ < 0) return lang::Fail(closedError("readdirent"));
    // A second descriptor, so the listing has its own position.
    const int dfd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A regular file ends here too, because O_DIRECTORY makes the open fail with ENOTDIR.
    if (dfd < 0) return lang::Fail(util::PathError("readdirent", path_, errno));
    DIR* dir = ::fdopendir(dfd);
    if (dir == nullptr) {
      // Saved first, since close may overwrite errno.
      const int e = errno;
      ::close(dfd);
      return lang::Fail(util::PathError("readdirent", path_, e));
    }
    FileInfos out;
    errno = 0;
    while (dirent* d = ::readdir(dir)) {
      const std::string_view name(d->d_name);
      if (name == "." || name == "..") continue;
      // Links are described as themselves, not as their targets, so a link to a folder is listed
      // with IsDir false.
      struct stat st;
      // An entry removed meanwhile is skipped, as a listing made a moment later would.
      if (::fstatat(dfd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      out.push_back(std::make_shared<localInfo>(std::string(name), st));
      // A count of zero or less lists everything. The position is not kept between calls: each one
      // starts at the first entry again.
      if (count > 0 && static_cast<int>(out.size()) >= count) break;
    }
    const int e = errno;
    ::closedir(dir);
    if (e != 0) return lang::Fail(util::PathError("readdirent", path_, e));
    return out;
  }

  lang::Result<std::shared_ptr<const FileInfo>> Stat() override {
    if (fd_ < 0) return lang::Fail(closedError("stat"));
    struct stat st;
    if (::fstat(fd_, &st) != 0) return lang::Fail(util::PathError("stat", path_, errno));
    // The attributes come from the open descriptor and stay right if the file is renamed or
    // replaced on disk; the name comes from the path it was opened with.
    return std::shared_ptr<const FileInfo>(std::make_shared<localInfo>(baseName(path_), st));
  }

 private:
  lang::error closedError(std::string_view op) const {
    return lang::NewError(std::string(op) + " " + path_ + ": file already closed");
  }

  int fd_;
  std::string path_;
};

// The path the descriptor refers to, links resolved; "" when unknown.
std::string resolvedPath(int fd) {
  char buf[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof(buf));
  // readlink cuts a long target without an error and adds no terminator. A result that fills the
  // buffer may be cut, so it counts as unknown, and OpenLocal then refuses the file.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof(buf)) return {};
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

lang::Result<std::unique_ptr<File>> OpenLocal(std::string_view folder, std::string_view name) {
  // The leading slash makes ".." stop at the top: "../../etc" becomes "/etc", which is then joined
  // below the folder.
  std::string rel = util::PathClean("/" + std::string(name));
  const std::string dir = folder.empty() ? std::string(".") : std::string(folder);
  const std::string path = util::PathClean(util::JoinPath(dir, rel));
  // Non-blocking, so that a FIFO below the folder cannot hold the request's thread.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return lang::Fail(util::PathError("open", path, errno));
  // Checked on what was opened, so a link swapped in meanwhile cannot slip through.
  const std::string real = resolvedPath(fd);
  // An unknown location is treated like one outside the folder. No localFile owns the descriptor
  // yet, so it has to be closed by hand here.
  if (real.empty() || !util::IsFileWithinFolder(real, dir)) {
    ::close(fd);
    return lang::Fail(lang::Errorf("open %s: %w", path, util::ErrNotExist()));
  }
  return std::unique_ptr<File>(std::make_unique<localFile>(fd, path));
}

}  // namespace framework::core::vfs
