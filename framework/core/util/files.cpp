/*
 * Wraps the POSIX file calls used for reading, writing, copying, renaming and locating files.
 * Write loops go through WriteFully, and most failures become a PathError, which keeps the errno
 * so that callers can test for ErrNotExist or ErrPermission. Most functions return their errors,
 * but a few throw lang::Panic, for instance when FileGetLines cannot open its file. Folder checks
 * and path lookup rest on AbsClean, with ResolvedAbs adding the resolution of symbolic links.
 */
#include "framework/core/util/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "framework/core/errors/errors.h"
#include "framework/core/lang/executable.h"
#include "framework/core/lang/format.h"
#include "framework/core/lang/log.h"
#include "framework/core/lang/panic.h"

namespace framework::core::util {

namespace fs = std::filesystem;

namespace {

// Limit for one line of FileGetLines, newline included: 10485759 bytes plus "\n" still fit, one
// byte more does not.
constexpr size_t kMaxLineBytes = 10485760;

// Closes the descriptor when the scope ends.
class FD {
 public:
  explicit FD(int fd) : fd_(fd) {}
  // A copy would close the same number twice, and by then it could belong to another open file.
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  ~FD() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The caller's flags decide whether the file is created or truncated. 0666 applies only to a newly
// created file and is narrowed by the process umask.
bytepool::IOResult WriteFile(const std::string& path, std::string_view data, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
  if (fd < 0) return {0, PathError("open", path, errno)};
  FD closer(fd);
  bytepool::IOResult res = WriteFully(fd, path, data);
  return res;
}

// Absolute and lexically clean, as Go's filepath.Abs gives it.
lang::Result<fs::path> AbsClean(const std::string& p) {
  std::error_code ec;
  // An empty path stands for the current directory.
  fs::path abs = fs::absolute(p.empty() ? fs::path(".") : fs::path(p), ec);
  if (ec) return lang::Fail(lang::NewError("getwd: " + ErrnoReason(ec.value())));
  // Purely textual: "/a/b/../c" becomes "/a/c" even if b is a symbolic link.
  abs = abs.lexically_normal();
  std::string s = abs.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

// The absolute path with symbolic links resolved as far as the path exists.
// When resolution fails (a component that cannot be inspected) the lexical
// form stands.
std::string ResolvedAbs(const std::string& p) {
  auto abs = AbsClean(p);
  if (!abs) throw lang::Panic(abs.error());
  std::error_code ec;
  // Resolves the leading part that exists and appends the rest, so a file not yet created can
  // still be placed.
  fs::path resolved = fs::weakly_canonical(*abs, ec);
  std::string s = ec ? abs->string() : resolved.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Empty when the executable's path is unknown; TryGetFileAbsPath then skips that candidate.
std::string ExecutablePath() { return lang::Executable().value_or(std::string()); }

}  // namespace

// Repeats write(2) because one call may accept only part of the data: if 60 of 100 bytes go out,
// the next call starts at offset 60 with 40 left. On failure `n` still tells how many bytes were
// written.
bytepool::IOResult WriteFully(int fd, const std::string& path, std::string_view data) {
  bytepool::IOResult res;
  while (res.n < data.size()) {
    ssize_t w = ::write(fd, data.data() + res.n, data.size() - res.n);
    if (w < 0) {
      // A signal interrupted the call before anything was written, so the same range is tried
      // again.
      if (errno == EINTR) continue;
      res.err = PathError("write", path, errno);
      return res;
    }
    res.n += static_cast<size_t>(w);
  }
  return res;
}

// Lower-cases the first letter to match Go's wording: "No such file or directory" becomes "no such
// file or directory".
std::string ErrnoReason(int errnum) {
  std::string text = std::strerror(errnum);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    // Keep acronyms such as "RPC struct is bad" as written.
    if (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z')) text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

namespace {

// A failed system call on a path; keeps the errno so callers can tell a
// missing file and a refused access from other failures.
class pathError final : public lang::ErrorObject {
 public:
  pathError(std::string text, int errnum) : text_(std::move(text)), errnum_(errnum) {}
  std::string Error() const override { return text_; }
  bool Is(const lang::error& target) const override {
    // ENOTDIR counts as missing too: a component before the end of the path is not a directory, so
    // nothing can exist below it.
    if (target == ErrNotExist()) return errnum_ == ENOENT || errnum_ == ENOTDIR;
    if (target == ErrPermission()) return errnum_ == EACCES || errnum_ == EPERM;
    return false;
  }

 private:
  std::string text_;
  int errnum_;
};

}  // namespace

const lang::error& ErrNotExist() {
  // Created once, on first use, so that all callers compare against the same object.
  static const lang::error err = lang::NewError("file does not exist");
  return err;
}

const lang::error& ErrPermission() {
  static const lang::error err = lang::NewError("permission denied");
  return err;
}

// Builds "<op> <path>: <reason>". Pass errno right after the failing call, before another call can
// overwrite it.
lang::error PathError(std::string_view op, std::string_view path, int errnum) {
  return lang::error(std::make_shared<pathError>(std::string(op) + " " + std::string(path) + ": " + ErrnoReason(errnum),
                                                 errnum));
}

// Puts a single slash at each joint: "a" and "b", or "a/" and "/b", both give "a/b". Slashes and
// ".." inside a part stay as they are. An empty part after "a" leaves "a/", and a following "b"
// then joins without a second slash.
std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool prev_slash = false;
  for (std::string_view part : parts) {
    std::string piece(part);
    // Nothing is inserted before the first non-empty part, so a relative path stays relative.
    if (!out.empty()) {
      const bool starts = piece.starts_with('/');
      if (prev_slash && starts) {
        piece.erase(0, 1);
      } else if (!prev_slash && !starts) {
        piece.insert(0, 1, '/');
      }
    }
    prev_slash = piece.ends_with('/');
    out.append(piece);
  }
  return out;
}

// Follows symbolic links, and any failure of stat counts as absent: a dangling link or a refused
// directory gives false as well.
bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Everything that exists and is not a directory passes, devices and pipes included.
bool IsFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

lang::Result<std::string> FileGetContent(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    return lang::Fail(errors::New("file does not exist"));
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return lang::Fail(PathError("open", path, errno));
  FD closer(fd);
  std::string out;
  // The size is only a hint for the allocation. The loop reads to the end of the file, so content
  // that grew after the stat is still returned.
  out.reserve(static_cast<size_t>(st.st_size) + 1);
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof(buf));
    if (r < 0) {
      if (errno == EINTR) continue;
      return lang::Fail(PathError("read", path, errno));
    }
    if (r == 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

// Splits at "\n" and drops one "\r" before it: "a\r\nb" gives "a" and "b". A last line without a
// newline is kept, and a final newline adds no empty line. A line over kMaxLineBytes ends the
// reading, and only the lines before it are returned.
std::vector<std::string> FileGetLines(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw lang::Panic(PathError("open", path, errno));
  FD closer(fd);
  std::vector<std::string> lines;
  std::string pending;  // the current line so far
  char buf[65536];
  auto emit = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  };
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof(buf));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;  // end of file or a read error: stop quietly
    std::string_view chunk(buf, static_cast<size_t>(r));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view piece = nl == std::string_view::npos ? chunk : chunk.substr(0, nl);
      // The line and its ending must fit the line buffer.
      if (pending.size() + piece.size() + (nl == std::string_view::npos ? 0 : 1) > kMaxLineBytes) return lines;
      pending.append(piece);
      if (nl == std::string_view::npos) break;
      emit(std::move(pending));
      // A moved-from string has an unspecified content, so it is emptied before the next line is
      // gathered.
      pending.clear();
      chunk.remove_prefix(nl + 1);
    }
  }
  if (!pending.empty()) emit(std::move(pending));
  return lines;
}

bytepool::IOResult FilePutContent(const std::string& path, std::string_view text) {
  return WriteFile(path, text, O_WRONLY | O_CREAT | O_TRUNC);
}

bytepool::IOResult FilePutContentWithByte(const std::string& path, std::string_view data) {
  return WriteFile(path, data, O_WRONLY | O_CREAT | O_TRUNC);
}

// Failing to open throws, whereas a write failure comes back in the result. O_APPEND makes the
// kernel place each write at the current end of the file.
bytepool::IOResult FileAppendContentWithByte(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) throw lang::Panic(PathError("open", path, errno));
  FD closer(fd);
  return WriteFully(fd, path, data);
}

// The two paths must name different files, because opening dst empties it before the first read.
// `n` counts the bytes written to dst; after a failure the part copied so far remains there. The
// permissions of src are not carried over.
bytepool::IOResult CopyFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    lang::error err = PathError("open", src, errno);
    LOG_ERROR(err.Error());
    return {0, err};
  }
  FD in_closer(in);
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    lang::error err = PathError("open", dst, errno);
    LOG_ERROR(err.Error());
    return {0, err};
  }
  FD out_closer(out);
  bytepool::IOResult res;
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(in, buf, sizeof(buf));
    if (r < 0) {
      if (errno == EINTR) continue;
      res.err = PathError("read", src, errno);
      return res;
    }
    if (r == 0) break;
    bytepool::IOResult w = WriteFully(out, dst, std::string_view(buf, static_cast<size_t>(r)));
    res.n += w.n;
    if (w.err) {
      res.err = w.err;
      return res;
    }
  }
  return res;
}

