/*
 * Takes one stat(2) snapshot of a path and presents it through the FileInfo interface. Stat fills
 * the platform record, keeps it with the path's base name in a fileInfo, and the accessors then
 * answer from that copy without touching the file again, so later changes on disk do not show.
 */
#include "framework/core/util/file/file_info.h"

#include <cerrno>
#include <chrono>
#include <string_view>

#include "framework/core/util/files.h"

namespace framework::core::util::file {

namespace {

class fileInfo final : public FileInfo {
 public:
  fileInfo(std::string name, const struct stat& st) : name_(std::move(name)), st_(st) {}

  lang::Result<int> GID() const override { return static_cast<int>(st_.st_gid); }
  bool IsDir() const override { return S_ISDIR(st_.st_mode); }
  lang::Time ModTime() const override {
    return lang::Time(std::chrono::duration_cast<lang::Time::duration>(
        std::chrono::seconds(st_.st_mtim.tv_sec) + std::chrono::nanoseconds(st_.st_mtim.tv_nsec)));
  }
  FileMode Mode() const override {
    // Permission bits keep their places, while the type and the setuid, setgid and sticky bits
    // move to Go's positions: a directory with 0755 becomes ModeDir | 0755, a regular file gets no
    // type bit.
    FileMode m = st_.st_mode & ModePerm;
    switch (st_.st_mode & S_IFMT) {
      case S_IFBLK: m |= ModeDevice; break;
      case S_IFCHR: m |= ModeDevice | ModeCharDevice; break;
      case S_IFDIR: m |= ModeDir; break;
      case S_IFIFO: m |= ModeNamedPipe; break;
      case S_IFLNK: m |= ModeSymlink; break;
      case S_IFSOCK: m |= ModeSocket; break;
      default: break;
    }
    if (st_.st_mode & S_ISUID) m |= ModeSetuid;
    if (st_.st_mode & S_ISGID) m |= ModeSetgid;
    if (st_.st_mode & S_ISVTX) m |= ModeSticky;
    return m;
  }
  std::string Name() const override { return name_; }
  int64_t Size() const override { return static_cast<int64_t>(st_.st_size); }
  const struct stat& Sys() const override { return st_; }
  lang::Result<int> UID() const override { return static_cast<int>(st_.st_uid); }

 private:
  std::string name_;
  struct stat st_;
};

// Go's filepath.Base.
std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // A path of slashes alone has shrunk to "/" here; the split below would turn it into an empty
  // name.
  if (path == "/") return "/";
  // "/a/b/" has lost its trailing slash by now and gives "b".
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

lang::Result<std::shared_ptr<const FileInfo>> Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return lang::Fail(PathError("stat", path, errno));
  return std::shared_ptr<const FileInfo>(std::make_shared<fileInfo>(BaseName(path), st));
}

}  // namespace framework::core::util::file
