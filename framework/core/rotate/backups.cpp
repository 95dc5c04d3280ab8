/*
 * Does the file-level work behind log rotation: building and parsing time-stamped backup names,
 * listing backups, planning what to delete or compress, and gzipping a file. A backup's age comes
 * from its name: BackupFileName writes the stamp, and ParseBackupTime reads it back for
 * OldLogFiles, whose newest-first list PlanMaintenance depends on. Planning touches no files; the
 * caller carries out the plan, using CompressLogFile for the second list. Nothing here takes a
 * lock or keeps state between calls.
 */
#include "framework/core/rotate/backups.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "framework/core/lang/cleanup.h"
#include "framework/core/lang/executable.h"
#include "framework/core/lang/format.h"

namespace framework::core::rotate::internal {

namespace {

std::string ErrnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text (possibly not in buf).
  std::string text = strerror_r(errnum, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now; the errno of a failed close, else 0.
  int Close() {
    const int fd = fd_;
    // Cleared first so the destructor does not close the same number again, which another thread
    // may have reused by then.
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// A write may take fewer bytes than asked or be interrupted by a signal, so this goes on from
// where it stopped. On false, errno still holds the cause.
bool WriteFully(int fd, const unsigned char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

lang::error GzipCopy(int in, int out, const std::string& src, const std::string& dst) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return lang::NewError("gzip: cannot initialise the encoder");
  }
  lang::Cleanup end([&zs] { deflateEnd(&zs); });
  std::vector<unsigned char> ibuf(1 << 16), obuf(1 << 16);
  for (bool done = false; !done;) {
    ssize_t r = ::read(in, ibuf.data(), ibuf.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      return PathError("read", src, errno);
    }
    // End of input still needs a pass with Z_FINISH, which flushes buffered data and writes the
    // trailer; an empty source thus still gives a valid gzip file.
    done = r == 0;
    zs.next_in = ibuf.data();
    zs.avail_in = static_cast<uInt>(r);
    const int flush = done ? Z_FINISH : Z_NO_FLUSH;
    // A full output buffer may mean more output is waiting, so deflate is called again until it
    // leaves room.
    do {
      zs.next_out = obuf.data();
      zs.avail_out = static_cast<uInt>(obuf.size());
      const int rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) return lang::NewError("gzip: encoder failed");
      const size_t have = obuf.size() - zs.avail_out;
      if (have > 0 && !WriteFully(out, obuf.data(), have)) return PathError("write", dst, errno);
    } while (zs.avail_out == 0);
  }
  return nullptr;
}

}  // namespace

lang::error PathError(std::string_view op, std::string_view path, int errnum) {
  return lang::NewError(lang::Sprintf("%s %s: %s", op, path, ErrnoText(errnum)));
}

lang::error LinkError(std::string_view op, std::string_view from, std::string_view to, int errnum) {
  return lang::NewError(lang::Sprintf("%s %s %s: %s", op, from, to, ErrnoText(errnum)));
}

// "app.log" gives ".", "/app.log" gives "/", and "/var/log//app.log" gives "/var/log" once the
// extra slash is dropped.
std::string DirOf(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  std::string dir(path.substr(0, slash));
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

std::string BaseOf(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty() || dir == ".") return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

lang::error MkdirAll(const std::string& dir, unsigned mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return nullptr;
    return PathError("mkdir", dir, ENOTDIR);
  }
  const std::string parent = DirOf(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (lang::error err = MkdirAll(parent, mode)) return err;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    // Saved because the stat below can overwrite errno.
    const int e = errno;
    // Another process or thread may have made it meanwhile.
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return nullptr;
    return PathError("mkdir", dir, e);
  }
  return nullptr;
}

NameParts SplitName(std::string_view filename) {
  const std::string base = BaseOf(filename);
  // Only the base name is searched, so dots in directories do not count. "app.tar.log" splits into
  // "app.tar-" and ".log"; "app" gives "app-" and an empty ext.
  const size_t dot = base.find_last_of('.');
  NameParts parts;
  parts.ext = dot == std::string::npos ? "" : base.substr(dot);
  parts.prefix = base.substr(0, base.size() - parts.ext.size()) + "-";
  return parts;
}

std::string BackupFileName(std::string_view filename, lang::Time t, int utc_offset_seconds) {
  const NameParts parts = SplitName(filename);
  return parts.prefix + lang::FormatTime(t, kBackupTimeFormat, utc_offset_seconds) + parts.ext;
}

bool ParseBackupTime(std::string_view name, const NameParts& parts, lang::Time* out) {
  if (!name.starts_with(parts.prefix)) return false;
  std::string_view rest = name.substr(parts.prefix.size());
  // The longer suffix is tried first: with an empty ext every name passes the plain test, which
  // would leave ".gz" on the stamp. For "app-2025-03-04T05-06-07.089.log.gz", removing "app-" and
  // ".log.gz" leaves the 23 characters of the layout.
  const std::string gz_ext = parts.ext + ".gz";
  if (rest.ends_with(gz_ext)) {
    rest.remove_suffix(gz_ext.size());
  } else if (rest.ends_with(parts.ext)) {
    rest.remove_suffix(parts.ext.size());
  } else {
    return false;
  }
  // Cheap shape check first: most names of the directory are no backups.
  if (rest.size() != kBackupTimeFormat.size()) return false;
  lang::Result<lang::Time> t = lang::ParseTime(kBackupTimeFormat, rest);
  if (!t) return false;
  *out = *t;
  return true;
}

lang::error OldLogFiles(const std::string& filename, std::vector<fileInfo>* out) {
  const std::string dir = DirOf(filename);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    return lang::Errorf("can't read log file directory: %s", PathError("open", dir, errno));
  }
  const NameParts parts = SplitName(filename);
  out->clear();
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    lang::Time t;
    if (!ParseBackupTime(name, parts, &t)) continue;
    struct stat st;
    // An entry can vanish between readdir and stat; it is skipped, as are directories with a
    // matching name.
    if (::stat(JoinPath(dir, name).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    out->push_back(fileInfo{t, std::string(name)});
  }
  ::closedir(d);
  std::stable_sort(out->begin(), out->end(),
                   [](const fileInfo& a, const fileInfo& b) { return a.timestamp > b.timestamp; });
  return nullptr;
}

// The count limit relies on newest-first order: once the set exceeds max_count, everything after
// it is removed. Age is applied only to what the count left, and compression to what both left, so
// a name does not land in both lists.
MaintenancePlan PlanMaintenance(const std::vector<fileInfo>& newest_first, int64_t max_count,
                                int64_t max_age_days, bool compress, lang::Time now) {
  MaintenancePlan plan;
  std::vector<const fileInfo*> kept;
  if (max_count > 0 && static_cast<int64_t>(newest_first.size()) > max_count) {
    std::set<std::string> preserved;
    for (const fileInfo& f : newest_first) {
      std::string_view fn = f.name;
      // A plain backup and its .gz share one slot in the count. With max_count 1, a.log and
      // a.log.gz are both kept; the next older b.log brings the set to 2 and is removed.
      if (fn.ends_with(".gz")) fn.remove_suffix(3);
      preserved.emplace(fn);
      if (static_cast<int64_t>(preserved.size()) > max_count) {
        plan.remove.push_back(f.name);
      } else {
        kept.push_back(&f);
      }
    }
  } else {
    for (const fileInfo& f : newest_first) kept.push_back(&f);
  }
  if (max_age_days > 0) {
    // With 7 days the cutoff is 168 hours before now; a backup stamped exactly at the cutoff
    // stays.
    const lang::Time cutoff = now - std::chrono::hours(24 * max_age_days);
    std::vector<const fileInfo*> young;
    for (const fileInfo* f : kept) {
      if (f->timestamp < cutoff) {
        plan.remove.push_back(f->name);
      } else {
        young.push_back(f);
      }
    }
    kept.swap(young);
  }
  if (compress) {
    for (const fileInfo* f : kept) {
      if (!std::string_view(f->name).ends_with(".gz")) plan.compress.push_back(f->name);
    }
  }
  return plan;
}

lang::error CompressLogFile(const std::string& src, const std::string& dst) {
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return lang::Errorf("failed to open log file: %v", PathError("open", src, errno));
  struct stat st;
  if (::fstat(in.get(), &st) != 0) {
    return lang::Errorf("failed to stat log file: %v", PathError("stat", src, errno));
  }
  // The copy gets the source's permission bits, less the umask. O_TRUNC overwrites a leftover from
  // an interrupted run.
  Fd out(::open(dst.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, st.st_mode & 07777));
  if (out.get() < 0) {
    return lang::Errorf("failed to open compressed log file: %v", PathError("open", dst, errno));
  }
  lang::error err = GzipCopy(in.get(), out.get(), src, dst);
  // The source goes only once its compressed copy is on disk.
  if (!err && ::fsync(out.get()) != 0) err = PathError("sync", dst, errno);
  // Closed explicitly because close can report a write error that the destructor would drop, and
  // the source must still exist then.
  if (!err) {
    if (const int e = out.Close()) err = PathError("close", dst, e);
  }
  if (!err) {
    if (const int e = in.Close()) err = PathError("close", src, e);
  }
  if (!err && ::unlink(src.c_str()) != 0) err = PathError("remove", src, errno);
  // Removing the target after any failure above, even a failed unlink of the source, leaves the
  // source as the one copy, so a later run can start over.
  if (err) {
    ::unlink(dst.c_str());
    return lang::Errorf("failed to compress log file: %v", err);
  }
  return nullptr;
}

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

std::string ExecutableBaseName() {
  auto exe = lang::Executable();
  if (!exe || exe->empty()) return "ruvo";
  return BaseOf(*exe);
}

}  // namespace framework::core::rotate::internal