lang::error FileDelete(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return nullptr;
  // Saved at once, since rmdir below overwrites errno.
  const int unlink_err = errno;
  if (::rmdir(path.c_str()) == 0) return nullptr;
  // For a non-empty directory on Linux unlink gives EISDIR and rmdir gives ENOTEMPTY, and the
  // latter is reported. For a file that may not be removed rmdir gives ENOTDIR, so the unlink
  // reason is reported.
  const int rmdir_err = errno;
  // As Go's os.Remove: report the rmdir reason only when the path is a directory.
  return PathError("remove", path, rmdir_err == ENOTDIR ? unlink_err : (unlink_err == EISDIR ? rmdir_err : unlink_err));
}

lang::error Rename(const std::string& oldpath, const std::string& newpath) {
  if (::rename(oldpath.c_str(), newpath.c_str()) == 0) return nullptr;
  // Carries the text alone, without the errno that a PathError keeps.
  return lang::NewError("rename " + oldpath + " " + newpath + ": " + ErrnoReason(errno));
}

// The temporary file lies next to the target so that the rename stays within one file system and
// readers see either the old or the new content in full. The resulting file has mode 0600,
// whatever the replaced one had.
lang::error WriteFileAtomic(const std::string& path, std::string_view data) {
  // mkostemp replaces the X's in place, so `tmp` holds the real name from then on.
  std::string tmp = path + ".XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return PathError("open", path + ".tmp", errno);
  lang::error err = WriteFully(fd, tmp, data).err;
  // The data must reach the disk before the rename, or a crash could leave the final name on
  // incomplete content.
  if (!err && ::fsync(fd) != 0) err = PathError("sync", tmp, errno);
  ::close(fd);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = PathError("rename", path, errno);
  if (err) ::unlink(tmp.c_str());
  return err;
}

