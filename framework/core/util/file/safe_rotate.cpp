#include "framework/core/util/file/safe_rotate.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "framework/core/util/files.h"

namespace framework::core::util::file {

namespace {

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

lang::error SyncFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  lang::error err;
  if (::fsync(fd) != 0) err = PathError("sync", path, errno);
  if (::close(fd) != 0 && !err) err = PathError("close", path, errno);
  return err;
}

}  // namespace

lang::error SafeFileRotate(const std::string& path, const std::string& tempfile) {
  // rename(2) replaces the target atomically, so the old file is never moved
  // aside first: a crash leaves either the old or the new content at `path`.
  const std::string old = path + ".old";
  ::unlink(old.c_str());
  if (lang::error err = SyncFile(tempfile)) return err;
  if (lang::error err = Rename(tempfile, path)) return err;
  return SyncParent(path);
}

lang::error SyncParent(const std::string& path) {
  const std::string dir = DirOf(path);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  lang::error err;
  if (::fsync(fd) != 0) err = PathError("sync", dir, errno);
  if (::close(fd) != 0 && !err) err = PathError("close", dir, errno);
  return err;
}

}  // namespace framework::core::util::file
