#include "framework/lib/status/status.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "framework/core/errors/errors.h"
#include "framework/core/lang/log.h"
#include "framework/core/util/files.h"
#include "framework/core/util/strings.h"

namespace framework::lib::status {

namespace util = framework::core::util;
namespace errors = framework::core::errors;

namespace {

lang::error StatError(const std::string& path) { return util::PathError("lstat", path, errno); }

std::string BaseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Go's filepath.Clean.
std::string Clean(const std::string& path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += "/";
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::vector<std::string> ListDir(const std::string& path, lang::error& err) {
  std::vector<std::string> names;
  DIR* d = ::opendir(path.c_str());
  if (!d) {
    err = util::PathError("open", path, errno);
    return names;
  }
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

lang::Time ModTime(const struct stat& st) {
  return lang::Time(std::chrono::duration_cast<lang::Time::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

lang::Result<std::vector<std::shared_ptr<DiskFs>>> Build(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return lang::Fail(StatError(path));
  auto node = std::make_shared<DiskFs>();
  node->Name = BaseName(path);
  node->Type = S_ISDIR(st.st_mode) ? DiskFsTypeDir : DiskFsTypeFile;
  node->Size = static_cast<uint64_t>(st.st_size);
  node->CreateTime = ModTime(st);
  if (S_ISDIR(st.st_mode)) {
    node->Children.emplace();
    lang::error err;
    for (const std::string& name : ListDir(path, err)) {
      auto child = Build(util::JoinPath(path, name));
      if (!child) return child;
      node->Children->insert(node->Children->end(), child->begin(), child->end());
    }
    if (err) return lang::Fail(err);
    node->Size = DirSize(path).value_or(0);
  }
  return std::vector<std::shared_ptr<DiskFs>>{node};
}

void Walk(const std::string& path, uint64_t& total) {
  lang::error err;
  for (const std::string& name : ListDir(path, err)) {
    std::string child = util::JoinPath(path, name);
    struct stat st {};
    if (::lstat(child.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      Walk(child, total);
    } else {
      total += static_cast<uint64_t>(st.st_size);
    }
  }
}

std::string Absolute(const std::string& path, lang::error& err) {
  if (!path.empty() && path[0] == '/') return Clean(path);
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) {
    err = util::PathError("getwd", path, errno);
    return {};
  }
  return Clean(std::string(cwd) + "/" + path);
}

}  // namespace

DiskStatus DiskPartitionUsage(const std::string& path) {
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) {
    LOG_ERRORF("status.DiskPartitionUsage, err: %v", util::PathError("statvfs", path, errno));
    return {};
  }
  DiskStatus s;
  s.All = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
  s.Free = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  s.Used = (static_cast<uint64_t>(vfs.f_blocks) - vfs.f_bfree) * vfs.f_frsize;
  s.Available = s.Free;
  return s;
}

lang::Result<uint64_t> DirSize(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return lang::Fail(StatError(path));
  if (!S_ISDIR(st.st_mode)) return static_cast<uint64_t>(st.st_size);
  lang::error err;
  ListDir(path, err);
  if (err) return lang::Fail(err);
  uint64_t total = 0;
  Walk(path, total);
  return total;
}

lang::Result<std::vector<std::shared_ptr<DiskFs>>> ListDiskFs(const std::string& data_dir,
                                                              const std::string& relative) {
  std::string path = data_dir;
  if (!util::TrimSpaces(relative).empty()) path = util::JoinPath(data_dir, relative);
  if (!util::IsFileWithinFolder(path, data_dir)) {
    return lang::Fail(errors::Errorf("invalid operator file: %s, outside of path: %v", relative, data_dir));
  }
  return Build(path);
}

lang::error DeleteDataFile(const std::string& data_dir, const std::string& path) {
  if (util::TrimSpaces(path).empty()) return errors::New("File path cannot be empty.");
  lang::error err;
  std::string abs_dir = Absolute(data_dir, err);
  if (err) return err;
  std::string joined = Clean(abs_dir + "/" + Clean(path));
  std::string queue_dir = abs_dir + "/queue";
  if (joined.size() <= queue_dir.size() + 1 || joined.compare(0, queue_dir.size() + 1, queue_dir + "/") != 0) {
    return errors::New("File must be in the queue directory.");
  }
  if (!joined.ends_with(".dat") || BaseName(joined).rfind('.') == std::string::npos ||
      BaseName(joined).substr(BaseName(joined).rfind('.')) != ".dat") {
    return errors::New("File must have dat extension.");
  }
  struct stat st {};
  if (::lstat(joined.c_str(), &st) != 0) return StatError(joined);
  if (S_ISDIR(st.st_mode)) return errors::New("Cannot delete a directory.");
  // A link could name a file anywhere; only real segment files are deleted.
  if (S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode)) return errors::New("File must be a regular file.");
  // Every directory on the way must resolve inside the queue directory too.
  if (!util::IsFileWithinFolder(joined, queue_dir) || !util::IsFileWithinFolder(joined, abs_dir)) {
    return errors::Errorf("invalid operator file: %s, outside of path: %v", path, data_dir);
  }
  if (::unlink(joined.c_str()) != 0) return util::PathError("remove", joined, errno);
  return nullptr;
}

DESCRIBE_RECORD(DiskStatus, NO_BASES, (All, R"(json:"all")"), (Used, R"(json:"used")"), (Free, R"(json:"free")"),
                (Available, R"(json:"available")"));

DESCRIBE_RECORD(DiskFs, NO_BASES, (Name, R"(json:"name")"), (Type, R"(json:"type")"), (Size, R"(json:"size")"),
                (CreateTime, R"(json:"create_time")"), (Children, R"(json:"children")"));

}  // namespace framework::lib::status