lang::error AtomicFileRename(const std::string& src, const std::string& dst) {
  return Rename(src, dst);
}

// Compares resolved paths, so links and ".." are followed first; the folder itself counts as
// inside. The character after the prefix must be a slash: "/a/bc" starts with "/a/b", but its next
// character is "c", so it is outside.
bool IsFileWithinFolder(const std::string& file, const std::string& folder) {
  const std::string f = ResolvedAbs(file);
  const std::string d = ResolvedAbs(folder);
  if (f == d) return true;
  // Trailing slashes were stripped, so this is the root folder, where the slash is already part of
  // the prefix.
  if (!d.empty() && d.back() == '/') return f.starts_with(d);
  return f.size() > d.size() && f.starts_with(d) && f[d.size()] == '/';
}

// An absolute path is tried only as it is; a relative one first against the working directory,
// then beside the executable. With nothing found, `tolerate` returns the input unchanged;
// otherwise a panic lists the paths tried.
std::string TryGetFileAbsPath(const std::string& path, bool tolerate) {
  std::vector<std::string> candidates;
  if (!path.empty() && path.front() == '/') {
    if (FileExists(path)) return path;
    candidates.push_back(path);
  } else {
    auto abs = AbsClean(path);
    if (abs) {
      if (FileExists(abs->string())) return abs->string();
      candidates.push_back(abs->string());
    }
    const std::string exe = ExecutablePath();
    if (!exe.empty()) {
      const std::string beside = fs::path(exe).parent_path().string() + "/" + path;
      if (FileExists(beside)) return beside;
      candidates.push_back(beside);
    }
  }
  if (tolerate) return path;
  lang::List items;
  for (const std::string& c : candidates) items.emplace_back(c);
  throw lang::Panic(errors::Errorf("failed to absolutize path '%s', tried %v, but they do not exist", path,
                                   lang::Value::TypedList(std::move(items), lang::Kind::String)));
}

// Ensures a slash at both ends: "a/b" gives "/a/b/", while an empty path and "/" both give "/".
std::string NormalizeFolderPath(std::string_view path) {
  std::string out;
  if (path.empty() || path.front() != '/') out.push_back('/');
  out.append(path);
  if (out.back() != '/') out.push_back('/');
  return out;
}

}  // namespace framework::core::util
